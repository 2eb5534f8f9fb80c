// The program's switches as name and value pairs, in the order given. A switch without a colon is a
// name whose value is the argument after it ("/GUI 10.0.0.1"), or empty; with a colon the name keeps
// the colon and the value is the rest ("/user:x" is name "user:" and value "x"). Names compare
// without regard to case.
//
// Secrets on the command line (the password of /password and the authentication key inside the value
// of /cs) never reach the trace log.
#pragma once

#include <string>
#include <vector>

#include "classlib/CommandLineInfo.h"
#include "classlib/String.h"

class CCmdLineHelper : public CCommandLineInfo {
public:
    CCmdLineHelper() = default;
    // Parses the arguments itself: one beginning with '/' or '-' is a name without that character,
    // and a following one beginning with neither is its value.
    explicit CCmdLineHelper(const std::vector<std::u16string>& arguments);
    ~CCmdLineHelper() override = default;

    void ParseParam(LPCWSTR param, BOOL flag, BOOL last) override;

    // The value of the first switch of that name (letter case aside); null when the switch is absent.
    // A switch given without a value is present with an empty value.
    const CString* FindParam(LPCWSTR name) const;
    BOOL HasParam(LPCWSTR name) const { return FindParam(name) != nullptr ? TRUE : FALSE; }
    int GetCount() const { return static_cast<int>(m_Pairs.size()); }
    // Null for an index outside the list.
    const CString* GetName(int index) const;
    const CString* GetValue(int index) const;
    BOOL SetValue(int index, const CString& value);

    // The argument as the trace line shows it: with the password or the key of /cs masked when the
    // argument is, or may be, one of them.
    CString TraceForm(LPCWSTR param, BOOL flag) const;

private:
    struct Pair {
        CString name;
        CString value;
    };
    std::vector<Pair> m_Pairs;
};
