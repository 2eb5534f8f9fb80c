/*
 * Keeps the program's arguments as UTF-16 texts in one process-wide list, and separately feeds a
 * given list to a CCommandLineInfo. The stored list is empty until it is set, and setting it again
 * replaces it.
 */
#include "classlib/CommandLineInfo.h"

#include "platform/Text.h"

namespace {

std::vector<std::u16string>& Arguments()
{
    // Allocated and never deleted, so the list can still be read while static objects are
    // destroyed at exit.
    static std::vector<std::u16string>& arguments = *new std::vector<std::u16string>;
    return arguments;
}

std::u16string FromArgument(const char* argument)
{
    std::u16string text;
    if (platform::Utf8ToUtf16Strict(argument, text)) return text;
    // The step through unsigned char keeps byte 0xE9 as U+00E9; a signed char would widen to
    // U+FFE9.
    for (const char* p = argument; *p != 0; ++p) text.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return text;
}

}  // namespace

void CCommandLineInfo::ParseParam(LPCWSTR, BOOL, BOOL) {}

void AfxSetProgramArguments(int argc, const char* const* argv)
{
    std::vector<std::u16string>& arguments = Arguments();
    arguments.clear();
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] != nullptr) arguments.push_back(FromArgument(argv[i]));
    }
}

const std::vector<std::u16string>& AfxGetProgramArguments() { return Arguments(); }

void AfxParseCommandLine(CCommandLineInfo& info, const std::vector<std::u16string>& arguments)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::u16string& argument = arguments[i];
        const BOOL flag = !argument.empty() && (argument[0] == u'/' || argument[0] == u'-') ? TRUE : FALSE;
        const BOOL last = i + 1 == arguments.size() ? TRUE : FALSE;
        // "/x" arrives as "x" with flag TRUE, and a lone "-" as an empty text.
        info.ParseParam(argument.c_str() + (flag ? 1 : 0), flag, last);
    }
}
