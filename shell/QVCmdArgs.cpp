/*
 * Builds an ordered list of switch name and value pairs, either from a whole argument vector or
 * one argument at a time through ParseParam. The last pair doubles as the parser's state: while
 * its value is empty, the next argument that is not a switch becomes its value. The masking for
 * the trace reads that same state, and lookups by name or index hand out pointers into the list.
 */
#include "shell/QVCmdArgs.h"

#include "foundation/log/DebugLog.h"

namespace {

constexpr const char16_t* kMask = u"********";

// A stored name keeps the colon of its colon form ("password:").
CString WithoutColon(const CString& name) { return name.GetLength() > 0 && name[name.GetLength() - 1] == u':' ? name.Left(name.GetLength() - 1) : name; }
bool IsPasswordName(const CString& name) { return WithoutColon(name).CompareNoCase(u"password") == 0; }
bool IsConnectionStringName(const CString& name) { return WithoutColon(name).CompareNoCase(u"cs") == 0; }

// "<client ID>:<key>@<host>[:<port>]" with the key masked; a text without that shape is masked whole,
// as any part of it may be the key.
CString MaskConnectionString(const CString& text)
{
    // Splits at the first colon and the last '@', so a key containing '@' stays fully hidden:
    // "c1:a@b@host:91" becomes "c1:********@host:91".
    const int colon = text.Find(u':');
    const int at = text.ReverseFind(u'@');
    // Also covers a missing '@', since -1 is below any valid colon position.
    if (colon < 0 || at < colon) return CString(kMask);
    return text.Left(colon + 1) + kMask + text.Mid(at);
}

}  // namespace

CCmdLineHelper::CCmdLineHelper(const std::vector<std::u16string>& arguments)
{
    for (const std::u16string& argument : arguments) {
        const bool flag = !argument.empty() && (argument[0] == u'/' || argument[0] == u'-');
        if (flag) {
            // Colons are not split here, unlike in ParseParam: "/user:x" becomes the name "user:x"
            // with an empty value.
            m_Pairs.push_back({CString(argument.substr(1)), CString()});
        } else if (!m_Pairs.empty() && m_Pairs.back().value.IsEmpty()) {
            m_Pairs.back().value = CString(argument);
        }
    }
}

CString CCmdLineHelper::TraceForm(LPCWSTR param, BOOL flag) const
{
    const CString text(param != nullptr ? param : u"");
    // Whatever follows a password or connection-string switch that still waits for its value may be
    // that value, even when it begins like a switch.
    if (!m_Pairs.empty() && m_Pairs.back().value.IsEmpty()) {
        if (IsPasswordName(m_Pairs.back().name)) return CString(kMask);
        if (IsConnectionStringName(m_Pairs.back().name)) return MaskConnectionString(text);
    }
    if (flag) {
        const int colon = text.Find(u':');
        if (colon >= 0) {
            const CString name = text.Left(colon);
            if (IsPasswordName(name)) return text.Left(colon + 1) + kMask;
            if (IsConnectionStringName(name)) return text.Left(colon + 1) + MaskConnectionString(text.Mid(colon + 1));
        }
    }
    return text;
}

void CCmdLineHelper::ParseParam(LPCWSTR param, BOOL flag, BOOL last)
{
    static_cast<void>(last);
    // Must come before the list changes, because TraceForm judges the argument by the pair still
    // waiting for a value.
    QV_TRACE(4, "CCmdLineHelper::ParseParam", "eval param %s", TraceForm(param, flag));
    const CString text(param != nullptr ? param : u"");
    if (flag) {
        const int colon = text.Find(u':');
        if (colon < 0) {
            m_Pairs.push_back({text, CString()});
        } else {
            // Only the first colon splits, so "server:host:91" gives "server:" and "host:91". With
            // nothing after the colon, the pair still waits for the next argument.
            m_Pairs.push_back({text.Left(colon + 1), text.Mid(colon + 1)});
        }
        return;
    }
    // With no switch waiting, the argument is dropped.
    if (!m_Pairs.empty() && m_Pairs.back().value.IsEmpty()) m_Pairs.back().value = text;
}

const CString* CCmdLineHelper::FindParam(LPCWSTR name) const
{
    if (name == nullptr) return nullptr;
    for (const Pair& pair : m_Pairs) {
        // The pointer refers into the vector, so a later ParseParam that adds a pair can
        // invalidate it.
        if (pair.name.CompareNoCase(name) == 0) return &pair.value;
    }
    return nullptr;
}

const CString* CCmdLineHelper::GetName(int index) const
{
    if (index < 0 || index >= GetCount()) return nullptr;
    return &m_Pairs[static_cast<std::size_t>(index)].name;
}

const CString* CCmdLineHelper::GetValue(int index) const
{
    if (index < 0 || index >= GetCount()) return nullptr;
    return &m_Pairs[static_cast<std::size_t>(index)].value;
}

BOOL CCmdLineHelper::SetValue(int index, const CString& value)
{
    if (index < 0 || index >= GetCount()) return FALSE;
    m_Pairs[static_cast<std::size_t>(index)].value = value;
    return TRUE;
}
