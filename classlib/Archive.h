// The framework's binary archive over any CFile: little-endian numbers, length-prefixed texts and
// objects with their class records, buffered in both directions.
//
// Byte form of a text: 0xFF, the wide mark 0xFFFE, the length in characters, the UTF-16LE characters.
// The length is one byte below 0xFF; else 0xFF and 16 bits below 0xFFFE; else 0xFF 0xFFFF and 32 bits
// below 0xFFFFFFFF; else 0xFF 0xFFFF 0xFFFFFFFF and 64 bits. Without the wide mark the characters are
// single bytes in the local code page (read only; this archive always writes wide texts).
//
// Byte form of an object: a 16-bit tag, then the object's Serialize data. Tag 0x0000 is a null object;
// 0xFFFF starts a class not seen before in this archive and is followed by its class record (16-bit
// schema, 16-bit name length, ASCII name); 0x8000|n names the class with index n; a plain n names the
// object with index n, already in the archive. Indexes count from 1 over classes and objects in order
// of first appearance; an index of 0x7FFF or more is the tag 0x7FFF and a 32-bit index, with bit 31
// set for a class.
//
// Errors are exceptions: CArchiveException for the archive's own (wrong mode, end of data, bad index,
// class or schema), CFileException and others from the file, CMemoryException for memory. After one,
// the archive's state is undefined: Abort it.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "classlib/Exceptions.h"
#include "classlib/File.h"
#include "classlib/Object.h"
#include "classlib/String.h"
#include "platform/WinTypes.h"

class CArchive {
public:
    enum Mode : UINT { store = 0, load = 1, bNoFlushOnDelete = 2 };

    static constexpr int kDefaultBufferSize = 4096;

    // The archive uses `file` and never owns it; the file must outlive the archive or its Close.
    // A buffer size below 1 gives the default.
    CArchive(CFile* file, UINT mode, int bufferSize = kDefaultBufferSize);
    // Closes the archive (writing what is buffered) unless bNoFlushOnDelete was given; a failure
    // there cannot be reported, so a writer that must know calls Close itself.
    ~CArchive();
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    BOOL IsLoading() const { return (m_nMode & load) != 0; }
    BOOL IsStoring() const { return (m_nMode & load) == 0; }
    // True when the buffer holds nothing: no byte read ahead (loading), none waiting (storing).
    BOOL IsBufferEmpty() const { return IsLoading() ? m_cur == m_end : m_cur == 0; }
    CFile* GetFile() const { return m_pFile; }

    // Storing: hands the buffered bytes to the file (the file's own Flush is not called). Loading:
    // drops what was read ahead and moves the file back to the first unread byte, so the file can be
    // read on from there (a file that cannot seek throws its own exception).
    void Flush();
    // Flushes and lets go of the file, which stays open.
    void Close();
    // Lets go of the file without writing what is buffered; never throws.
    void Abort();

    // Raw bytes. Read returns how many it got (fewer only at the end of the file).
    UINT Read(void* buffer, UINT count);
    void Write(const void* buffer, UINT count);

    // Numbers, little-endian in their own width; bool and char are one byte, char16_t two.
    template <typename T>
        requires std::same_as<T, bool>
    CArchive& operator<<(T value)
    {
        return PutUnsigned(value ? 1u : 0u, 1);
    }
    CArchive& operator<<(char value) { return PutUnsigned(static_cast<BYTE>(value), 1); }
    CArchive& operator<<(BYTE value) { return PutUnsigned(value, 1); }
    CArchive& operator<<(short value) { return PutUnsigned(static_cast<WORD>(value), 2); }
    CArchive& operator<<(WORD value) { return PutUnsigned(value, 2); }
    CArchive& operator<<(char16_t value) { return PutUnsigned(value, 2); }
    CArchive& operator<<(int value) { return PutUnsigned(static_cast<DWORD>(value), 4); }
    CArchive& operator<<(unsigned value) { return PutUnsigned(value, 4); }
    CArchive& operator<<(LONGLONG value) { return PutUnsigned(static_cast<ULONGLONG>(value), 8); }
    CArchive& operator<<(ULONGLONG value) { return PutUnsigned(value, 8); }
    CArchive& operator<<(float value) { return PutUnsigned(std::bit_cast<DWORD>(value), 4); }
    CArchive& operator<<(double value) { return PutUnsigned(std::bit_cast<ULONGLONG>(value), 8); }
    CArchive& operator<<(const CString& text);

    CArchive& operator>>(bool& value) { return GetInto(value); }
    CArchive& operator>>(char& value) { return GetInto(value); }
    CArchive& operator>>(BYTE& value) { return GetInto(value); }
    CArchive& operator>>(short& value) { return GetInto(value); }
    CArchive& operator>>(WORD& value) { return GetInto(value); }
    CArchive& operator>>(char16_t& value) { return GetInto(value); }
    CArchive& operator>>(int& value) { return GetInto(value); }
    CArchive& operator>>(unsigned& value) { return GetInto(value); }
    CArchive& operator>>(LONGLONG& value) { return GetInto(value); }
    CArchive& operator>>(ULONGLONG& value) { return GetInto(value); }
    CArchive& operator>>(float& value) { return GetInto(value); }
    CArchive& operator>>(double& value) { return GetInto(value); }
    // Wide or narrow form. A text is read in pieces as its bytes arrive, so a stored length is never
    // trusted for an allocation; a length beyond what a CString holds throws genericException.
    CArchive& operator>>(CString& text);

    // Objects. Writing the same object again writes a reference to its index, so the reader gets the
    // same pointer again; identity is the object's address for the life of this archive.
    void WriteObject(const CObject* object);
    // A new object of the stored class (which must be `expected` or derive from it, when given; any
    // base will do, serialisable or not), owned by the caller; null for a null tag; for a back-reference the pointer produced earlier by
    // this archive (the caller owns it only once). Serialize runs with the stored schema available
    // from GetObjectSchema. When Serialize throws, the new object is deleted, and references to it (and
    // to the objects read within it) are refused from then on.
    CObject* ReadObject(const CRuntimeClass* expected);
    // A new object of T (or a class derived from it) in an owner; null for a null tag. A back-reference
    // is refused with badIndex: an object from a peer then has exactly one owner, whatever the peer sent.
    template <typename T>
    std::unique_ptr<T> ReadOwnedObject()
    {
        return std::unique_ptr<T>(static_cast<T*>(ReadObjectFrom(RUNTIME_CLASS(T), false)));
    }
    // The form of DECLARE_SERIAL's reading operator (ReadObject with T's class).
    template <typename T>
    void ReadTypedObject(T*& object)
    {
        object = static_cast<T*>(ReadObject(RUNTIME_CLASS(T)));
    }

    // A class tag: its record the first time, its index afterwards. A class that is not serialisable
    // throws badClass.
    void WriteClass(const CRuntimeClass* runtimeClass);
    // Reads a class tag (see ReadObject for `expected`). Without `schema` the stored schema becomes the
    // object schema. With `objectTag` an object tag is answered through it with a null result (the tag
    // with bit 31 set for a class); without it an object tag throws badIndex.
    const CRuntimeClass* ReadClass(const CRuntimeClass* expected = nullptr, UINT* schema = nullptr,
                                   DWORD* objectTag = nullptr);

    // The stored schema of the object being read; a second call gives 0xFFFFFFFF.
    UINT GetObjectSchema();
    void SetObjectSchema(UINT schema) { m_nObjectSchema = schema; }

    CString m_strFileName;
    // The object the archive's owner lends the objects being read or written (the framework's document
    // pointer); the archive itself never uses it. Null unless the owner sets it.
    const CObject* m_pDocument = nullptr;

private:
    enum class EntryKind : BYTE { null, runtimeClass, object, dropped };
    struct LoadEntry {
        EntryKind kind;
        const CRuntimeClass* runtimeClass;  // an object's: its class as created, never read from it
        CObject* object;
    };

    CArchive& PutUnsigned(ULONGLONG value, int bytes);
    ULONGLONG GetUnsigned(int bytes);
    template <typename T>
    CArchive& GetInto(T& value)
    {
        if constexpr (std::is_same_v<T, bool>) {
            value = GetUnsigned(1) != 0;
        } else if constexpr (std::is_floating_point_v<T>) {
            using Bits = std::conditional_t<sizeof(T) == 4, DWORD, ULONGLONG>;
            value = std::bit_cast<T>(static_cast<Bits>(GetUnsigned(sizeof(T))));
        } else {
            value = static_cast<T>(GetUnsigned(sizeof(T)));
        }
        return *this;
    }
    // All `count` bytes, or endOfFile.
    void ReadExact(void* buffer, UINT count);
    // Reads `count` UTF-16LE or code-page characters in pieces.
    std::u16string ReadChars(ULONGLONG count, bool wide);
    ULONGLONG ReadTextLength(bool& wide);
    void WriteTextLength(ULONGLONG length);

    CObject* ReadObjectFrom(const CRuntimeClass* expected, bool allowReference);
    void CheckCount() const;
    void RequireFile() const;
    void RequireLoading() const;
    void RequireStoring() const;
    [[noreturn]] void Throw(int cause) const;

    CFile* m_pFile;
    UINT m_nMode;
    UINT m_nObjectSchema = 0xFFFFFFFFu;
    std::vector<BYTE> m_buffer;
    // Loading: the unread bytes are [m_cur, m_end). Storing: [0, m_cur) waits to be written, m_end is 0.
    std::size_t m_cur = 0;
    std::size_t m_end = 0;

    DWORD m_nMapCount = 1;  // the next index; 0 is the null object
    std::unordered_map<const void*, DWORD> m_storeMap;
    std::vector<LoadEntry> m_loadArray;
    // Stored schema of each class read (a versionable class may differ from its own).
    std::unordered_map<const CRuntimeClass*, UINT> m_schemaMap;
};

// Pointer forms of WriteObject and ReadObject (any class); the typed reading operators come with
// DECLARE_SERIAL.
CArchive& operator<<(CArchive& ar, const CObject* object);
CArchive& operator>>(CArchive& ar, CObject*& object);
CArchive& operator>>(CArchive& ar, const CObject*& object);
