/*
 * Ties a CDialog object to a window built from a dialog template and turns that window's messages
 * into virtual calls. DoModal and Create pass the object's address as the creation parameter;
 * DialogProc picks it up at WM_INITDIALOG, attaches the object and puts AfxWndProc in front of the
 * window's own procedure. OnWndMsg then picks the handler for initialisation, notifications and
 * commands. OnInitDialog loads the fields through UpdateData, and OnOK saves them before it ends
 * the dialog.
 */
#include "classlib/Dialog.h"

#include "classlib/ResourceHandle.h"
#include "platform/CommonControls.h"
#include "platform/MessageBox.h"
#include "platform/Resources.h"

IMPLEMENT_DYNAMIC(CDialog, CWnd)

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

HINSTANCE CDialog::TemplateModule() const
{
    // A language library may carry only strings; its dialogs then come from the executable.
    const HINSTANCE resources = AfxGetResourceHandle();
    if (resources != nullptr && platform::dialogs::FindDialogTemplate(resources, static_cast<WORD>(m_nIDTemplate))) {
        return resources;
    }
    // A null module stands for the executable itself in the dialog creation calls.
    return nullptr;
}

INT_PTR CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Messages that arrive before WM_INITDIALOG have no object to go to yet and get the default
    // handling.
    if (message != WM_INITDIALOG) return FALSE;
    auto* const dialog = reinterpret_cast<CDialog*>(lParam);
    if (dialog == nullptr || !dialog->Attach(hwnd)) return FALSE;
    const auto previous =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
    // The test keeps m_pfnSuper from being pointed at AfxWndProc itself when the window already
    // has that procedure.
    if (previous != &AfxWndProc) dialog->m_pfnSuper = previous;
    // This message was already being delivered when the procedure was swapped, so it has to be
    // passed on by hand or OnInitDialog would not run.
    return AfxCallWndProc(dialog, hwnd, WM_INITDIALOG, wParam, lParam);
}

BOOL CDialog::PreTranslateMessage(MSG* message)
{
    if (message == nullptr || message->message != WM_KEYDOWN || m_hWnd == nullptr) return FALSE;
    return ::IsDialogMessageW(m_hWnd, message);
}

namespace {
BOOL FrameworkFilter(MSG* message) { return CWnd::WalkPreTranslateTree(nullptr, message); }
}  // namespace

void CDialog::UseFrameworkMessageFilter() { platform::dialogs::SetMessageFilter(&FrameworkFilter); }

INT_PTR CDialog::DoModal()
{
    UseFrameworkMessageFilter();
    const HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    return DialogBoxParamW(TemplateModule(), MAKEINTRESOURCEW(static_cast<WORD>(m_nIDTemplate)), owner, &DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

BOOL CDialog::Create(UINT templateId, CWnd* parent)
{
    // Set before TemplateModule is called, because that searches for m_nIDTemplate. A null parent
    // keeps the one given to the constructor.
    m_nIDTemplate = templateId;
    if (parent != nullptr) m_pParentWnd = parent;
    const HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    return CreateDialogParamW(TemplateModule(), MAKEINTRESOURCEW(static_cast<WORD>(templateId)), owner, &DialogProc,
                              reinterpret_cast<LPARAM>(this)) != nullptr
               ? TRUE
               : FALSE;
}

void CDialog::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

BOOL CDialog::UpdateData(BOOL saveAndValidate)
{
    CDataExchange exchange(this, saveAndValidate);
    try {
        DoDataExchange(&exchange);
    } catch (const CUserException&) {
        // Leaving before Commit discards the staged values with `exchange`. Only a refused field
        // is caught; the logic_error for a missing control passes on to the caller.
        return FALSE;
    }
    exchange.Commit();
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    // A refused field keeps the dialog open.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::OnCommand(WPARAM, LPARAM) { return FALSE; }

BOOL CDialog::OnNotify(WPARAM, LPARAM, LRESULT*) { return FALSE; }

BOOL CDialog::EnableToolTips(BOOL enable)
{
    if (m_hWnd == nullptr) return FALSE;
    // The tip window dies with the dialog's window, so an object whose dialog was created again
    // needs a new one.
    if (m_toolTip == nullptr || !::IsWindow(m_toolTip)) {
        if (!enable) return TRUE;
        InitCommonControls();
        m_toolTip = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0, 0, 0, 0, m_hWnd, nullptr,
                                    nullptr, nullptr);
        if (m_toolTip == nullptr) return FALSE;
        // Controls are registered only when the tip window is made; one added to the dialog later
        // gets no tip from a repeated call.
        for (HWND control : platform::dialogs::ControlsOf(m_hWnd)) {
            TTTOOLINFOW tool{sizeof(TTTOOLINFOW), TTF_IDISHWND, m_hWnd, reinterpret_cast<UINT_PTR>(control), {}, nullptr,
                             LPSTR_TEXTCALLBACKW, 0};
            ::SendMessageW(m_toolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        }
    }
    ::SendMessageW(m_toolTip, TTM_ACTIVATE, enable ? TRUE : FALSE, 0);
    return TRUE;
}

// OnCommand is offered each WM_COMMAND first, IDOK and IDCANCEL included, so an override that
// returns TRUE for those keeps OnOK or OnCancel from running. What no branch takes goes to CWnd.
BOOL CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    LRESULT value = 0;
    if (message == WM_INITDIALOG) {
        value = OnInitDialog();
    } else if (message == WM_NOTIFY && OnNotify(wParam, lParam, &value)) {
    } else if (message == WM_COMMAND && OnCommand(wParam, lParam)) {
        value = 0;
    } else if (message == WM_COMMAND && LOWORD(static_cast<DWORD>(wParam)) == IDOK) {
        OnOK();
    } else if (message == WM_COMMAND && LOWORD(static_cast<DWORD>(wParam)) == IDCANCEL) {
        OnCancel();
    } else {
        return CWnd::OnWndMsg(message, wParam, lParam, result);
    }
    if (result != nullptr) *result = value;
    return TRUE;
}
