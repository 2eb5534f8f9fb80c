/*
 * Moves numbers, texts and object graphs between memory and a CFile through one byte buffer, which
 * serves a single direction per archive. Typed data passes through Write or ReadExact, so mode
 * checks and buffering happen in one place. Classes and objects share one numbering: the writer
 * looks indexes up in m_storeMap, the reader resolves them in m_loadArray, and both advance
 * m_nMapCount. The two sides must therefore add their entries at the same points of the stream, or
 * later references name the wrong thing.
 */
#include "classlib/Archive.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "platform/Text.h"

namespace {

constexpr WORD kNullTag = 0x0000;
constexpr WORD kNewClassTag = 0xFFFF;
constexpr WORD kClassTag = 0x8000;
// Reserved as an escape, so the largest index in a short tag is 0x7FFE. A short class tag thus
// ends at 0x8000|0x7FFE = 0xFFFE and cannot collide with the new-class mark 0xFFFF.
constexpr WORD kBigObjectTag = 0x7FFF;
constexpr DWORD kBigClassTag = 0x80000000u;
// Indexes stay well inside 31 bits, as other writers of the format expect.
constexpr DWORD kMaxMapCount = 0x3FFFFFFEu;
// Texts are read this many characters at a time, so memory follows the bytes that really arrived.
constexpr std::size_t kTextPiece = 32768;

}  // namespace

CArchive::CArchive(CFile* file, UINT mode, int bufferSize)
    : m_pFile(file), m_nMode(mode), m_buffer(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : kDefaultBufferSize))
{
    // The name is kept here because Throw still needs it once Close or Abort has cleared m_pFile.
    if (m_pFile != nullptr) m_strFileName = m_pFile->GetFilePath();
    // Slot 0 stands for the null object, so vector positions equal stored indexes: the first class
    // read lands at 1, where m_nMapCount starts.
    m_loadArray.push_back({EntryKind::null, nullptr, nullptr});
}

CArchive::~CArchive()
{
    // After an explicit Close or Abort the pointer is null and nothing is flushed a second time.
    if (m_pFile != nullptr && (m_nMode & bNoFlushOnDelete) == 0) {
        try {
            Close();
        } catch (...) {
            // A destructor cannot report; writers that must know call Close themselves.
        }
    }
    Abort();
}

void CArchive::Throw(int cause) const { AfxThrowArchiveException(cause, m_strFileName); }

// An archive that was closed, aborted or built over a null file ends here with genericException,
// before m_pFile is used.
void CArchive::RequireFile() const
{
    if (m_pFile == nullptr) Throw(CArchiveException::genericException);
}

void CArchive::RequireLoading() const
{
    // The file is checked before the mode, so a closed archive reports genericException whichever
    // direction was asked for.
    RequireFile();
    if (!IsLoading()) Throw(CArchiveException::writeOnly);
}

void CArchive::RequireStoring() const
{
    RequireFile();
    if (!IsStoring()) Throw(CArchiveException::readOnly);
}

void CArchive::Flush()
{
    if (m_pFile == nullptr) return;
    if (IsLoading()) {
        // With 4096 bytes fetched and 100 consumed, 3996 are unread and the file moves back by
        // 3996. The buffer is emptied before the seek, so a throwing Seek leaves no read-ahead
        // behind.
        const std::size_t unread = m_end - m_cur;
        m_cur = m_end = 0;
        if (unread > 0) m_pFile->Seek(-static_cast<LONGLONG>(unread), CFile::current);
    } else if (m_cur > 0) {
        // Emptied first: after a failed write the bytes are lost rather than written twice later.
        const std::size_t waiting = m_cur;
        m_cur = 0;
        m_pFile->Write(m_buffer.data(), static_cast<UINT>(waiting));
    }
}

void CArchive::Close()
{
    if (m_pFile == nullptr) return;
    // If this throws, m_pFile stays set, but the buffer is already empty; a second Close then
    // merely lets go of the file.
    Flush();
    m_pFile = nullptr;
}

void CArchive::Abort()
{
    m_pFile = nullptr;
    m_cur = m_end = 0;
}

// Loops because the file may deliver less than asked; only a result of 0 ends the loop early. With
// 10 bytes buffered and 5000 wanted from a 4096-byte buffer, the 10 are copied first and the other
// 4990 are requested straight into the caller's memory.
UINT CArchive::Read(void* buffer, UINT count)
{
    RequireLoading();
    BYTE* out = static_cast<BYTE*>(buffer);
    UINT done = 0;
    while (done < count) {
        const UINT wanted = count - done;
        if (m_cur == m_end) {
            // A large read goes straight to the caller's memory; a small one refills the buffer.
            const bool direct = wanted >= m_buffer.size();
            BYTE* target = direct ? out + done : m_buffer.data();
            const UINT asked = direct ? wanted : static_cast<UINT>(m_buffer.size());
            const UINT got = m_pFile->Read(target, asked);
            if (got == 0) break;
            // A larger count than asked would push m_end past the buffer or done past count, and
            // the arithmetic below relies on neither happening.
            if (got > asked) Throw(CArchiveException::genericException);
            if (direct) {
                done += got;
                continue;
            }
            m_cur = 0;
            m_end = got;
        }
        const std::size_t n = std::min<std::size_t>(m_end - m_cur, wanted);
        std::memcpy(out + done, m_buffer.data() + m_cur, n);
        m_cur += n;
        done += static_cast<UINT>(n);
    }
    return done;
}

// Bytes fetched before the end of the file are consumed all the same: the position is not restored
// when this throws.
void CArchive::ReadExact(void* buffer, UINT count)
{
    if (Read(buffer, count) != count) Throw(CArchiveException::endOfFile);
}

void CArchive::Write(const void* buffer, UINT count)
{
    RequireStoring();
    if (count == 0) return;
    const BYTE* in = static_cast<const BYTE*>(buffer);
    // Written as a subtraction because m_cur never exceeds the buffer size, whereas m_cur + count
    // could overflow where size_t is 32 bits wide.
    if (count <= m_buffer.size() - m_cur) {
        std::memcpy(m_buffer.data() + m_cur, in, count);
        m_cur += count;
        return;
    }
    // Older bytes must reach the file before these, and the copy at the end relies on the buffer
    // being empty from here on.
    Flush();
    if (count >= m_buffer.size()) {
        m_pFile->Write(in, count);
        return;
    }
    std::memcpy(m_buffer.data(), in, count);
    m_cur = count;
}

// Emits the low byte first and drops whatever lies above the given width, at most 8 bytes: 0x1234
// in two bytes becomes 34 12.
CArchive& CArchive::PutUnsigned(ULONGLONG value, int bytes)
{
    BYTE le[8];
    for (int i = 0; i < bytes; ++i) le[i] = static_cast<BYTE>(value >> (8 * i));
    Write(le, static_cast<UINT>(bytes));
    return *this;
}

ULONGLONG CArchive::GetUnsigned(int bytes)
{
    BYTE le[8];
    ReadExact(le, static_cast<UINT>(bytes));
    ULONGLONG value = 0;
    // Widened before the shift, since shifting a promoted int by 32 or more is undefined.
    for (int i = 0; i < bytes; ++i) value |= static_cast<ULONGLONG>(le[i]) << (8 * i);
    return value;
}

// A text of 5 characters starts FF FE FF 05; one of 300 (0x012C) starts FF FE FF FF 2C 01.
void CArchive::WriteTextLength(ULONGLONG length)
{
    PutUnsigned(0xFF, 1);
    PutUnsigned(0xFFFE, 2);
    if (length < 0xFF) {
        PutUnsigned(length, 1);
        return;
    }
    PutUnsigned(0xFF, 1);
    // The limit is 0xFFFE rather than 0xFFFF because a 16-bit 0xFFFE is the wide mark; a text of
    // 65534 characters takes the 32-bit form.
    if (length < 0xFFFE) {
        PutUnsigned(length, 2);
        return;
    }
    PutUnsigned(0xFFFF, 2);
    if (length < 0xFFFFFFFFu) {
        PutUnsigned(length, 4);
        return;
    }
    PutUnsigned(0xFFFFFFFFu, 4);
    PutUnsigned(length, 8);
}

// Each all-ones value means that a wider field follows. For FF FE FF 05 the first byte leads to
// the 16-bit 0xFFFE, which sets wide, and the length then starts afresh with 05. After the mark,
// another 0xFFFE counts as an ordinary length.
ULONGLONG CArchive::ReadTextLength(bool& wide)
{
    wide = false;
    ULONGLONG length = GetUnsigned(1);
    if (length < 0xFF) return length;
    length = GetUnsigned(2);
    if (length == 0xFFFE) {
        wide = true;
        length = GetUnsigned(1);
        if (length < 0xFF) return length;
        length = GetUnsigned(2);
    }
    if (length < 0xFFFF) return length;
    length = GetUnsigned(4);
    if (length < 0xFFFFFFFFu) return length;
    return GetUnsigned(8);
}

CArchive& CArchive::operator<<(const CString& text)
{
    RequireStoring();
    const std::u16string& chars = text.Str();
    // The length counts UTF-16 units, so a surrogate pair counts as two.
    WriteTextLength(chars.size());
    BYTE piece[2 * 1024];
    std::size_t at = 0;
    while (at < chars.size()) {
        // 1500 characters go out as 1024 and then 476, that is 2048 and 952 bytes.
        const std::size_t n = std::min<std::size_t>(chars.size() - at, sizeof(piece) / 2);
        for (std::size_t i = 0; i < n; ++i) {
            piece[2 * i] = static_cast<BYTE>(chars[at + i]);
            piece[2 * i + 1] = static_cast<BYTE>(chars[at + i] >> 8);
        }
        Write(piece, static_cast<UINT>(2 * n));
        at += n;
    }
    return *this;
}

std::u16string CArchive::ReadChars(ULONGLONG count, bool wide)
{
    std::u16string chars;
    std::string narrow;
    std::vector<BYTE> piece;
    while (count > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<ULONGLONG>(count, kTextPiece));
        // 40000 wide characters are read as 65536 bytes and then 14464; a stream that ends early
        // throws in ReadExact before the next piece is allocated.
        piece.resize(wide ? 2 * n : n);
        ReadExact(piece.data(), static_cast<UINT>(piece.size()));
        if (wide) {
            for (std::size_t i = 0; i < n; ++i) chars.push_back(static_cast<char16_t>(piece[2 * i] | (piece[2 * i + 1] << 8)));
        } else {
            narrow.append(reinterpret_cast<const char*>(piece.data()), n);
        }
        count -= n;
    }
    // Converted as a whole: a multi-byte code page's characters may straddle two pieces.
    return wide ? chars : platform::AnsiToUtf16(narrow);
}

CArchive& CArchive::operator>>(CString& text)
{
    RequireLoading();
    bool wide = false;
    const ULONGLONG length = ReadTextLength(wide);
    if (length > static_cast<ULONGLONG>(INT_MAX)) Throw(CArchiveException::genericException);
    // Assigned after the whole text has arrived, so a failed read leaves the old value in place.
    text = CString(ReadChars(length, wide));
    return *this;
}

// Must run before an index is handed out; the highest one it lets through is 0x3FFFFFFD, which
// leaves bit 31 free for the class flag.
void CArchive::CheckCount() const
{
    if (m_nMapCount >= kMaxMapCount) Throw(CArchiveException::badIndex);
}

namespace {

// Class 5 becomes 0x8005 and object 5 becomes 0x0005. Class 0x7FFF becomes the word 0x7FFF
// followed by 0x80007FFF.
void WriteIndexTag(CArchive& ar, DWORD index, bool isClass)
{
    if (index < kBigObjectTag) {
        // The cast selects the 16-bit operator; the expression itself is a DWORD and would be
        // written as four bytes.
        ar << static_cast<WORD>(isClass ? (kClassTag | index) : index);
    } else {
        ar << kBigObjectTag << (isClass ? (kBigClassTag | index) : index);
    }
}

}  // namespace

void CArchive::WriteClass(const CRuntimeClass* runtimeClass)
{
    RequireStoring();
    // Tested before the first byte goes out, so a refused class leaves no half-written tag.
    if (runtimeClass == nullptr || !runtimeClass->IsSerializable()) Throw(CArchiveException::badClass);
    const auto known = m_storeMap.find(runtimeClass);
    if (known != m_storeMap.end()) {
        WriteIndexTag(*this, known->second, true);
        return;
    }
    CheckCount();
    *this << kNewClassTag;
    runtimeClass->Store(*this);
    // Numbered after its record is written; if Store throws, the class does not count as known.
    m_storeMap.emplace(runtimeClass, m_nMapCount++);
}

void CArchive::WriteObject(const CObject* object)
{
    RequireStoring();
    if (object == nullptr) {
        *this << kNullTag;
        return;
    }
    // Found by address, so objects must stay alive until storing ends: a new object at a freed
    // address would be written as a reference to the old one.
    const auto known = m_storeMap.find(object);
    if (known != m_storeMap.end()) {
        WriteIndexTag(*this, known->second, false);
        return;
    }
    // The class takes its index before the object does. For two new objects of one new class, the
    // class gets 1, the first object 2 and the second 3, its tag being 0x8001.
    WriteClass(object->GetRuntimeClass());
    CheckCount();
    // Entered before Serialize, so an object that reaches itself again writes a reference.
    m_storeMap.emplace(object, m_nMapCount++);
    const_cast<CObject*>(object)->Serialize(*this);
}

const CRuntimeClass* CArchive::ReadClass(const CRuntimeClass* expected, UINT* schema, DWORD* objectTag)
{
    RequireLoading();
    WORD tag = 0;
    *this >> tag;
    DWORD fullTag = 0;
    if (tag == kBigObjectTag) {
        *this >> fullTag;
    } else {
        // Moves the class flag from bit 15 to bit 31, so both tag sizes are tested alike: 0x8005
        // becomes 0x80000005. The mark 0xFFFF becomes 0x80007FFF, which is why the new-class test
        // below looks at the 16-bit tag instead.
        fullTag = (static_cast<DWORD>(tag & kClassTag) << 16) | (tag & ~kClassTag);
    }
    if ((fullTag & kBigClassTag) == 0) {
        if (objectTag == nullptr) Throw(CArchiveException::badIndex);
        *objectTag = fullTag;
        return nullptr;
    }

    const CRuntimeClass* runtimeClass = nullptr;
    UINT storedSchema = 0;
    if (tag == kNewClassTag) {
        runtimeClass = CRuntimeClass::Load(*this, &storedSchema);
        const UINT ownSchema = runtimeClass->m_wSchema & ~VERSIONABLE_SCHEMA;
        // A differing schema is accepted only for a versionable class, whose Serialize can ask for
        // the stored one through GetObjectSchema.
        if (ownSchema != storedSchema && (runtimeClass->m_wSchema & VERSIONABLE_SCHEMA) == 0) Throw(CArchiveException::badSchema);
        CheckCount();
        m_loadArray.push_back({EntryKind::runtimeClass, runtimeClass, nullptr});
        ++m_nMapCount;
        m_schemaMap[runtimeClass] = storedSchema;
    } else {
        const DWORD index = fullTag & ~kBigClassTag;
        // The index comes from the stream: it must lie within what has been read so far and name a
        // class, not an object or the null slot.
        if (index == 0 || index >= m_loadArray.size() || m_loadArray[index].kind != EntryKind::runtimeClass) {
            Throw(CArchiveException::badIndex);
        }
        runtimeClass = m_loadArray[index].runtimeClass;
        storedSchema = m_schemaMap.at(runtimeClass);
    }
    if (expected != nullptr && !runtimeClass->IsDerivedFrom(expected)) Throw(CArchiveException::badClass);
    if (schema != nullptr) {
        *schema = storedSchema;
    } else {
        m_nObjectSchema = storedSchema;
    }
    if (objectTag != nullptr) *objectTag = fullTag;
    return runtimeClass;
}

CObject* CArchive::ReadObject(const CRuntimeClass* expected) { return ReadObjectFrom(expected, true); }

CObject* CArchive::ReadObjectFrom(const CRuntimeClass* expected, bool allowReference)
{
    UINT storedSchema = 0;
    DWORD objectTag = 0;
    const CRuntimeClass* runtimeClass = ReadClass(expected, &storedSchema, &objectTag);
    if (runtimeClass == nullptr) {
        if (objectTag == kNullTag) return nullptr;
        // Entries marked dropped fail the kind test too, so a reference to an object whose reading
        // failed is refused.
        if (objectTag >= m_loadArray.size() || m_loadArray[objectTag].kind != EntryKind::object || !allowReference) {
            Throw(CArchiveException::badIndex);
        }
        const LoadEntry& entry = m_loadArray[objectTag];
        // Checked against the class recorded at creation: the object may be gone by now.
        if (expected != nullptr && !entry.runtimeClass->IsDerivedFrom(expected)) Throw(CArchiveException::badClass);
        return entry.object;
    }

    CheckCount();
    std::unique_ptr<CObject> created(runtimeClass->CreateObject());
    if (created == nullptr) Throw(CArchiveException::badClass);
    const std::size_t index = m_loadArray.size();
    // Entered before Serialize, at the same point as in WriteObject, so nested objects get
    // matching indexes and a cycle back to this object resolves.
    m_loadArray.push_back({EntryKind::object, runtimeClass, created.get()});
    ++m_nMapCount;
    // Nested reads set their own schema; restoring the outer value lets the enclosing Serialize
    // still ask for its own afterwards.
    const UINT outerSchema = m_nObjectSchema;
    m_nObjectSchema = storedSchema;
    try {
        created->Serialize(*this);
    } catch (...) {
        m_nObjectSchema = outerSchema;
        // Everything from index on was read inside the failed object and may have been deleted
        // along with it. Class entries keep their kind, and no slot is removed, so the numbering
        // holds.
        for (std::size_t i = index; i < m_loadArray.size(); ++i) {
            if (m_loadArray[i].kind == EntryKind::object) m_loadArray[i] = {EntryKind::dropped, m_loadArray[i].runtimeClass, nullptr};
        }
        throw;
    }
    m_nObjectSchema = outerSchema;
    return created.release();
}

UINT CArchive::GetObjectSchema()
{
    const UINT schema = m_nObjectSchema;
    m_nObjectSchema = 0xFFFFFFFFu;
    return schema;
}

CArchive& operator<<(CArchive& ar, const CObject* object)
{
    ar.WriteObject(object);
    return ar;
}

// Accepts an object of whatever class is stored. The old pointer is overwritten without being
// deleted, and only once the read has succeeded.
CArchive& operator>>(CArchive& ar, CObject*& object)
{
    object = ar.ReadObject(nullptr);
    return ar;
}

CArchive& operator>>(CArchive& ar, const CObject*& object)
{
    object = ar.ReadObject(nullptr);
    return ar;
}
