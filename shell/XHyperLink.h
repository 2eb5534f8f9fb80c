// A static text control shown as a link: link colour, hover colour and underline while the pointer is
// over it, and a tool tip with the target. Clicking does nothing; the operations that would open the
// target or tell the parent exist for callers that want them.
#pragma once

#include "classlib/Controls.h"

class CXHyperLink : public CStatic {
public:
    CXHyperLink();
    ~CXHyperLink() override;

    void SetLink(LPCWSTR target);
    CString GetLink() const { return m_strLink; }
    // A hover colour of -1 is the system's highlight colour.
    void SetLinkColors(COLORREF link, COLORREF visited, COLORREF hover);
    // 0 never underlined, 1 always, -1 only while the pointer is over the link.
    void SetUnderlineMode(int mode);
    void SetText(LPCWSTR text);
    // Sizes the control to its text, keeping the edge its alignment names.
    void FitToText();
    void LoadHandCursor();
    BOOL DestroyWindow() override;

    // What the control draws with now: the text colour of the colour request, and whether the
    // underline font is selected.
    COLORREF TextColor() const;
    bool Underlined() const { return m_underlineSelected; }
    const CString& ToolTipText() const { return m_strToolTip; }
    bool Hovered() const { return m_nHovered != 0; }

    static constexpr UINT_PTR kTimerId = 100;

protected:
    void PreSubclassWindow() override;
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    void SelectUnderline(bool underline);
    void OnMouseMove(LPARAM point);
    void OnHoverTimer();

    COLORREF m_crLink = RGB(0, 0, 238);
    COLORREF m_crVisited = RGB(0, 0, 238);
    COLORREF m_crHover = RGB(85, 26, 139);
    int m_nHovered = 0;
    int m_nVisited = 0;
    int m_nUnderline = -1;
    int m_nFitToText = 1;
    CString m_strLink;
    bool m_underlineSelected = false;
    bool m_hasCursor = false;
    CString m_strToolTip;
    bool m_toolTipOn = true;
    // Where the pointer was last seen, in client coordinates; the timer asks whether it left.
    POINT m_lastPointer{-1, -1};
};
