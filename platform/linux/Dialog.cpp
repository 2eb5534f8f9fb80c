/*
 * Runs template-based dialogs on top of plain windows. MakeDialog creates the window and its
 * controls, enters a record for each in one shared table and then sends WM_INITDIALOG; a modal
 * call goes on into RunModalLoop until EndDialog marks the record as ended. Window procedures and
 * the desktop page's thread both use that table, so its lock guards the maps and the changing
 * fields of the records. The lock is not recursive and window procedures take it themselves, so
 * messages are sent only after it is released. VisibleDialogs copies the table and the windows'
 * state into views for drawing.
 */
#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/CommonControls.h"
#include "platform/DesktopPage.h"
#include "platform/Error.h"
#include "platform/MessageBox.h"
#include "platform/Resources.h"
#include "platform/System.h"
#include "platform/linux/DialogState.h"

namespace platform::dialogs {
namespace {

// The class name that Windows itself uses for dialog boxes, so code that looks for it finds these
// too.
constexpr const char16_t* kDialogClass = u"#32770";

// The dialog being made on this thread, until its window's first message takes it.
thread_local std::shared_ptr<DialogRecord> t_creating;
// Each thread has its own focus, as in Win32. The handle can outlive its window, which is why
// readers check it with IsWindow.
thread_local HWND t_focus = nullptr;

// A destroyed handle counts as foreign, because IsWindow is asked first.
bool IsOwnThread(HWND hwnd) { return IsWindow(hwnd) && GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId(); }

// Takes a dialog and its controls out of the table in one locked step, so another thread sees all
// of them or none. An unknown handle changes nothing. The record itself lives on while someone
// holds it, as DialogBoxIndirectParamW does to read the result.
void Forget(HWND dialog)
{
    DialogTable& table = TheDialogTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.dialogs.find(dialog);
    if (found == table.dialogs.end()) return;
    // The controls go first: erasing the dialog may free the record that holds their list.
    for (HWND control : found->second->controls) table.controls.erase(control);
    table.dialogs.erase(found);
}

// The window procedure of every dialog. It asks the dialog's own procedure first and falls back to
// the default handling when that one answers FALSE.
LRESULT DialogWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The record is entered during the window's first message, so that later messages, even those
    // sent before CreateWindowExW returns, already find it. The move empties the thread's slot;
    // MakeDialog keeps its own reference.
    if (message == WM_NCCREATE && t_creating) {
        t_creating->hwnd = hwnd;
        DialogTable& table = TheDialogTable();
        std::lock_guard<std::mutex> guard(table.lock);
        table.dialogs[hwnd] = std::move(t_creating);
        t_creating.reset();
        return TRUE;
    }
    const auto record = FindDialog(hwnd);
    // WM_NCDESTROY is kept from the dialog's procedure, so no answer of its can prevent the
    // clean-up below.
    if (record && record->proc != nullptr && message != WM_NCCREATE && message != WM_NCDESTROY) {
        const INT_PTR handled = record->proc(hwnd, message, wParam, lParam);
        // For WM_INITDIALOG a FALSE is an answer in itself, meaning that the focus is not to be
        // set, and must reach MakeDialog unchanged.
        if (handled != FALSE || message == WM_INITDIALOG) return handled;
    }
    switch (message) {
    case WM_CLOSE:
        // Closing is turned into a press of Cancel and destroys nothing here: the dialog's
        // procedure decides what happens. Without a Cancel button the command is still sent, with
        // a null handle.
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hwnd, IDCANCEL)));
        return 0;
    case WM_NCDESTROY:
        // Drops the focus when it was on the dialog itself or on a control that is already gone,
        // so the thread keeps no dead handle.
        if (t_focus != nullptr && (t_focus == hwnd || !IsWindow(t_focus))) t_focus = nullptr;
        Forget(hwnd);
        return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// May be called for every dialog and from several threads; call_once registers the class a single
// time and makes the other callers wait until that is done.
void RegisterDialogClass()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &DialogWindowProc;
        windowClass.lpszClassName = kDialogClass;
        RegisterClassW(&windowClass);
    });
}

// Win32 passes a resource number in place of a name pointer, and numbers fit in 16 bits: 101 is a
// number, a real string's address is larger. Null passes this test too, so NamedTemplate checks
// for it separately.
bool IsTemplateNumber(LPCWSTR name) { return reinterpret_cast<std::uintptr_t>(name) < 0x10000; }

// Goes through the controls in template order, which is also the tab order. The answer is null
// when no control is visible, enabled and marked as a tab stop.
HWND FirstTabStop(const DialogRecord& record)
{
    for (HWND control : record.controls) {
        const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(control, GWL_STYLE));
        if ((style & WS_TABSTOP) != 0 && (style & WS_DISABLED) == 0 && IsWindowVisible(control)) return control;
    }
    return nullptr;
}

// Finds templates by number. A null or textual name fails with the same error as an unknown
// number, so callers need to handle just the empty result.
std::optional<DialogTemplate> NamedTemplate(HINSTANCE instance, LPCWSTR name)
{
    if (name == nullptr || !IsTemplateNumber(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return std::nullopt;
    }
    auto found = FindDialogTemplate(instance, static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name)));
    if (!found) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return found;
}

// Builds the whole dialog or nothing: when a control can't be made, the window is destroyed again
// and the result is null. The result is also null when the WM_INITDIALOG handler destroys the
// dialog. The template is needed only during the call, since what must last is copied into the
// records.
HWND MakeDialog(HINSTANCE instance, const DialogTemplate* found, HWND owner, DLGPROC proc, LPARAM param, bool modal)
{
    if (found == nullptr) return nullptr;
    // Both conditions are needed: a WS_CHILD template without an owner is treated as a top-level
    // dialog.
    const bool child = (found->style & WS_CHILD) != 0 && owner != nullptr;
    RegisterDialogClass();
    RegisterControlClasses();
    platform::ui::StartDesktopPageIfAllowed();
    auto record = std::make_shared<DialogRecord>();
    record->proc = proc;
    // At most one of owner and parent is set. A null parent is what marks a dialog as top-level
    // for TopDialogOf and VisibleDialogs.
    record->owner = child ? nullptr : owner;
    record->parent = child ? owner : nullptr;
    record->x = found->x;
    record->y = found->y;
    record->cx = found->cx;
    record->cy = found->cy;
    // Must be set on this thread before the window is created, because WM_NCCREATE arrives inside
    // CreateWindowExW.
    t_creating = record;
    // A dialog is a top-level window whatever its owner: the owner is only turned off while it runs.
    const HWND hwnd = CreateWindowExW(0, kDialogClass, found->caption.c_str(), found->style & ~WS_VISIBLE, found->x,
                                      found->y, found->cx, found->cy, child ? owner : nullptr, nullptr, instance, nullptr);
    // If creation failed before WM_NCCREATE, the record is still waiting here, and a later window
    // of this class could take it by mistake.
    t_creating.reset();
    if (hwnd == nullptr) return nullptr;
    for (const auto& control : found->controls) {
        // For a child window the menu parameter carries the control's number, which GetDlgCtrlID
        // reads back through GWLP_ID.
        const HWND child = CreateWindowExW(0, control.className.c_str(), control.text.c_str(), control.style | WS_CHILD,
                                           control.x, control.y, control.cx, control.cy, hwnd,
                                           reinterpret_cast<HMENU>(static_cast<UINT_PTR>(control.id)), instance, nullptr);
        // Destroying the dialog leads to WM_NCDESTROY, where Forget also removes the controls
        // entered so far.
        if (child == nullptr) {
            DestroyWindow(hwnd);
            return nullptr;
        }
        // The record is made after the window, so messages that the control gets during its
        // creation find no record for it yet.
        auto controlRecord = std::make_shared<ControlRecord>();
        controlRecord->hwnd = child;
        controlRecord->dialog = hwnd;
        controlRecord->id = control.id;
        controlRecord->className = control.className;
        controlRecord->x = control.x;
        controlRecord->y = control.y;
        controlRecord->cx = control.cx;
        controlRecord->cy = control.cy;
        DialogTable& table = TheDialogTable();
        std::lock_guard<std::mutex> guard(table.lock);
        // The map entry and the place in the dialog's list are added under one lock, so the page's
        // thread can't meet one without the other. The list keeps the template's order, on which
        // FirstTabStop and GetDlgItem rely.
        table.controls[child] = std::move(controlRecord);
        record->controls.push_back(child);
    }
    const HWND first = FirstTabStop(*record);
    // Sent after the last control exists, so the handler can reach all of them with GetDlgItem.
    const LRESULT focusFirst = SendMessageW(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
    if (!IsWindow(hwnd)) return nullptr;
    // TRUE asks for the default focus; a handler that answers FALSE has placed the focus itself,
    // and this must not move it.
    if (focusFirst != FALSE && first != nullptr) SetFocus(first);
    // WS_VISIBLE was held back at creation so that the window stays hidden while it is filled. A
    // modal dialog is shown by DialogBoxIndirectParamW, whatever its style says.
    if (!modal && (found->style & WS_VISIBLE) != 0) ShowWindow(hwnd, SW_SHOW);
    return hwnd;
}

// Reads the flag under the lock because EndDialog may set it from another thread.
bool Ended(const std::shared_ptr<DialogRecord>& record)
{
    std::lock_guard<std::mutex> guard(TheDialogTable().lock);
    return record->ended;
}

// A dialog counts as its own dialog, a control gives the one it was made in, and other windows
// give null.
HWND DialogOf(HWND hwnd)
{
    if (FindDialog(hwnd)) return hwnd;
    const auto control = FindControl(hwnd);
    return control ? control->dialog : nullptr;
}

}  // namespace

DialogTable& TheDialogTable()
{
    static DialogTable* const table = new DialogTable;  // the page's thread reads it until the process ends
    return *table;
}

// Takes the table's lock, so it must not be called while that lock is held. The shared pointer
// keeps the record alive after its dialog is destroyed, but fields that change must still be read
// under the lock.
std::shared_ptr<DialogRecord> FindDialog(HWND dialog)
{
    DialogTable& table = TheDialogTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.dialogs.find(dialog);
    return found != table.dialogs.end() ? found->second : nullptr;
}

std::shared_ptr<ControlRecord> FindControl(HWND control)
{
    DialogTable& table = TheDialogTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.controls.find(control);
    return found != table.controls.end() ? found->second : nullptr;
}

// The result includes the control itself and follows template order; it is empty for an unknown
// control. The maps are searched directly because FindControl would try to take the lock a second
// time.
std::vector<std::shared_ptr<ControlRecord>> SiblingsOf(HWND control)
{
    DialogTable& table = TheDialogTable();
    std::lock_guard<std::mutex> guard(table.lock);
    std::vector<std::shared_ptr<ControlRecord>> siblings;
    const auto self = table.controls.find(control);
    if (self == table.controls.end()) return siblings;
    const auto dialog = table.dialogs.find(self->second->dialog);
    if (dialog == table.dialogs.end()) return siblings;
    for (HWND sibling : dialog->second->controls) {
        const auto found = table.controls.find(sibling);
        if (found != table.controls.end()) siblings.push_back(found->second);
    }
    return siblings;
}

bool IsDialogControl(HWND control) { return FindControl(control) != nullptr; }

namespace {
// One filter serves the modal loops of all threads, and null means none. It is atomic because a
// loop may read it while another thread sets it.
std::atomic<MessageFilter> g_messageFilter{nullptr};
}  // namespace

void SetMessageFilter(MessageFilter filter) { g_messageFilter = filter; }

namespace {
// The modifier keys as a set of bits, shared by the whole process; GetKeyState answers from it.
std::atomic<int> g_heldKeys{0};
}  // namespace

void SetHeldKeys(int held) { g_heldKeys = held; }

// A message passes the global filter, then `take`, then its window, and stops at the first that
// claims it. The loop also ends on WM_QUIT or an error, so a caller can't conclude from its return
// that `ended` is true.
void RunModalLoop(const std::function<bool()>& ended, const std::function<bool(MSG&)>& take)
{
    // Asked before the first wait, so a dialog that was ended during WM_INITDIALOG does not hang
    // until some message arrives.
    while (!ended()) {
        MSG msg{};
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            // GetMessageW has consumed the quit request. Posting it again with the same code lets
            // the outer loops end too: with one dialog open above another, both loops and then the
            // program's own see it.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        if (got == -1) return;
        const MessageFilter filter = g_messageFilter.load();
        if (filter != nullptr && filter(&msg) != FALSE) continue;
        if (!take(msg)) DispatchMessageW(&msg);
    }
}

// Gives a copy, so the caller can walk the list without the lock; a control may have been
// destroyed by then.
std::vector<HWND> ControlsOf(HWND dialog)
{
    const auto record = FindDialog(dialog);
    if (!record) return {};
    std::lock_guard<std::mutex> guard(TheDialogTable().lock);
    return record->controls;
}

// Climbs from a control or an inner dialog to the outermost one. For a button on a property page,
// DialogOf gives the page, the page's parent gives the surrounding dialog, and that one has no
// parent and is returned.
HWND TopDialogOf(HWND hwnd)
{
    HWND dialog = DialogOf(hwnd);
    // The limit of 16 steps makes a chain of parents that runs in a circle end with null.
    for (int depth = 0; dialog != nullptr && depth < 16; ++depth) {
        const auto record = FindDialog(dialog);
        if (!record) return nullptr;
        if (record->parent == nullptr) return dialog;
        dialog = DialogOf(record->parent);
    }
    return nullptr;
}

namespace {

// The controls of `record` as the page shows them, moved by (dx, dy) dialog units; the visible child
// dialogs inside it (property pages) follow with their own controls.
void AddControlViews(const DialogRecord& record, short dx, short dy, std::vector<ControlView>& views, int depth)
{
    // The records are collected under the lock and the windows are asked afterwards without it,
    // since a window procedure may need the table to answer.
    std::vector<std::shared_ptr<ControlRecord>> controls;
    std::vector<std::shared_ptr<DialogRecord>> children;
    HWND focus = nullptr;
    {
        DialogTable& table = TheDialogTable();
        std::lock_guard<std::mutex> guard(table.lock);
        // This is the focus the dialog remembers. The thread's own t_focus can't be used, because
        // the page's thread would see a different variable.
        focus = record.focus;
        for (HWND control : record.controls) {
            const auto found = table.controls.find(control);
            if (found != table.controls.end()) controls.push_back(found->second);
        }
        for (const auto& [hwnd, other] : table.dialogs) {
            if (other->parent == record.hwnd) children.push_back(other);
        }
    }
    for (const auto& control : controls) {
        ControlView item;
        item.hwnd = control->hwnd;
        item.id = control->id;
        item.className = control->className;
        item.style = static_cast<DWORD>(GetWindowLongPtrW(control->hwnd, GWL_STYLE));
        item.enabled = (item.style & WS_DISABLED) == 0;
        item.visible = IsWindowVisible(control->hwnd) != FALSE;
        item.focused = control->hwnd == focus;
        const int length = GetWindowTextLengthW(control->hwnd);
        // For a password only the length goes into the view; the text is not read here at all.
        if (control->className == u"Edit" && (item.style & ES_PASSWORD) != 0) {
            item.passwordLength = static_cast<std::size_t>(length);
        } else {
            // One place more than the length, for the closing zero. The string is then cut to what
            // was really copied, as the text may have changed between the two calls.
            std::u16string value(static_cast<std::size_t>(length) + 1, u'\0');
            value.resize(static_cast<std::size_t>(GetWindowTextW(control->hwnd, value.data(), length + 1)));
            item.text = std::move(value);
        }
        item.hasTip = ToolTipOf(control->hwnd, item.tip) != nullptr;
        {
            // Copied under one lock, so that the selection and the rows belong to the same moment
            // as the items and columns beside them.
            std::lock_guard<std::mutex> guard(TheDialogTable().lock);
            item.checked = control->checked;
            item.items = control->items;
            item.selection = control->selection;
            item.columns = control->columns;
            item.rows = control->rows;
            item.extendedStyle = control->extendedStyle;
            item.background = control->background;
            // Still in dialog units: a control at x 10 on a page placed at x 7 is given as 17.
            item.x = static_cast<short>(control->x + dx);
            item.y = static_cast<short>(control->y + dy);
            item.cx = control->cx;
            item.cy = control->cy;
        }
        views.push_back(std::move(item));
    }
    // Ends the descent even if parents form a circle. The top dialog has depth 0, so controls down
    // to depth 9 are still listed.
    if (depth > 8) return;
    for (const auto& child : children) {
        // A hidden page is left out with everything inside it, so of several tab pages the shown
        // ones appear.
        if (!IsWindowVisible(child->hwnd)) continue;
        short x = 0, y = 0;
        {
            std::lock_guard<std::mutex> guard(TheDialogTable().lock);
            x = child->x;
            y = child->y;
        }
        AddControlViews(*child, static_cast<short>(dx + x), static_cast<short>(dy + y), views, depth + 1);
    }
}

}  // namespace

// Collects the top-level records under the lock, then reads each window without it. A dialog
// hidden or closed in between drops out at the visibility check. Inner dialogs are no views of
// their own; their controls join those of the dialog around them.
std::vector<DialogView> VisibleDialogs()
{
    std::vector<std::shared_ptr<DialogRecord>> dialogs;
    {
        DialogTable& table = TheDialogTable();
        std::lock_guard<std::mutex> guard(table.lock);
        for (const auto& [hwnd, record] : table.dialogs) {
            if (record->parent == nullptr) dialogs.push_back(record);
        }
    }
    std::vector<DialogView> views;
    for (const auto& record : dialogs) {
        if (!IsWindowVisible(record->hwnd)) continue;
        DialogView view;
        view.hwnd = record->hwnd;
        std::u16string text(static_cast<std::size_t>(GetWindowTextLengthW(record->hwnd)) + 1, u'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(record->hwnd, text.data(), static_cast<int>(text.size()))));
        view.caption = std::move(text);
        {
            std::lock_guard<std::mutex> guard(TheDialogTable().lock);
            view.topmost = record->topmost;
            view.x = record->x;
            view.y = record->y;
            view.cx = record->cx;
            view.cy = record->cy;
        }
        AddControlViews(*record, 0, 0, view.controls, 0);
        views.push_back(std::move(view));
    }
    return views;
}

}  // namespace platform::dialogs

using namespace platform::dialogs;

// Returns as soon as the dialog is built. Enter and Escape work in it only if the caller's message
// loop passes its messages to IsDialogMessageW.
HWND CreateDialogIndirectParamW(HINSTANCE instance, const DialogTemplate* dialogTemplate, HWND parent, DLGPROC proc,
                                LPARAM param)
{
    return MakeDialog(instance, dialogTemplate, parent, proc, param, false);
}

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param)
{
    const auto found = NamedTemplate(instance, templateName);
    return found ? MakeDialog(instance, &*found, parent, proc, param, false) : nullptr;
}

// A missing template gives -1, the same as a dialog that could not be made, which keeps it apart
// from the 0 of a dialog that ended without a result.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param)
{
    const auto found = NamedTemplate(instance, templateName);
    return found ? DialogBoxIndirectParamW(instance, &*found, parent, proc, param) : -1;
}

INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, const DialogTemplate* dialogTemplate, HWND parent, DLGPROC proc,
                                LPARAM param)
{
    const HWND hwnd = MakeDialog(instance, dialogTemplate, parent, proc, param, true);
    if (hwnd == nullptr) return -1;
    // Held to the end of the call: the result must remain readable even if the window is destroyed
    // and the table forgets the record.
    const auto record = FindDialog(hwnd);
    if (!record) return -1;
    // The owner is turned off only if it was on, so a second dialog over the same owner doesn't
    // switch it on again while the first still runs.
    const bool turnOwnerOff = parent != nullptr && IsWindowEnabled(parent);
    if (turnOwnerOff) EnableWindow(parent, FALSE);
    ShowWindow(hwnd, SW_SHOW);
    RunModalLoop([&record, hwnd] { return Ended(record) || !IsWindow(hwnd); },
                 [hwnd](MSG& msg) { return IsDialogMessageW(hwnd, &msg) != FALSE; });
    INT_PTR result = 0;
    {
        std::lock_guard<std::mutex> guard(TheDialogTable().lock);
        // When the loop stopped because of WM_QUIT or because the window was destroyed, without
        // EndDialog, the result stays 0.
        if (record->ended) result = record->result;
    }
    // The owner is enabled before the dialog goes, because Windows would otherwise have to pass
    // the activation to some other window.
    if (turnOwnerOff) EnableWindow(parent, TRUE);
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    return result;
}

// Marks and hides the dialog but doesn't destroy it, so the calling handler can go on using its
// controls. The modal call destroys it after its loop; a dialog made without that loop stays as a
// hidden window.
BOOL EndDialog(HWND dialog, INT_PTR result)
{
    const auto record = FindDialog(dialog);
    if (!record) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(TheDialogTable().lock);
        record->ended = true;
        record->result = result;
    }
    ShowWindow(dialog, SW_HIDE);
    // Wakes the dialog's loop when it waits for a message (EndDialog from another thread).
    PostMessageW(dialog, WM_NULL, 0, 0);
    return TRUE;
}

// Claims Enter and Escape pressed anywhere inside the dialog, including on its inner pages. The
// handle must be that of the outermost dialog: for an inner one the comparison with TopDialogOf
// fails and the result is FALSE.
BOOL IsDialogMessageW(HWND dialog, LPMSG message)
{
    if (message == nullptr || message->message != WM_KEYDOWN || dialog == nullptr || TopDialogOf(message->hwnd) != dialog) {
        return FALSE;
    }
    if (message->wParam == VK_ESCAPE) {
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
        return TRUE;
    }
    if (message->wParam == VK_RETURN) {
        // IDOK applies unless one of the dialog's own controls is a default button; the first one
        // found wins. Only the low bits of the style hold the button's type, so 0x50010001 masked
        // with 15 gives 1, a default button.
        int id = IDOK;
        const auto record = FindDialog(dialog);
        std::vector<HWND> controls;
        if (record) {
            std::lock_guard<std::mutex> guard(TheDialogTable().lock);
            controls = record->controls;
        }
        for (HWND control : controls) {
            const auto found = FindControl(control);
            const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(control, GWL_STYLE));
            if (found && found->className == u"Button" && (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
                id = found->id;
                break;
            }
        }
        const HWND button = GetDlgItem(dialog, id);
        // A disabled default button swallows the key: no command is sent, and the message does not
        // go on to the control either.
        if (button != nullptr && !IsWindowEnabled(button)) return TRUE;
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(button));
        return TRUE;
    }
    return FALSE;
}

// Searches the dialog's own controls, not those of dialogs inside it. If a number occurs twice,
// the first in template order is returned.
HWND GetDlgItem(HWND dialog, int id)
{
    const auto record = FindDialog(dialog);
    if (!record) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    DialogTable& table = TheDialogTable();
    std::lock_guard<std::mutex> guard(table.lock);
    for (HWND control : record->controls) {
        const auto found = table.controls.find(control);
        if (found != table.controls.end() && found->second->id == id) return control;
    }
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int GetDlgCtrlID(HWND control) { return static_cast<int>(GetWindowLongPtrW(control, GWLP_ID)); }

// A missing control gives 0, which may also be a true answer; the last error set by GetDlgItem
// tells them apart.
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam)
{
    const HWND control = GetDlgItem(dialog, id);
    return control != nullptr ? SendMessageW(control, message, wParam, lParam) : 0;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text)
{
    const HWND control = GetDlgItem(dialog, id);
    return control != nullptr ? SetWindowTextW(control, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int maxCount)
{
    const HWND control = GetDlgItem(dialog, id);
    if (control == nullptr) {
        // Leaves an empty string behind, so a caller that ignores the result doesn't read an unset
        // buffer.
        if (text != nullptr && maxCount > 0) text[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(control, text, maxCount));
}

// TRUE means that the control was found, not that it accepted the mark.
BOOL CheckDlgButton(HWND dialog, int id, UINT check)
{
    const HWND control = GetDlgItem(dialog, id);
    if (control == nullptr) return FALSE;
    SendMessageW(control, BM_SETCHECK, check, 0);
    return TRUE;
}

// A missing control can't be told from an unchecked one, as both give 0.
UINT IsDlgButtonChecked(HWND dialog, int id)
{
    return static_cast<UINT>(SendDlgItemMessageW(dialog, id, BM_GETCHECK, 0, 0));
}

// Both ends belong to the range, and gaps in the numbers are skipped. With 100 to 103 and 102
// chosen, 102 is checked and the other three are cleared; a choice outside the range clears them
// all.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check)
{
    for (int id = first; id <= last; ++id) {
        if (const HWND control = GetDlgItem(dialog, id)) SendMessageW(control, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    return TRUE;
}

// The order is fixed: the old window is told first, then the new focus is stored, then the new
// window is told, so a WM_SETFOCUS handler that calls GetFocus sees itself. A window of another
// thread is refused, and setting the same focus again sends nothing.
HWND SetFocus(HWND window)
{
    if (window != nullptr && !IsOwnThread(window)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const HWND previous = t_focus;
    if (previous == window) return previous;
    if (previous != nullptr && IsWindow(previous)) SendMessageW(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    t_focus = window;
    if (window != nullptr) {
        if (const HWND dialog = DialogOf(window)) {
            if (const auto record = FindDialog(dialog)) {
                std::lock_guard<std::mutex> guard(TheDialogTable().lock);
                // Remembered in the record so that the page's thread can mark the focused control.
                // The lock is taken only here, after the two lookups that need it themselves.
                record->focus = window;
            }
        }
        SendMessageW(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    }
    return previous;
}

HWND GetFocus() { return t_focus != nullptr && IsWindow(t_focus) ? t_focus : nullptr; }

// The result is the earlier state, TRUE if the window was disabled, and not a sign of success.
// WM_ENABLE is sent only when the state really changes.
BOOL EnableWindow(HWND window, BOOL enable)
{
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    const BOOL wasDisabled = (style & WS_DISABLED) != 0 ? TRUE : FALSE;
    const DWORD changed = enable ? (style & ~WS_DISABLED) : (style | WS_DISABLED);
    if (changed != style) {
        SetWindowLongPtrW(window, GWL_STYLE, static_cast<LONG_PTR>(changed));
        SendMessageW(window, WM_ENABLE, enable ? TRUE : FALSE, 0);
    }
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND window)
{
    if (!IsWindow(window)) return FALSE;
    return (static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)) & WS_DISABLED) == 0 ? TRUE : FALSE;
}

// Changes the stored place of a dialog or control. For other windows it moves nothing and only
// reports whether they exist.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags)
{
    const auto dialog = FindDialog(window);
    const auto control = dialog ? nullptr : FindControl(window);
    if (!dialog && !control) return IsWindow(window);
    std::lock_guard<std::mutex> guard(TheDialogTable().lock);
    // Other values of insertAfter, such as the null from MoveWindow, leave the topmost mark as it
    // was.
    if (dialog && (insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST)) dialog->topmost = insertAfter == HWND_TOPMOST;
    // Pointers to x, y, width and height of whichever record was found, so the conversion below is
    // written once for both kinds.
    short* place[4] = {dialog ? &dialog->x : &control->x, dialog ? &dialog->y : &control->y,
                       dialog ? &dialog->cx : &control->cx, dialog ? &dialog->cy : &control->cy};
    // Places are kept in dialog units; the caller gives pixels.
    if ((flags & SWP_NOMOVE) == 0) {
        *place[0] = static_cast<short>(x * 2 / 3);
        *place[1] = static_cast<short>(y * 8 / 13);
    }
    // A size of 150 by 65 pixels is stored as 100 by 40 units. The division drops the remainder,
    // so 151 pixels also become 100.
    if ((flags & SWP_NOSIZE) == 0) {
        *place[2] = static_cast<short>(cx * 2 / 3);
        *place[3] = static_cast<short>(cy * 8 / 13);
    }
    return TRUE;
}

// Works for dialogs and their controls, whose places are known from the table; other windows fail
// with an invalid handle.
BOOL GetWindowRect(HWND window, LPRECT rect)
{
    if (rect == nullptr) return FALSE;
    const auto dialog = FindDialog(window);
    const auto control = dialog ? nullptr : FindControl(window);
    const auto owner = control ? FindDialog(control->dialog) : nullptr;
    if (!dialog && !owner) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(TheDialogTable().lock);
    // Position and size are converted separately and then added, so a window's size in pixels
    // doesn't depend on where it stands.
    if (dialog) {
        *rect = {PixelsX(dialog->x), PixelsY(dialog->y), PixelsX(dialog->x) + PixelsX(dialog->cx),
                 PixelsY(dialog->y) + PixelsY(dialog->cy)};
    } else {
        // A control's place is stored relative to its dialog, so the dialog's own place is added.
        const LONG left = PixelsX(owner->x) + PixelsX(control->x);
        const LONG top = PixelsY(owner->y) + PixelsY(control->y);
        *rect = {left, top, left + PixelsX(control->cx), top + PixelsY(control->cy)};
    }
    return TRUE;
}

// Takes the window's upper left corner as the client origin, without a border or caption: with the
// left edge at 30, x 45 becomes 15. On failure the point is unchanged.
BOOL ScreenToClient(HWND window, POINT* point)
{
    RECT rect{};
    if (point == nullptr || !GetWindowRect(window, &rect)) return FALSE;
    point->x -= rect.left;
    point->y -= rect.top;
    return TRUE;
}

// The client area is the whole window moved to 0, 0, which agrees with ScreenToClient.
BOOL GetClientRect(HWND window, LPRECT rect)
{
    RECT screen{};
    if (rect == nullptr || !GetWindowRect(window, &screen)) return FALSE;
    *rect = {0, 0, screen.right - screen.left, screen.bottom - screen.top};
    return TRUE;
}

// The two colours match the page's stylesheet, where #0078d7 marks a selection and #f0f0f0 fills a
// dialog.
COLORREF GetSysColor(int index) { return index == COLOR_HIGHLIGHT ? RGB(0, 120, 215) : RGB(240, 240, 240); }

// Flags of 0 mean that both the position and the size are set.
BOOL MoveWindow(HWND window, int x, int y, int cx, int cy, BOOL) { return SetWindowPos(window, nullptr, x, y, cx, cy, 0); }

// Nothing is painted here, since the page draws from the records; the result just tells whether
// the window exists.
BOOL InvalidateRect(HWND window, const RECT*, BOOL) { return IsWindow(window); }

// Knows Ctrl and Shift; other keys count as up. The top bit means down and makes the SHORT
// negative, so tests for a value below zero work as well as a mask of 0x8000.
SHORT GetKeyState(int key)
{
    const int held = g_heldKeys.load();
    const bool down = (key == VK_CONTROL && (held & kHeldControl) != 0) || (key == VK_SHIFT && (held & kHeldShift) != 0);
    return down ? static_cast<SHORT>(0x8000) : 0;
}
