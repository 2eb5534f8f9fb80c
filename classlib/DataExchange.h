// Field exchange between a dialog's controls and its members. Saving stages each field's value and
// writes the members only at Commit, once every field has passed its checks: a field that fails says
// why in a message box, takes the focus and leaves every member as it was.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "classlib/Exceptions.h"
#include "classlib/String.h"
#include "platform/Dialog.h"

class CWnd;

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate);

    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;

    // The control of that id, remembered as the one a failure puts the focus on.
    HWND PrepareCtrl(int id);
    // The control prepared last (a check after its exchange applies to it), or null.
    HWND PrepareCtrlLast() const { return m_lastControl; }
    // Says `text` to the person, focuses the last prepared control and throws CUserException.
    [[noreturn]] void Fail(const CString& text);

    template <typename T>
    void Stage(T& member, T value)
    {
        auto held = std::make_shared<T>(std::move(value));
        m_staged.push_back({&member, held});
        m_commits.push_back([&member, held] { member = *held; });
    }
    // The value staged for a member in this exchange, else the member itself.
    template <typename T>
    const T& Staged(const T& member) const
    {
        for (auto it = m_staged.rbegin(); it != m_staged.rend(); ++it) {
            if (it->first == &member) return *static_cast<const T*>(it->second.get());
        }
        return member;
    }
    void Commit();

private:
    HWND m_lastControl = nullptr;
    std::vector<std::pair<const void*, std::shared_ptr<void>>> m_staged;
    std::vector<std::function<void()>> m_commits;
};

// Thrown by a failing exchange; the person has been told already.
class CUserException : public CException {
public:
    CUserException() : CException(u"the dialog's data did not pass its checks") {}
};

void DDX_Text(CDataExchange* pDX, int id, CString& value);
void DDX_Text(CDataExchange* pDX, int id, int& value);
void DDX_Text(CDataExchange* pDX, int id, UINT& value);
void DDX_Check(CDataExchange* pDX, int id, int& value);
// `id` is the first button of a radio group; the value is the index of the checked one, -1 for none.
void DDX_Radio(CDataExchange* pDX, int id, int& value);
// Attaches `control` to the dialog's control of that id, once.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);

void DDV_MaxChars(CDataExchange* pDX, const CString& value, int maxChars);
void DDV_MinMaxInt(CDataExchange* pDX, const int& value, int minimum, int maximum);
void DDV_MinMaxUInt(CDataExchange* pDX, const UINT& value, UINT minimum, UINT maximum);
