/*
 * Pins down the byte format of CArchive and its behaviour on damaged input. Store writes through a
 * real archive into memory, Builder spells out the same bytes by hand, and the two are compared;
 * FeedFile then plays bytes back in pieces of a chosen size to a loading archive. CauseOf turns an
 * archive exception into a number that a test can compare. The small classes in archivetest give
 * the object tests something to store, each with a different schema or ability.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classlib/Archive.h"
#include "classlib/MemFile.h"
#include "tests/support/CaseName.h"

#if defined(__SANITIZE_ADDRESS__)
// Exists just in builds with the address sanitizer; in others FeedFile::Allocated returns 0 and
// the memory limits hold trivially.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using Bytes = std::vector<BYTE>;

// Named, not anonymous: the reading operators IMPLEMENT_SERIAL defines must have external linkage.
namespace archivetest {

// --- Test-only serialisable classes -------------------------------------------------------------

class CArchTestRecord : public CObject {
    DECLARE_SERIAL(CArchTestRecord)
    LONG number = 0;
    CString text;
    // What two calls of GetObjectSchema in a row gave. The first should be the stored schema, the
    // second 0xFFFFFFFF, because asking uses the schema up.
    UINT schemaSeen = 0;
    UINT schemaSeenAgain = 0;

    void Serialize(CArchive& ar) override
    {
        if (ar.IsStoring()) {
            ar << number << text;
        } else {
            schemaSeen = ar.GetObjectSchema();
            schemaSeenAgain = ar.GetObjectSchema();
            ar >> number >> text;
        }
    }
};
// Writes schema 3 but accepts any stored one and leaves it to Serialize; a test feeds it schema 9.
IMPLEMENT_SERIAL(CArchTestRecord, CObject, VERSIONABLE_SCHEMA | 3)

class CArchTestDerived : public CArchTestRecord {
    DECLARE_SERIAL(CArchTestDerived)
};
// Inherits the data and Serialize of its parent, so in the archive the two differ by class name
// and schema alone.
IMPLEMENT_SERIAL(CArchTestDerived, CArchTestRecord, VERSIONABLE_SCHEMA | 1)

// Not versionable: only its own schema may be read.
class CArchTestFixed : public CObject {
    DECLARE_SERIAL(CArchTestFixed)
    DWORD value = 0;
    void Serialize(CArchive& ar) override
    {
        if (ar.IsStoring()) {
            ar << value;
        } else {
            ar >> value;
        }
    }
};
// Without VERSIONABLE_SCHEMA a stored schema other than 2 is refused as badSchema before Serialize
// runs.
IMPLEMENT_SERIAL(CArchTestFixed, CObject, 2)

// Owns two children read inside its own Serialize; asks for its schema only after them.
class CArchTestNode : public CObject {
    DECLARE_SERIAL(CArchTestNode)
    std::unique_ptr<CArchTestRecord> first;
    std::unique_ptr<CArchTestRecord> second;
    UINT schemaSeen = 0;

    void Serialize(CArchive& ar) override
    {
        if (ar.IsStoring()) {
            ar.WriteObject(first.get());
            ar.WriteObject(second.get());
        } else {
            // The first child is owned as soon as it is read, so an exception from the second read
            // frees it together with the node.
            first = ar.ReadOwnedObject<CArchTestRecord>();
            second = ar.ReadOwnedObject<CArchTestRecord>();
            // Reading each child brings in the child's schema, 3, so this gives the node's own 5
            // only if the archive puts the outer schema back after a nested read.
            schemaSeen = ar.GetObjectSchema();
        }
    }
};
IMPLEMENT_SERIAL(CArchTestNode, CObject, 5)

// Writes nothing of its own: many of them make large indexes cheaply.
class CArchTestEmpty : public CObject {
    DECLARE_SERIAL(CArchTestEmpty)
};
IMPLEMENT_SERIAL(CArchTestEmpty, CObject, 1)

class CArchTestDynamic : public CObject {
    // Has a runtime class but cannot be created by name, so the archive must refuse it both when
    // writing and when reading.
    DECLARE_DYNAMIC(CArchTestDynamic)
};
IMPLEMENT_DYNAMIC(CArchTestDynamic, CObject)

}  // namespace archivetest

namespace {

using namespace archivetest;

// --- Files and byte builders --------------------------------------------------------------------

// A read-only file over bytes that hands out at most `piece` bytes per Read (as a socket does),
// counts what it handed out, and notes the most memory the process held during its reads.
class FeedFile : public CFile {
public:
    // The default piece is the largest UINT and sets no limit in practice; 1 to 3 bytes make even
    // a single number arrive in parts.
    explicit FeedFile(Bytes data, UINT piece = 0xFFFFFFFFu) : m_data(std::move(data)), m_piece(piece)
    {
        // Taken after the data has moved in, so the test's own bytes do not count as growth.
        m_baseline = Allocated();
        m_peak = m_baseline;
    }
    UINT Read(void* buffer, UINT count) override
    {
        // Memory is sampled at reads alone. A buffer that the archive allocates for a claimed
        // length before asking for its bytes therefore shows up at the next read.
        m_peak = std::max(m_peak, Allocated());
        // The smallest of the three limits wins: with 10 bytes asked for, a piece of 3 and 2 bytes
        // left, 2 are handed out. At the end it is 0, which tells the archive that the file is
        // over.
        const std::size_t n = std::min<std::size_t>({count, m_piece, m_data.size() - m_pos});
        if (n > 0) std::memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        return static_cast<UINT>(n);
    }
    void Write(const void*, UINT) override { AfxThrowFileException(CFileException::accessDenied); }
    ULONGLONG Seek(LONGLONG offset, UINT from) override
    {
        // Any origin other than begin and current counts from the end. At position 12, an offset
        // of -8 from current gives 4, the kind of step back that returns unread bytes to the file.
        const LONGLONG base = from == begin ? 0 : from == current ? static_cast<LONGLONG>(m_pos) : static_cast<LONGLONG>(m_data.size());
        if (base + offset < 0) AfxThrowFileException(CFileException::badSeek);
        m_pos = static_cast<std::size_t>(base + offset);
        return m_pos;
    }
    ULONGLONG GetPosition() const override { return m_pos; }
    ULONGLONG GetLength() const override { return m_data.size(); }
    void Flush() override {}
    void Close() override {}
    void Abort() override {}

    std::size_t Consumed() const { return m_pos; }
    // Memory taken beyond what was held when the file was made; 0 where it cannot be measured.
    std::size_t PeakGrowth() const { return m_peak - m_baseline; }

private:
    static std::size_t Allocated()
    {
#if defined(__SANITIZE_ADDRESS__)
        return __sanitizer_get_current_allocated_bytes();
#else
        return 0;
#endif
    }

    Bytes m_data;
    UINT m_piece;
    std::size_t m_pos = 0;
    std::size_t m_baseline = 0;
    std::size_t m_peak = 0;
};

// Builds the expected bytes without using the archive. The wider numbers are put together from u8,
// low byte first, so u16(0x3456) gives 56 34 on any machine.
struct Builder {
    // The sole data member of an aggregate, so Builder{kOneRecord} starts from bytes already made
    // and appends to them.
    Bytes b;
    Builder& u8(BYTE v)
    {
        b.push_back(v);
        return *this;
    }
    Builder& u16(WORD v) { return u8(static_cast<BYTE>(v)).u8(static_cast<BYTE>(v >> 8)); }
    Builder& u32(DWORD v) { return u16(static_cast<WORD>(v)).u16(static_cast<WORD>(v >> 16)); }
    Builder& u64(ULONGLONG v) { return u32(static_cast<DWORD>(v)).u32(static_cast<DWORD>(v >> 32)); }
    Builder& ascii(std::string_view text)
    {
        b.insert(b.end(), text.begin(), text.end());
        return *this;
    }
    Builder& classRecord(WORD schema, std::string_view name)
    {
        // The tag 0xFFFF announces a new class; schema, name length and the name without a
        // terminator follow. A name of 14 characters takes 2 + 4 + 14 = 20 bytes.
        return u16(0xFFFF).u16(schema).u16(static_cast<WORD>(name.size())).ascii(name);
    }
    // A CArchTestRecord's data: its number and a short wide text.
    Builder& recordData(LONG number, std::string_view text)
    {
        // FF FE FF marks a wide text and one byte gives its length, so the text must stay below
        // 255 units. Number 7 with "ab" takes 4 + 3 + 1 + 4 = 12 bytes.
        u32(static_cast<DWORD>(number)).u8(0xFF).u16(0xFFFE).u8(static_cast<BYTE>(text.size()));
        for (char c : text) u16(static_cast<WORD>(c));
        return *this;
    }
    operator Bytes() const { return b; }
};

Bytes FileBytes(CMemFile& file)
{
    Bytes bytes(static_cast<std::size_t>(file.GetLength()));
    file.SeekToBegin();
    file.Read(bytes.data(), static_cast<UINT>(bytes.size()));
    return bytes;
}

Bytes Store(const std::function<void(CArchive&)>& write, int bufferSize = CArchive::kDefaultBufferSize)
{
    CMemFile file;
    CArchive ar(&file, CArchive::store, bufferSize);
    write(ar);
    // Bytes may still wait in the archive's buffer; Close moves them to the file before it is read
    // back.
    ar.Close();
    return FileBytes(file);
}

// Returns -1 when the action ends without an exception. Exceptions of other types pass through and
// fail the test, so they cannot be mistaken for a cause.
int CauseOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const CArchiveException& e) {
        return e.m_cause;
    }
    return -1;
}

CString Repeat(std::size_t length)
{
    std::u16string text(length, u'x');
    // The letters run from a to z and start over, so a piece lost, doubled or swapped at a
    // buffer's edge changes the text, which a row of equal characters would hide.
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(u'a' + i % 26);
    return CString(std::move(text));
}

// --- Numbers and texts --------------------------------------------------------------------------

TEST(Archive, NumbersAreLittleEndianInTheirOwnWidth)
{
    // One value of each width and kind, 36 bytes together. The negative ones show two's
    // complement: LONG -2 is FFFFFFFE and short -3 is FFFD; bool takes one byte.
    const Bytes bytes = Store([](CArchive& ar) {
        ar << BYTE{0x12} << WORD{0x3456} << LONG{-2} << DWORD{0x89ABCDEF} << LONGLONG{0x0102030405060708} << true
           << u'\u20AC' << 1.5 << 2.0f << short{-3};
    });
    const Bytes expected = Builder{}
                               .u8(0x12)
                               .u16(0x3456)
                               .u32(0xFFFFFFFE)
                               .u32(0x89ABCDEF)
                               .u64(0x0102030405060708)
                               .u8(1)
                               .u16(0x20AC)
                               .u64(0x3FF8000000000000)
                               .u32(0x40000000)
                               .u16(0xFFFD);
    EXPECT_EQ(bytes, expected);

    // At three bytes per read, each eight-byte number spans several file reads and has to be
    // joined from them.
    FeedFile file(bytes, 3);
    CArchive ar(&file, CArchive::load, 5);
    BYTE b = 0;
    WORD w = 0;
    LONG l = 0;
    DWORD d = 0;
    LONGLONG q = 0;
    bool flag = false;
    char16_t ch = 0;
    double dbl = 0;
    float flt = 0;
    short s = 0;
    ar >> b >> w >> l >> d >> q >> flag >> ch >> dbl >> flt >> s;
    EXPECT_EQ(b, 0x12);
    EXPECT_EQ(w, 0x3456);
    EXPECT_EQ(l, -2);
    EXPECT_EQ(d, 0x89ABCDEFu);
    EXPECT_EQ(q, 0x0102030405060708);
    EXPECT_TRUE(flag);
    EXPECT_EQ(ch, u'\u20AC');
    EXPECT_EQ(dbl, 1.5);
    EXPECT_EQ(flt, 2.0f);
    EXPECT_EQ(s, -3);
    // The ten values use up the bytes exactly, so one more byte must fail rather than give zero.
    EXPECT_EQ(CauseOf([&] { ar >> b; }), CArchiveException::endOfFile);
}

struct TextLengthCase {
    const char* what;
    std::size_t length;
    Bytes prefix;
    // Without it GoogleTest would print a case as a dump of its raw bytes.
    friend void PrintTo(const TextLengthCase& c, std::ostream* os) { *os << c.what; }
};

class TextLength : public ::testing::TestWithParam<TextLengthCase> {};

TEST_P(TextLength, PrefixFormAndRoundTrip)
{
    const TextLengthCase& c = GetParam();
    const CString text = Repeat(c.length);
    const Bytes bytes = Store([&](CArchive& ar) { ar << text; });
    // Two bytes per unit follow the prefix, with no terminator.
    ASSERT_EQ(bytes.size(), c.prefix.size() + 2 * c.length);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.prefix.size())), c.prefix);
    if (c.length > 0) {
        EXPECT_EQ(bytes[c.prefix.size()], 'a');
        EXPECT_EQ(bytes[c.prefix.size() + 1], 0);
    }

    FeedFile file(bytes, 1000);
    CArchive ar(&file, CArchive::load, 64);
    // Starts with a text, so the empty case shows that reading replaces the old content.
    CString back(u"old");
    ar >> back;
    EXPECT_EQ(back, text);
    EXPECT_EQ(file.Consumed(), bytes.size());
}

// The lengths sit on both sides of each change of form. Up to 254 fits one byte; 255 is the escape
// to 16 bits. There 0xFFFE is already the wide mark and 0xFFFF the escape to 32 bits, so 65533 is
// the last length in that form and 65534 takes four bytes more. 70000 is 0x00011170, stored as 70
// 11 01 00.
INSTANTIATE_TEST_SUITE_P(
    Archive, TextLength,
    ::testing::Values(TextLengthCase{"empty", 0, {0xFF, 0xFE, 0xFF, 0x00}},
                      TextLengthCase{"254 one byte", 254, {0xFF, 0xFE, 0xFF, 0xFE}},
                      TextLengthCase{"255 sixteen bits", 255, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}},
                      TextLengthCase{"300", 300, {0xFF, 0xFE, 0xFF, 0xFF, 0x2C, 0x01}},
                      TextLengthCase{"65533 last sixteen bits", 65533, {0xFF, 0xFE, 0xFF, 0xFF, 0xFD, 0xFF}},
                      TextLengthCase{"65534 thirty-two bits", 65534, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
                      TextLengthCase{"65535", 65535, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
                      TextLengthCase{"70000 over several pieces", 70000, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}}),
    testsupport::CaseName{});

struct TextReadCase {
    const char* what;
    Bytes bytes;
    std::u16string expected;
    friend void PrintTo(const TextReadCase& c, std::ostream* os) { *os << c.what; }
};

class TextRead : public ::testing::TestWithParam<TextReadCase> {};

TEST_P(TextRead, ReadsOtherWritersForms)
{
    FeedFile file(GetParam().bytes);
    CArchive ar(&file, CArchive::load);
    CString text;
    ar >> text;
    EXPECT_EQ(text.Str(), GetParam().expected);
    // Nothing may be left behind, or the next value in an archive would be read from the wrong
    // place.
    EXPECT_EQ(file.Consumed(), GetParam().bytes.size());
}

// Lengths are accepted in a wider form than they need, such as 2 in 64 bits after the escapes FF,
// FFFF and FFFFFFFF. A wide length counts 16-bit units, not characters: the surrogate pair has
// length 2 and reads as the one character U+1F600.
INSTANTIATE_TEST_SUITE_P(
    Archive, TextRead,
    ::testing::Values(
        // Single bytes in the local code page (1252): E9 is e-acute, 80 the euro sign.
        TextReadCase{"narrow one byte length", Builder{}.u8(4).ascii("a\xE9" "b\x80"), u"a\u00E9b\u20AC"},
        TextReadCase{"narrow sixteen bit length", Builder{}.u8(0xFF).u16(3).ascii("xyz"), u"xyz"},
        TextReadCase{"narrow thirty-two bit length", Builder{}.u8(0xFF).u16(0xFFFF).u32(2).ascii("ok"), u"ok"},
        TextReadCase{"empty narrow", Builder{}.u8(0), u""},
        TextReadCase{"wide sixty-four bit length",
                     Builder{}.u8(0xFF).u16(0xFFFE).u8(0xFF).u16(0xFFFF).u32(0xFFFFFFFF).u64(2).u16('h').u16('i'), u"hi"},
        TextReadCase{"wide surrogate pair kept", Builder{}.u8(0xFF).u16(0xFFFE).u8(2).u16(0xD83D).u16(0xDE00), u"\U0001F600"}),
    testsupport::CaseName{});

struct HugeTextCase {
    const char* what;
    Bytes prefix;
    int cause;
    friend void PrintTo(const HugeTextCase& c, std::ostream* os) { *os << c.what; }
};

class HugeText : public ::testing::TestWithParam<HugeTextCase> {};

// A peer's claimed length buys nothing: the text grows only with bytes that really come, and a length
// no text can have is refused before anything else is read.
TEST_P(HugeText, BogusLengthCostsOnlyTheBytesThatCame)
{
    const HugeTextCase& c = GetParam();
    Bytes bytes = c.prefix;
    // 100000 bytes follow the prefix, far fewer than any length claimed in the cases.
    bytes.insert(bytes.end(), 100000, 'z');
    FeedFile file(bytes, 4096);
    CArchive ar(&file, CArchive::load);
    CString text;
    EXPECT_EQ(CauseOf([&] { ar >> text; }), c.cause);
    // A possible length is followed until the bytes run out, so all of them are consumed. A
    // refused one may cost no more than the single read of 4096 bytes that also brought the
    // prefix.
    if (c.cause == CArchiveException::endOfFile) {
        EXPECT_EQ(file.Consumed(), bytes.size());
    } else {
        EXPECT_LE(file.Consumed(), 4096u);
    }
    // 4 MiB leaves room for buffers and a growing text, but not for memory reserved by the claimed
    // length.
    EXPECT_LT(file.PeakGrowth(), std::size_t{4} << 20);
}

// 0x7FFFFFFF units still count as a possible length and fail for want of bytes. 0x80000000, one
// more, is refused as genericException, as is 0xFFFFFFFE in the 32-bit form.
INSTANTIATE_TEST_SUITE_P(
    Archive, HugeText,
    ::testing::Values(HugeTextCase{"wide 4 GiB", Builder{}.u8(0xFF).u16(0xFFFE).u8(0xFF).u16(0xFFFF).u32(0x7FFFFFFF), CArchiveException::endOfFile},
                      HugeTextCase{"narrow 2 GiB", Builder{}.u8(0xFF).u16(0xFFFF).u32(0x7FFFFFFF), CArchiveException::endOfFile},
                      HugeTextCase{"wide in the 64 bit form", Builder{}.u8(0xFF).u16(0xFFFE).u8(0xFF).u16(0xFFFF).u32(0xFFFFFFFF).u64(0x7FFFFFFF),
                                   CArchiveException::endOfFile},
                      HugeTextCase{"wide beyond a string", Builder{}.u8(0xFF).u16(0xFFFE).u8(0xFF).u16(0xFFFF).u32(0xFFFFFFFE),
                                   CArchiveException::genericException},
                      HugeTextCase{"narrow beyond a string in the 64 bit form", Builder{}.u8(0xFF).u16(0xFFFF).u32(0xFFFFFFFF).u64(0x80000000),
                                   CArchiveException::genericException}),
    testsupport::CaseName{});

// --- Objects ------------------------------------------------------------------------------------

std::unique_ptr<CArchTestRecord> MakeRecord(LONG number, const char16_t* text)
{
    auto record = std::make_unique<CArchTestRecord>();
    record->number = number;
    record->text = text;
    return record;
}

TEST(Archive, ObjectsWriteClassRecordsIndexesAndReferences)
{
    const auto first = MakeRecord(7, u"ab");
    const auto second = MakeRecord(8, u"c");
    CArchTestDerived derived;
    derived.number = 9;
    const Bytes bytes = Store([&](CArchive& ar) {
        // Classes and objects share one numbering, in order of first appearance. The second record
        // reuses its class through tag 0x8001, the class bit plus index 1; writing the first
        // record again gives just its index, 0x0002, and null gives 0x0000.
        ar << first.get() << second.get() << first.get();
        ar.WriteObject(nullptr);
        ar << second.get() << &derived;
    });
    // Index 1 is the class, 2 and 3 the records; the derived class takes 4 and its object 5.
    const Bytes expected = Builder{}
                               .classRecord(3, "CArchTestRecord")
                               .recordData(7, "ab")
                               .u16(0x8001)
                               .recordData(8, "c")
                               .u16(0x0002)
                               .u16(0x0000)
                               .u16(0x0003)
                               .classRecord(1, "CArchTestDerived")
                               .recordData(9, "");
    EXPECT_EQ(bytes, expected);

    // Seven bytes per read and a buffer size of 16 split class names and records between reads.
    FeedFile file(bytes, 7);
    CArchive ar(&file, CArchive::load, 16);
    std::unique_ptr<CArchTestRecord> a(static_cast<CArchTestRecord*>(ar.ReadObject(RUNTIME_CLASS(CArchTestRecord))));
    CArchTestRecord* b = nullptr;
    ar >> b;
    // ReadObject and the operator hand out plain pointers. A new object needs exactly one owner;
    // aAgain and bAgain below point to objects already owned and must not be wrapped again.
    std::unique_ptr<CArchTestRecord> ownB(b);
    CObject* aAgain = nullptr;
    ar >> aAgain;
    EXPECT_EQ(ar.ReadObject(nullptr), nullptr);
    CArchTestRecord* bAgain = nullptr;
    ar >> bAgain;
    // Asking for the base class accepts an object of a derived one; the checks below confirm that
    // its real class and schema 1 were kept.
    std::unique_ptr<CArchTestRecord> d = ar.ReadOwnedObject<CArchTestRecord>();

    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->number, 7);
    EXPECT_EQ(a->text, u"ab");
    EXPECT_EQ(a->schemaSeen, 3u);
    EXPECT_EQ(a->schemaSeenAgain, 0xFFFFFFFFu);
    EXPECT_EQ(b->number, 8);
    EXPECT_EQ(b->text, u"c");
    EXPECT_EQ(aAgain, a.get());
    EXPECT_EQ(bAgain, b);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetRuntimeClass(), RUNTIME_CLASS(CArchTestDerived));
    EXPECT_EQ(d->number, 9);
    EXPECT_EQ(d->schemaSeen, 1u);
}

TEST(Archive, IndexesFrom0x7FFFUseTheBigTag)
{
    // The class takes index 1, object k index k + 2; the last empty object has index 0x8000.
    std::vector<CArchTestEmpty> objects(0x7FFF);
    CArchTestDerived late1;
    CArchTestDerived late2;
    const Bytes bytes = Store([&](CArchive& ar) {
        for (const CArchTestEmpty& object : objects) ar << &object;
        // Object 0x7FFC has index 0x7FFE, the last that fits a plain tag. Object 0x7FFD has
        // 0x7FFF, which is itself the mark for a 32-bit tag, so it is written as 0x7FFF and then
        // the index. The derived class gets index 0x8001, and its second use is 0x80008001, with
        // the class bit now at the top of 32 bits.
        ar << &objects[0x7FFC] << &objects[0x7FFD] << &late1 << &late2;
    });
    // The first object takes 2 bytes of tag, 4 of schema and name length and 14 of name; each of
    // the other 0x7FFE objects is one class tag of 2 bytes. Together that is 20 + 65532 = 65552.
    const std::size_t head = 2 + 4 + 14 + 2 * (0x7FFF - 1);
    const Bytes tail = Builder{}
                           .u16(0x7FFE)
                           .u16(0x7FFF)
                           .u32(0x00007FFF)
                           .classRecord(1, "CArchTestDerived")
                           .recordData(0, "")
                           .u16(0x7FFF)
                           .u32(0x80008001)
                           .recordData(0, "");
    ASSERT_EQ(bytes.size(), head + tail.size());
    EXPECT_EQ(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(head), bytes.end()), tail);

    FeedFile file(bytes);
    CArchive ar(&file, CArchive::load);
    std::vector<std::unique_ptr<CArchTestEmpty>> read;
    for (std::size_t i = 0; i < objects.size(); ++i) read.push_back(ar.ReadOwnedObject<CArchTestEmpty>());
    // These references resolve correctly only if the reader numbers classes and objects exactly as
    // the writer did.
    EXPECT_EQ(ar.ReadObject(nullptr), read[0x7FFC].get());
    EXPECT_EQ(ar.ReadObject(nullptr), read[0x7FFD].get());
    const auto l1 = ar.ReadOwnedObject<CArchTestDerived>();
    const auto l2 = ar.ReadOwnedObject<CArchTestDerived>();
    EXPECT_NE(l1, nullptr);
    EXPECT_NE(l2, nullptr);
    EXPECT_NE(l1, l2);
}

TEST(Archive, VersionableClassHandsAnyStoredSchemaToSerialize)
{
    // Schema 9 is stored where the class itself has 3. The second record comes by tag 0x8001 and
    // carries no schema, so the archive has to remember the 9 along with the class.
    const Bytes bytes = Builder{}.classRecord(9, "CArchTestRecord").recordData(1, "v").u16(0x8001).recordData(2, "w");
    FeedFile file(bytes);
    CArchive ar(&file, CArchive::load);
    const auto one = ar.ReadOwnedObject<CArchTestRecord>();
    const auto two = ar.ReadOwnedObject<CArchTestRecord>();
    EXPECT_EQ(one->schemaSeen, 9u);
    EXPECT_EQ(two->schemaSeen, 9u);
    EXPECT_EQ(two->text, u"w");
}

TEST(Archive, NestedReadsRestoreTheOuterObjectsSchema)
{
    CArchTestNode node;
    node.first = MakeRecord(1, u"f");
    node.second = MakeRecord(2, u"s");
    const Bytes bytes = Store([&](CArchive& ar) { ar << &node; });
    FeedFile file(bytes);
    CArchive ar(&file, CArchive::load);
    const auto back = ar.ReadOwnedObject<CArchTestNode>();
    EXPECT_EQ(back->schemaSeen, 5u);
    EXPECT_EQ(back->first->text, u"f");
    EXPECT_EQ(back->second->number, 2);
    // The child saw its own schema although it was read in the middle of the node, whose schema is
    // 5.
    EXPECT_EQ(back->first->schemaSeen, 3u);
}

TEST(Archive, OwnedReadRefusesReferencesButTakesNull)
{
    const auto record = MakeRecord(1, u"x");
    const Bytes bytes = Store([&](CArchive& ar) {
        ar.WriteObject(nullptr);
        ar << record.get() << record.get();
    });
    FeedFile file(bytes);
    CArchive ar(&file, CArchive::load);
    EXPECT_EQ(ar.ReadOwnedObject<CArchTestRecord>(), nullptr);
    const auto first = ar.ReadOwnedObject<CArchTestRecord>();
    ASSERT_NE(first, nullptr);
    // The third item is a reference to the record that first already owns. A second unique_ptr to
    // it would delete it twice, so the read throws instead.
    EXPECT_EQ(CauseOf([&] { ar.ReadOwnedObject<CArchTestRecord>(); }), CArchiveException::badIndex);
}

TEST(Archive, ClassTagsOnTheirOwn)
{
    const Bytes bytes = Store([](CArchive& ar) {
        ar.WriteClass(RUNTIME_CLASS(CArchTestFixed));
        // The same class again becomes a tag to index 1, just as it does when objects are written.
        ar.WriteClass(RUNTIME_CLASS(CArchTestFixed));
        ar.WriteObject(nullptr);
    });
    EXPECT_EQ(bytes, Bytes(Builder{}.classRecord(2, "CArchTestFixed").u16(0x8001).u16(0)));

    FeedFile file(bytes);
    CArchive ar(&file, CArchive::load);
    EXPECT_EQ(ar.ReadClass(RUNTIME_CLASS(CObject)), RUNTIME_CLASS(CArchTestFixed));
    // Without an output argument the schema waits in the archive for GetObjectSchema; with one, as
    // below, it is returned there.
    EXPECT_EQ(ar.GetObjectSchema(), 2u);
    UINT schema = 0;
    EXPECT_EQ(ar.ReadClass(nullptr, &schema), RUNTIME_CLASS(CArchTestFixed));
    EXPECT_EQ(schema, 2u);
    // What comes next is the null object's tag, 0, which names no class.
    EXPECT_EQ(CauseOf([&] { ar.ReadClass(); }), CArchiveException::badIndex);
}

TEST(Archive, ClassesThatCannotBeSerialisedAreNotWritten)
{
    CArchTestDynamic dynamic;
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    // Refused while writing: the registry does not find this class by name, so no reader could
    // create the object again.
    EXPECT_EQ(CauseOf([&] { ar.WriteObject(&dynamic); }), CArchiveException::badClass);
    EXPECT_EQ(CauseOf([&] { ar.WriteClass(RUNTIME_CLASS(CObject)); }), CArchiveException::badClass);
    EXPECT_TRUE(dynamic.IsKindOf(RUNTIME_CLASS(CObject)));
    EXPECT_FALSE(dynamic.IsSerializable());
}

// --- Bad input ----------------------------------------------------------------------------------

struct BadInputCase {
    const char* what;
    Bytes bytes;
    // Objects read (any class) before the one that must fail.
    int goodObjects;
    // Null accepts any class; otherwise the object must be of this class or derived from it.
    const CRuntimeClass* expected;
    int cause;
    friend void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.what; }
};

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, IsRefusedWithTheCause)
{
    const BadInputCase& c = GetParam();
    FeedFile file(c.bytes);
    CArchive ar(&file, CArchive::load);
    std::vector<std::unique_ptr<CObject>> owned;
    // The good objects fill the archive's map, so that the failing tag meets indexes in use;
    // owning them here frees them at the end.
    for (int i = 0; i < c.goodObjects; ++i) owned.emplace_back(ar.ReadObject(nullptr));
    // The temporary unique_ptr frees the object if a read that should fail succeeds after all.
    EXPECT_EQ(CauseOf([&] { std::unique_ptr<CObject>(ar.ReadObject(c.expected)); }), c.cause);
}

// After this record is read, index 1 is the class and 2 the object; higher ones are free. The
// index cases below build on that.
const Bytes kOneRecord = Builder{}.classRecord(3, "CArchTestRecord").recordData(1, "r");

// Some causes also show the order of the checks. The name length 0xFFFF has no bytes behind it:
// badClass proves that the length is judged first, since reading the name would end in endOfFile.
// Among the indexes, 0x8002 asks for a class where object 2 stands, 0x0001 for an object where the
// class stands, and 0x8005 and 0x0007 lie past the end. The fixed class is stored with schema 1
// but has 2.
INSTANTIATE_TEST_SUITE_P(
    Archive, BadInput,
    ::testing::Values(
        BadInputCase{"unknown class", Builder{}.classRecord(1, "CNoSuchClass").u32(0), 0, nullptr, CArchiveException::badClass},
        BadInputCase{"class name in other case", Builder{}.classRecord(3, "CArchTestrecord").recordData(1, ""), 0, nullptr,
                     CArchiveException::badClass},
        BadInputCase{"class that is not serialisable", Builder{}.classRecord(0xFFFF, "CArchTestDynamic"), 0, nullptr,
                     CArchiveException::badClass},
        BadInputCase{"name of 65 characters", Builder{}.classRecord(1, std::string(65, 'C')), 0, nullptr, CArchiveException::badClass},
        BadInputCase{"name length refused before its bytes", Builder{}.u16(0xFFFF).u16(1).u16(0xFFFF), 0, nullptr,
                     CArchiveException::badClass},
        BadInputCase{"empty name", Builder{}.classRecord(1, ""), 0, nullptr, CArchiveException::badClass},
        BadInputCase{"control character in name", Builder{}.classRecord(3, "CArch\x01TestRecord"), 0, nullptr, CArchiveException::badClass},
        BadInputCase{"high byte in name", Builder{}.classRecord(3, "CArch\xC3TestRecord"), 0, nullptr, CArchiveException::badClass},
        BadInputCase{"wrong expected class", kOneRecord, 0, RUNTIME_CLASS(CArchTestFixed), CArchiveException::badClass},
        BadInputCase{"base class where a derived one is expected", kOneRecord, 0, RUNTIME_CLASS(CArchTestDerived),
                     CArchiveException::badClass},
        BadInputCase{"reference to an object of the wrong class", Builder{kOneRecord}.u16(0x0002), 1, RUNTIME_CLASS(CArchTestFixed),
                     CArchiveException::badClass},
        BadInputCase{"class index 0", Builder{}.u16(0x8000), 0, nullptr, CArchiveException::badIndex},
        BadInputCase{"class index beyond the map", Builder{kOneRecord}.u16(0x8005), 1, nullptr, CArchiveException::badIndex},
        BadInputCase{"class index naming an object", Builder{kOneRecord}.u16(0x8002), 1, nullptr, CArchiveException::badIndex},
        BadInputCase{"object index beyond the map", Builder{kOneRecord}.u16(0x0007), 1, nullptr, CArchiveException::badIndex},
        BadInputCase{"object index naming a class", Builder{kOneRecord}.u16(0x0001), 1, nullptr, CArchiveException::badIndex},
        BadInputCase{"big class index beyond the map", Builder{kOneRecord}.u16(0x7FFF).u32(0x80000009), 1, nullptr,
                     CArchiveException::badIndex},
        BadInputCase{"big object index beyond the map", Builder{}.u16(0x7FFF).u32(0x00123456), 0, nullptr, CArchiveException::badIndex},
        BadInputCase{"schema of a fixed class differs", Builder{}.classRecord(1, "CArchTestFixed").u32(0), 0, nullptr,
                     CArchiveException::badSchema}),
    testsupport::CaseName{});

// A failure inside an object's Serialize deletes it with what it already read (the leak checker
// watches), and a later reference to it is refused instead of handing out a deleted object.
TEST(Archive, FailedObjectIsDeletedAndNeverReferencedAgain)
{
    const Bytes bytes = Builder{}
                            .classRecord(5, "CArchTestNode")  // class 1, node 2
                            .classRecord(3, "CArchTestRecord")  // class 3, first child 4
                            .recordData(1, "kept until the failure")
                            .classRecord(2, "CArchTestFixed")  // class 5: not a record
                            .u16(0x0002)
                            .u16(0x0004);
    FeedFile file(bytes);
    CArchive ar(&file, CArchive::load);
    // The node and its first child read well; the second child's class record names CArchTestFixed
    // where a record is expected, and the exception leaves through the node's Serialize.
    EXPECT_EQ(CauseOf([&] { ar.ReadOwnedObject<CArchTestNode>(); }), CArchiveException::badClass);
    // The archive goes on right behind the failed class record. Tag 0x0002 names the node and
    // 0x0004 its first child, which was complete but was deleted with the node that owned it.
    EXPECT_EQ(CauseOf([&] { std::unique_ptr<CObject>(ar.ReadObject(nullptr)); }), CArchiveException::badIndex);
    EXPECT_EQ(CauseOf([&] { std::unique_ptr<CObject>(ar.ReadObject(nullptr)); }), CArchiveException::badIndex);
}

struct TruncationCase {
    const char* what;
    UINT piece;
    int bufferSize;
    friend void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.what; }
};

class Truncation : public ::testing::TestWithParam<TruncationCase> {};

// Every proper prefix of a valid archive ends in endOfFile, whatever was being read at the cut.
TEST_P(Truncation, EveryCutEndsInEndOfFile)
{
    CArchTestNode node;
    node.first = MakeRecord(-5, u"first child");
    node.second = MakeRecord(6, u"second");
    const auto extra = MakeRecord(300, u"x");
    extra->text = Repeat(300);
    // Mixes what can be cut: numbers, a short text, an object with nested ones, a text whose
    // length needs 16 bits, references and null.
    const Bytes bytes = Store([&](CArchive& ar) {
        ar << DWORD{42} << CString(u"head") << &node << extra.get() << extra.get();
        ar.WriteObject(nullptr);
        ar << 2.5 << node.first.get();
    });
    const auto readAll = [](CArchive& ar) {
        DWORD number = 0;
        CString head;
        ar >> number >> head;
        const auto readNode = ar.ReadOwnedObject<CArchTestNode>();
        const auto readExtra = ar.ReadOwnedObject<CArchTestRecord>();
        EXPECT_EQ(ar.ReadObject(RUNTIME_CLASS(CArchTestRecord)), readExtra.get());
        EXPECT_EQ(ar.ReadObject(nullptr), nullptr);
        double d = 0;
        // On cut data any read in here may throw; the objects read so far are held by unique_ptr
        // and freed on the way out.
        ar >> d;
        // Written within the node, so it is the node's first child again.
        EXPECT_EQ(ar.ReadObject(nullptr), readNode->first.get());
        return number == 42 && head == u"head" && readExtra->text.GetLength() == 300 && d == 2.5;
    };

    {
        FeedFile file(bytes, GetParam().piece);
        CArchive ar(&file, CArchive::load, GetParam().bufferSize);
        // The whole archive has to read well first; otherwise the cuts below could fail for a
        // reason other than the missing bytes.
        EXPECT_TRUE(readAll(ar));
    }
    // Starts with an empty file and ends one byte short of the whole. Each cut gets a new file and
    // archive, so nothing carries over from a failed read.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        FeedFile file(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)), GetParam().piece);
        CArchive ar(&file, CArchive::load, GetParam().bufferSize);
        ASSERT_EQ(CauseOf([&] { readAll(ar); }), CArchiveException::endOfFile) << "cut at " << cut;
    }
}

// The second case hands out 3 bytes at a time with a buffer size of 7, so that cuts also fall
// while a value is being joined from several reads.
INSTANTIATE_TEST_SUITE_P(Archive, Truncation,
                         ::testing::Values(TruncationCase{"whole file reads", 0xFFFFFFFFu, CArchive::kDefaultBufferSize},
                                           TruncationCase{"socket pieces and a small buffer", 3, 7}),
                         testsupport::CaseName{});

// --- Modes, buffering and the class registry ---------------------------------------------------

TEST(Archive, WrongDirectionThrows)
{
    CMemFile file;
    CArchive storing(&file, CArchive::store);
    int value = 0;
    EXPECT_EQ(CauseOf([&] { storing >> value; }), CArchiveException::writeOnly);
    EXPECT_EQ(CauseOf([&] { storing.ReadObject(nullptr); }), CArchiveException::writeOnly);

    // Four bytes would be enough for an int, so the failure after Close comes from the closed
    // archive and not from missing data.
    FeedFile input(Bytes{1, 2, 3, 4});
    CArchive loading(&input, CArchive::load);
    EXPECT_EQ(CauseOf([&] { loading << 1; }), CArchiveException::readOnly);
    EXPECT_EQ(CauseOf([&] { loading.WriteObject(nullptr); }), CArchiveException::readOnly);
    loading.Close();
    EXPECT_EQ(loading.GetFile(), nullptr);
    EXPECT_EQ(CauseOf([&] { loading >> value; }), CArchiveException::genericException);
}

TEST(Archive, StoredBytesReachTheFileOnFlushCloseOrDestruction)
{
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store, 16);
        ar << DWORD{1} << DWORD{2};
        // The 8 bytes fit the buffer of 16 and wait there until Flush.
        EXPECT_EQ(file.GetLength(), 0u);
        EXPECT_FALSE(ar.IsBufferEmpty());
        ar.Flush();
        EXPECT_EQ(file.GetLength(), 8u);
        const Bytes big(40, 0xAB);  // larger than the buffer: goes through after what waits
        ar << DWORD{3};
        ar.Write(big.data(), static_cast<UINT>(big.size()));
        // 8 bytes flushed before, 4 that waited and the block of 40 make 52. The waiting ones go
        // first, or the order in the file would be wrong.
        EXPECT_EQ(file.GetLength(), 52u);
        ar << BYTE{9};
    }
    // The last byte was still in the buffer and was written by the destructor.
    EXPECT_EQ(file.GetLength(), 53u);
    {
        CArchive ar(&file, CArchive::store | CArchive::bNoFlushOnDelete);
        // With bNoFlushOnDelete the destructor drops these four bytes, so the length stays 53.
        ar << DWORD{4};
    }
    EXPECT_EQ(file.GetLength(), 53u);
    {
        CArchive ar(&file, CArchive::store);
        ar << DWORD{5};
        // Abort gives up what is buffered, and the destructor after it writes nothing either.
        ar.Abort();
    }
    EXPECT_EQ(file.GetLength(), 53u);
    const Bytes bytes = FileBytes(file);
    // The offsets follow from the order of writing: 8 is the third DWORD, 12 the first byte of the
    // large block and 52 the single byte at the end.
    EXPECT_EQ(bytes[8], 3);
    EXPECT_EQ(bytes[12], 0xAB);
    EXPECT_EQ(bytes[52], 9);
}

TEST(Archive, LoadingFlushGivesTheUnreadBytesBackToTheFile)
{
    FeedFile file(Bytes(Builder{}.u32(11).u32(22).u32(33)));
    {
        CArchive ar(&file, CArchive::load);
        DWORD first = 0;
        ar >> first;
        EXPECT_EQ(first, 11u);
        // The archive read ahead beyond the four bytes it needed, so the file's position is past
        // the first number.
        EXPECT_FALSE(ar.IsBufferEmpty());
        ar.Flush();
        // Flush moved the file back by the bytes not yet used, leaving it behind the first number.
        // The archive stays usable and reads the second from there.
        EXPECT_EQ(file.GetPosition(), 4u);
        EXPECT_TRUE(ar.IsBufferEmpty());
        ar >> first;
        EXPECT_EQ(first, 22u);
    }
    EXPECT_EQ(file.GetPosition(), 8u);  // closing on destruction gives them back too
    // Another archive on the same file goes on where the first one logically stopped, not where
    // its buffer had read to.
    CArchive next(&file, CArchive::load);
    DWORD third = 0;
    next >> third;
    EXPECT_EQ(third, 33u);
}

TEST(Archive, RawReadReturnsWhatThereIs)
{
    FeedFile file(Bytes{1, 2, 3, 4, 5}, 2);
    CArchive ar(&file, CArchive::load, 3);
    BYTE out[8] = {};
    // Unlike the operators, Read does not throw when bytes run short: asked for 8, it collects the
    // 5 there are from reads of at most 2, and at the end returns 0.
    EXPECT_EQ(ar.Read(out, 8), 5u);
    EXPECT_EQ(out[4], 5);
    EXPECT_EQ(ar.Read(out, 1), 0u);
}

TEST(ClassRegistry, FindsSerialisableClassesByExactName)
{
    EXPECT_EQ(CRuntimeClass::FromName("CArchTestRecord"), RUNTIME_CLASS(CArchTestRecord));
    EXPECT_EQ(CRuntimeClass::FromName("carchtestrecord"), nullptr);
    // Only classes that can be created from an archive are found by name; a merely dynamic one is
    // not.
    EXPECT_EQ(CRuntimeClass::FromName("CArchTestDynamic"), nullptr);
    EXPECT_EQ(CRuntimeClass::FromName(static_cast<LPCSTR>(nullptr)), nullptr);
    EXPECT_TRUE(RUNTIME_CLASS(CArchTestDerived)->IsDerivedFrom(RUNTIME_CLASS(CArchTestRecord)));
    EXPECT_FALSE(RUNTIME_CLASS(CArchTestRecord)->IsDerivedFrom(RUNTIME_CLASS(CArchTestDerived)));
    // The runtime class keeps the versionable bit in its schema, while the archive stores the bare
    // 3, as the class records above show.
    EXPECT_EQ(RUNTIME_CLASS(CArchTestRecord)->m_wSchema, VERSIONABLE_SCHEMA | 3);

    static const CRuntimeClass impostor = {"CArchTestRecord", 1, 1, nullptr, nullptr};
    static const CRuntimeClass visitor = {"CArchTestVisitor", 1, 1, nullptr, nullptr};
    {
        // Registers both classes until the end of the block. The impostor uses a name already
        // taken, and the lookup must go on giving the class registered first.
        const CClassInit first(&impostor);
        const CClassInit second(&visitor);
        EXPECT_EQ(CRuntimeClass::FromName("CArchTestRecord"), RUNTIME_CLASS(CArchTestRecord));
        EXPECT_EQ(CRuntimeClass::FromName("CArchTestVisitor"), &visitor);
    }
    // Leaving the block takes both out of the registry again; removing the impostor must not
    // remove the real class of the same name.
    EXPECT_EQ(CRuntimeClass::FromName("CArchTestVisitor"), nullptr);
    EXPECT_EQ(CRuntimeClass::FromName("CArchTestRecord"), RUNTIME_CLASS(CArchTestRecord));
}

}  // namespace
