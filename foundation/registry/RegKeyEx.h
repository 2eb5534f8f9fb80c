// Registry reads through an ordered list of open keys: the first key appended is asked first, so the
// configuration opens the group-policy key before the client key and a policy value wins over the same
// value set by hand, while a value that only a later key holds is still found. Results are Win32
// status codes; nothing throws.
#pragma once

#include "classlib/Collections.h"
#include "classlib/String.h"
#include "platform/Registry.h"

class CRegKeyExPolicy {
public:
    CRegKeyExPolicy();
    CRegKeyExPolicy(const CRegKeyExPolicy&) = delete;
    CRegKeyExPolicy& operator=(const CRegKeyExPolicy&) = delete;
    virtual ~CRegKeyExPolicy();

    // Opens (never creates) the key and appends it to the list.
    virtual LSTATUS Open(HKEY root, LPCWSTR subKey, REGSAM access);
    // Closes every key, last first; the OR of the close results.
    virtual LSTATUS CloseAll();
    // Index 0 starts an enumeration on the first key that answers; further calls continue on that key
    // only (later keys are not merged in). The index is advanced for the next call.
    virtual LSTATUS EnumKey(DWORD& index, CString& name);
    virtual LSTATUS EnumValue(DWORD& index, CString& name, DWORD& type);
    virtual BOOL QueryValueType(LPCWSTR name, DWORD& type);
    virtual LSTATUS QueryValue(LPCWSTR name, LPBYTE data, DWORD& size);
    // REG_SZ and REG_EXPAND_SZ (not expanded) run to their first NUL; a REG_MULTI_SZ keeps its embedded
    // and final NULs in the text's length. Any other type or an empty value: ERROR_BAD_FORMAT.
    virtual LSTATUS QueryString(LPCWSTR name, CString& text);
    // 0 only for a REG_DWORD. A short value of another type stops the walk with ERROR_BAD_FORMAT; a
    // longer one (ERROR_MORE_DATA) lets the next key answer.
    virtual LSTATUS QueryDWORD(LPCWSTR name, DWORD& value);
    virtual BOOL IsEmpty() const;
    // Written into the first key that accepts the write.
    virtual LSTATUS SetValue(LPCWSTR name, const BYTE* data, DWORD size, DWORD type);
    virtual LSTATUS SetString(LPCWSTR name, LPCWSTR text);

    // 0-based position of the last key tried by the last walk: the key that answered when it
    // succeeded; -1 when the list was empty.
    int GetAnsweringKeyIndex() const { return m_nAnsweringKey; }

private:
    // Asks key after key from the head of the list, counting the answering index, until `ask` sets its
    // stop flag; the last answer, or `emptyResult` for an empty list.
    template <typename Ask>
    LSTATUS Walk(LSTATUS emptyResult, Ask ask);
    LSTATUS EnumEntry(bool values, DWORD& index, CString& name, DWORD* type);
    static LSTATUS ReadEntry(HKEY key, bool values, DWORD index, CString& name, DWORD* type);

    CList<HKEY, HKEY> m_keys{10};
    int m_nAnsweringKey = -1;
    HKEY m_hEnumKey = nullptr;  // one of m_keys, not owned separately
};
