/*
 * Turns a static control into a link by tracking the pointer and keeping the colour, underline and
 * tool tip text that callers can query. PreSubclassWindow prepares the control when it is
 * attached; from then on the first mouse move starts the hover state and a timer, and the timer
 * handler ends both. Setters called before attachment only store their values where a window would
 * be needed.
 */
#include "shell/XHyperLink.h"

CXHyperLink::CXHyperLink() = default;

CXHyperLink::~CXHyperLink()
{
    if (m_hWnd != nullptr) ::KillTimer(m_hWnd, kTimerId);
}

void CXHyperLink::PreSubclassWindow()
{
    ModifyStyle(0, SS_NOTIFY);
    CString text;
    GetWindowText(text);
    // A target set before attachment is kept; otherwise the control's own text becomes the target.
    if (m_strLink.IsEmpty()) m_strLink = text;
    if (text.IsEmpty()) SetText(m_strLink);
    FitToText();
    LoadHandCursor();
    // Forced, so that mode -1 selects the standard font now.
    m_nUnderline = -2;
    // This replaces any mode set before attachment, so another mode has to be chosen afterwards.
    SetUnderlineMode(-1);
    if (m_toolTipOn) m_strToolTip = m_strLink;
}

BOOL CXHyperLink::DestroyWindow()
{
    if (m_hWnd != nullptr) ::KillTimer(m_hWnd, kTimerId);
    return CStatic::DestroyWindow();
}

COLORREF CXHyperLink::TextColor() const
{
    if (m_nHovered != 0) return m_crHover;
    return m_nVisited != 0 ? m_crVisited : m_crLink;
}

void CXHyperLink::SelectUnderline(bool underline) { m_underlineSelected = underline; }

void CXHyperLink::SetLink(LPCWSTR target)
{
    m_strLink = CString(target);
    if (m_hWnd == nullptr) return;
    FitToText();
    m_strToolTip = m_strLink;
}

void CXHyperLink::SetLinkColors(COLORREF link, COLORREF visited, COLORREF hover)
{
    m_crLink = link;
    m_crVisited = visited;
    // The system colour is looked up once, here, so a later change of it is not followed.
    m_crHover = hover == static_cast<COLORREF>(-1) ? GetSysColor(COLOR_HIGHLIGHT) : hover;
}

void CXHyperLink::SetUnderlineMode(int mode)
{
    if (mode != m_nUnderline && m_hWnd != nullptr) SelectUnderline(mode == 1);
    m_nUnderline = mode;
}

void CXHyperLink::SetText(LPCWSTR text)
{
    SetWindowText(u"");
    SetWindowText(text);
    FitToText();
}

void CXHyperLink::FitToText()
{
    if (m_hWnd == nullptr || m_nFitToText == 0) return;
    CString text;
    GetWindowText(text);
    RECT place{};
    if (!::GetWindowRect(m_hWnd, &place)) return;
    POINT corner{place.left, place.top};
    if (const HWND parent = ::GetParent(m_hWnd)) ::ScreenToClient(parent, &corner);
    // The dialog font's cell is 6 by 13 pixels; the underline font has the same.
    const LONG width = 6 * text.GetLength();
    const LONG height = 13;
    const LONG oldWidth = place.right - place.left;
    const LONG oldHeight = place.bottom - place.top;
    const DWORD style = GetStyle();
    LONG left = corner.x;
    // The alignment styles are values under a mask, not separate bits, hence the comparison. An
    // 18-character text is 108 pixels wide; in a control 200 wide at left 10, centring gives 10 +
    // 92 / 2 = 56 and right alignment 102. Fitting the same text again moves nothing, as the old
    // and new widths are then equal.
    if ((style & SS_TYPEMASK) == SS_CENTER) left += (oldWidth - width) / 2;
    if ((style & SS_TYPEMASK) == SS_RIGHT) left += oldWidth - width;
    LONG top = corner.y;
    if ((style & SS_CENTERIMAGE) != 0) top += (oldHeight - height) / 2;
    SetWindowPos(nullptr, left, top, width, height, 0);
}

void CXHyperLink::LoadHandCursor() { m_hasCursor = true; }

void CXHyperLink::OnMouseMove(LPARAM point)
{
    // The halves are signed: 65535 means -1, a point left of or above the control.
    m_lastPointer = {static_cast<short>(LOWORD(static_cast<DWORD>(point))), static_cast<short>(HIWORD(static_cast<DWORD>(point)))};
    // Later moves only refresh the position; the timer is already running.
    if (m_nHovered != 0) return;
    m_nHovered = 1;
    if (m_nUnderline == -1) SelectUnderline(true);
    SetTimer(kTimerId, 100);
}

void CXHyperLink::OnHoverTimer()
{
    RECT client{};
    ::GetClientRect(m_hWnd, &client);
    const bool inside = m_lastPointer.x >= client.left && m_lastPointer.x < client.right &&
                        m_lastPointer.y >= client.top && m_lastPointer.y < client.bottom;
    if (inside) return;
    m_nHovered = 0;
    KillTimer(kTimerId);
    // Mode 1 keeps its underline after the hover ends.
    if (m_nUnderline != 1) SelectUnderline(false);
}

BOOL CXHyperLink::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    switch (message) {
    case WM_MOUSEMOVE: OnMouseMove(lParam); break;
    case WM_TIMER:
        // Timers with other IDs belong to the base class.
        if (wParam != kTimerId) return CStatic::OnWndMsg(message, wParam, lParam, result);
        OnHoverTimer();
        break;
    // The class cursor shows: the hand cursor is held but not set.
    case WM_SETCURSOR: break;
    default: return CStatic::OnWndMsg(message, wParam, lParam, result);
    }
    if (result != nullptr) *result = 0;
    return TRUE;
}
