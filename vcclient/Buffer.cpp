/*
 * Implements the UTF-16 text form of CBuffer: assigning, appending, comparing, splitting, trimming
 * and converting to and from multibyte code pages. Sizes count characters and leave a place for
 * the closing null, while the length is not stored but found by scanning for that null.
 * Assignments end in AssignView, which reallocates before it copies, so methods that feed a buffer
 * from its own text take a copy first.
 */
#include "vcclient/Buffer.h"

#include <algorithm>
#include <limits>

#include "platform/Text.h"

namespace Orvalis::System::Types {
namespace {

// Spare characters added whenever Append grows the storage, so that a run of short appends does
// not reallocate each time.
constexpr DWORD kAppendSlack = 1024;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view ViewOf(const char16_t* text) { return std::u16string_view(text, platform::WideLength(text)); }

}  // namespace

bool CBuffer<char16_t>::Assign(const char16_t* text)
{
    if (text == nullptr) return false;
    // The text may lie in this buffer's own storage, which Allocate zero-fills.
    return AssignView(std::u16string(ViewOf(text)));
}

// The view must not point into this buffer, since Allocate runs before the copy. An empty view is
// valid and takes one character, the null.
bool CBuffer<char16_t>::AssignView(std::u16string_view text)
{
    // Keeps the size plus one from wrapping to 0 in a DWORD.
    if (text.size() >= std::numeric_limits<DWORD>::max()) return false;
    if (!Allocate(static_cast<DWORD>(text.size()) + 1)) return false;
    std::copy(text.begin(), text.end(), GetData());
    return true;
}

bool CBuffer<char16_t>::AssignMultiByte(const char* bytes)
{
    // Converting into a temporary leaves the present text alone when the conversion fails. The
    // code page used is this buffer's, not the temporary's.
    CBuffer converted;
    if (!FromMultiByte(bytes, converted)) return false;
    return Assign(converted);
}

DWORD CBuffer<char16_t>::GetLength() const
{
    if (!HasStorage()) return 0;
    const char16_t* const data = GetData();
    // The search is bounded by the capacity, so storage without a null yields the capacity as its
    // length.
    const char16_t* const end = std::find(data, data + GetCapacity(), u'\0');
    return static_cast<DWORD>(end - data);
}

// Makes room for n characters and a null, for the caller to fill; the previous text is lost. The
// largest DWORD is refused because n + 1 would wrap to 0.
char16_t* CBuffer<char16_t>::GetBuffer(DWORD n)
{
    if (n == 0 || n == std::numeric_limits<DWORD>::max()) return nullptr;
    if (!Allocate(n + 1)) return nullptr;
    return GetData();
}

// An n of 0 appends the whole text, any other value at most n characters. Null or empty text
// returns false and changes nothing.
bool CBuffer<char16_t>::Append(const char16_t* text, DWORD n)
{
    if (text == nullptr || text[0] == 0) return false;
    // Copied first: the text may be this buffer's own, which a growth moves.
    std::u16string piece(ViewOf(text));
    if (n != 0 && n < piece.size()) piece.resize(n);
    const std::size_t length = GetLength();
    const std::size_t needed = length + piece.size() + 1;
    if (needed + kAppendSlack >= std::numeric_limits<DWORD>::max()) return false;
    // Growth also happens on an exact fit: length 10 plus a piece of 5 needs 16, and a buffer of
    // 16 is resized to 1040.
    if (needed >= GetSize()) {
        if (!Resize(static_cast<DWORD>(needed + kAppendSlack), true)) return false;
    }
    // One place is held back for the null, so size 1040 with length 10 leaves room for 1029.
    const std::size_t room = GetSize() - length - 1;
    const std::size_t count = std::min(piece.size(), room);
    std::copy(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(count), GetData() + length);
    return true;
}

// Null text sorts before everything, and a buffer without storage sorts before any text that is
// not null, even an empty one.
int CBuffer<char16_t>::Compare(const char16_t* text, bool ignoreCase) const
{
    if (text == nullptr) return 1;
    if (!HasStorage()) return -1;
    if (ignoreCase) return platform::CompareNoCase(View(), ViewOf(text));
    const int result = View().compare(ViewOf(text));
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

bool CBuffer<char16_t>::EndsWith(const char16_t* text, bool ignoreCase) const
{
    if (text == nullptr || text[0] == 0) return false;
    const std::u16string_view own = View();
    const std::u16string_view tail = ViewOf(text);
    // Must precede the subtraction below, which would wrap for a tail longer than the text.
    if (tail.size() > own.size()) return false;
    const std::u16string_view end = own.substr(own.size() - tail.size());
    return ignoreCase ? platform::CompareNoCase(end, tail) == 0 : end == tail;
}

bool CBuffer<char16_t>::AssignFormatted(const std::u16string& text) { return AssignView(text); }

bool CBuffer<char16_t>::FromMultiByte(const char* bytes, CBuffer& target) const
{
    if (bytes == nullptr || bytes[0] == 0) return false;
    // A length of -1 makes the call count the closing null as well, so three characters report 4
    // and the buffer gets 5.
    const int needed = MultiByteToWideChar(m_codePage, 0, bytes, -1, nullptr, 0);
    if (needed <= 0) return false;
    if (!target.Allocate(static_cast<DWORD>(needed) + 1)) return false;
    return MultiByteToWideChar(m_codePage, 0, bytes, -1, target.GetData(), static_cast<int>(target.GetSize())) > 0;
}

// Measures first, then converts, as FromMultiByte does, but with the caller's code page instead of
// the member. Empty text returns false.
bool CBuffer<char16_t>::ToMultiByte(CBuffer<unsigned char>& target, UINT codePage) const
{
    if (GetLength() == 0) return false;
    const int needed = WideCharToMultiByte(codePage, 0, GetString(), -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return false;
    if (!target.Allocate(static_cast<DWORD>(needed) + 1)) return false;
    return WideCharToMultiByte(codePage, 0, GetString(), -1, reinterpret_cast<char*>(target.GetData()),
                               static_cast<int>(target.GetSize()), nullptr, nullptr) > 0;
}

// Call repeatedly with the same position, starting at 0, until it returns false. The separator is
// matched as a whole string: "a;;b" split at ";" gives "a", an empty token and "b", while "a;"
// gives only "a", because position 2 is already the end.
bool CBuffer<char16_t>::Tokenize(const char16_t* separator, DWORD& position, CBuffer& token) const
{
    if (separator == nullptr || separator[0] == 0) return false;
    const std::u16string_view own = View();
    if (position >= own.size()) return false;
    const std::u16string_view sep = ViewOf(separator);
    const std::size_t found = own.find(sep, position);
    const std::size_t end = found == std::u16string_view::npos ? own.size() : found;
    // The token is copied before the position moves, so `token` may not alias this buffer's text.
    const std::u16string piece(own.substr(position, end - position));
    position = static_cast<DWORD>(found == std::u16string_view::npos ? own.size() : found + sep.size());
    return token.AssignView(piece);
}

void CBuffer<char16_t>::Trim()
{
    if (!HasStorage()) return;
    const std::u16string_view own = View();
    std::size_t first = 0;
    while (first < own.size() && IsBlank(own[first])) ++first;
    // Stopping at first keeps the two scans from crossing; text made up only of blanks becomes
    // empty.
    std::size_t last = own.size();
    while (last > first && IsBlank(own[last - 1])) --last;
    if (first == 0 && last == own.size()) return;
    AssignView(std::u16string(own.substr(first, last - first)));
}

// Looks for the first occurrence of the whole text; if that text is null, empty or not found, the
// buffer stays as it is.
void CBuffer<char16_t>::TruncateAt(const char16_t* text)
{
    if (text == nullptr || text[0] == 0) return;
    const std::size_t found = View().find(ViewOf(text));
    if (found == std::u16string_view::npos) return;
    Resize(static_cast<DWORD>(found), true);
}

void CBuffer<char16_t>::MakeUpper()
{
    if (!HasStorage()) return;
    const std::u16string upper = platform::ToUpper(View());
    // Written back in place and capped at the current length, so a longer result could not
    // overwrite the null.
    std::copy(upper.begin(), upper.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(upper.size(), GetLength())),
              GetData());
}

void CBuffer<char16_t>::MakeLower()
{
    if (!HasStorage()) return;
    const std::u16string lower = platform::ToLower(View());
    // The same cap as in MakeUpper applies here.
    std::copy(lower.begin(), lower.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(lower.size(), GetLength())),
              GetData());
}

}  // namespace Orvalis::System::Types
