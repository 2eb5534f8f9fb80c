#include "platform/MessageBox.h"

#include <cstdio>
#include <mutex>

#include "platform/Text.h"

namespace {

std::mutex g_lock;
platform::ui::MessageBoxAnswerer g_answerer;

}  // namespace

namespace platform::ui {

void SetMessageBoxAnswerer(MessageBoxAnswerer answerer)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_answerer = std::move(answerer);
}

int DefaultButtonResult(UINT type)
{
    static constexpr int kButtons[][3] = {
        {IDOK, 0, 0},                      // MB_OK
        {IDOK, IDCANCEL, 0},               // MB_OKCANCEL
        {IDABORT, IDRETRY, IDIGNORE},      // MB_ABORTRETRYIGNORE
        {IDYES, IDNO, IDCANCEL},           // MB_YESNOCANCEL
        {IDYES, IDNO, 0},                  // MB_YESNO
        {IDRETRY, IDCANCEL, 0},            // MB_RETRYCANCEL
        {IDCANCEL, IDTRYAGAIN, IDCONTINUE} // MB_CANCELTRYCONTINUE
    };
    UINT set = type & MB_TYPEMASK;
    if (set >= sizeof kButtons / sizeof kButtons[0]) set = 0;
    UINT button = (type & MB_DEFMASK) >> 8;
    if (button > 2 || kButtons[set][button] == 0) button = 0;
    return kButtons[set][button];
}

}  // namespace platform::ui

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    (void)owner;
    std::u16string_view textView = text != nullptr ? std::u16string_view(text) : std::u16string_view();
    std::u16string_view captionView = caption != nullptr ? std::u16string_view(caption) : std::u16string_view(u"Error");
    platform::ui::MessageBoxAnswerer answerer;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        answerer = g_answerer;
    }
    if (answerer) return answerer(textView, captionView, type);
    std::fprintf(stderr, "[%s] %s\n", platform::Utf16ToUtf8(captionView).c_str(), platform::Utf16ToUtf8(textView).c_str());
    return platform::ui::DefaultButtonResult(type);
}
