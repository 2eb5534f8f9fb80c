// The printer-ID list of commands 2 and 14: which printers appear, in which order, the default
// printer in the list header, both entry forms byte by byte, and the entries that cannot be sent.
#include <gtest/gtest.h>

#include "classlib/Archive.h"
#include "classlib/MemFile.h"
#include "platform/Text.h"
#include "printers/PrinterInfo.h"
#include "tests/printjobs/ProtoTestSupport.h"
#include "tests/support/CaseName.h"

namespace prototest {
namespace {

// Checks the printer-ID list at two levels. The PrinterIdList tests load CPrinterInfo records into
// the core's list, send a command through the protocol and compare the whole answer with bytes put
// together here by IdList and the two entry builders. The PrintIdEntry tests call
// WritePrintIDListEntry directly, to reach limits of a single entry. UsePrinters has to run before
// Ask, and the settings for the default printer have to be in place by then too.
CPrinterInfo Record(int id, const std::u16string& name, bool enabled, const std::u16string& cls = u"PCL5",
                    const std::u16string& driver = u"Example Laser", const std::u16string& vendor = u"")
{
    CPrinterInfo info;
    info.m_nPrinterID = id;
    info.m_strName = name;
    info.m_bEnabled = enabled ? 1 : 0;
    info.m_strClass = cls;
    info.m_strDriver = driver;
    info.m_strVendor = vendor;
    return info;
}

// An entry in the UTF-8 form: 12 bytes ID text, 8 bytes class, u16 size of the strings, then name,
// driver, an empty string, vendor, an empty string, each NUL-terminated.
Bytes Utf8Entry(const std::string& id, const std::string& cls, const std::string& name, const std::string& driver,
                const std::string& vendor, bool withVendor = true)
{
    Bytes idText = Ascii(id);
    // Pads with NULs to the fixed width. The longest ID used, 2147483646, has 10 digits, so at
    // least two NULs follow.
    idText.resize(12, 0);
    Bytes classText = Ascii(cls);
    classText.resize(8, 0);
    Bytes strings = Concat({Ascii(name), {0}, Ascii(driver), {0}, {0}});
    // Leaving the vendor out is not the same as an empty vendor, whose NUL is still sent: for name
    // "P" and driver "D" the strings take 6 bytes without it and 7 with an empty one.
    if (withVendor) strings = Concat({strings, Ascii(vendor), {0}});
    strings.push_back(0);
    return Concat({idText, classText, Le16(static_cast<WORD>(strings.size())), strings});
}

// An entry in the UTF-16 form: u16 ID, 16 bytes class, u16 size, the same strings in UTF-16LE.
Bytes WideEntry(WORD id, const std::u16string& cls, const std::u16string& name, const std::u16string& driver,
                const std::u16string& vendor)
{
    Bytes classText = Utf16Le(cls);
    // Room for seven UTF-16 units and a NUL. A longer class has to be passed already cut, since
    // resize would drop the terminator.
    classText.resize(16, 0);
    const Bytes strings =
        Concat({Utf16Le(name), Zeros(2), Utf16Le(driver), Zeros(2), Zeros(2), Utf16Le(vendor), Zeros(2), Zeros(2)});
    // The size counts bytes, not characters: "P", "D" and "Maker" with their terminators and the
    // two empty strings give 24.
    return Concat({Le16(id), classText, Le16(static_cast<WORD>(strings.size())), strings});
}

// The list: u32 bytes after the field, u16 entries, u16 default ID, the entries.
Bytes IdList(WORD count, WORD defaultId, const std::vector<Bytes>& entries)
{
    Bytes body;
    for (const Bytes& entry : entries) body = Concat({body, entry});
    // The leading size leaves out its own four bytes but counts the two u16 fields, hence 4 + the
    // entries; an empty list therefore says 4. A default ID of 0xFFFF means that no default is
    // named.
    return Concat({Le32(static_cast<DWORD>(4 + body.size())), Le16(count), Le16(defaultId), body});
}

class PrinterIdList : public ProtoTest {
protected:
    // The printer list holds exactly these records.
    void UsePrinters(const std::vector<CPrinterInfo>& records)
    {
        CPrinterList& list = m_core->StartPrinterList();
        CMemFile file;
        {
            // The inner scope ends the storing archive before the file is rewound, so loading
            // starts at the first of the finished records.
            CArchive store(&file, CArchive::store);
            for (const CPrinterInfo& record : records) store.WriteObject(&record);
            store.Close();
        }
        file.SeekToBegin();
        CArchive load(&file, CArchive::load);
        // The count is handed over separately, as the stream holds just the records. A failure
        // here leaves this helper but not the calling test, which then goes on and fails in its
        // own comparison.
        ASSERT_TRUE(list.RestoreFromArchiveStream(static_cast<DWORD>(records.size()), load));
    }

    Bytes Ask(DWORD command)
    {
        Accept();
        Deliver(CommandHeader("0", 2, command));
        EXPECT_EQ(Proto().GetState(), CProto::GOTDATA);
        Bytes answer = Sent();
        EXPECT_FALSE(answer.empty());
        if (!answer.empty()) {
            EXPECT_EQ(answer[0], 1) << "ack 1 before the list";
            // The ack is taken off so that tests compare the list alone. An empty answer is
            // returned as it is, after the failure has been noted.
            answer.erase(answer.begin());
        }
        return answer;
    }
};

TEST_F(PrinterIdList, EnabledPrintersAndTheDefaultInMapOrder)
{
    // Of four printers two are sent. Beta is disabled but listed because it is the default; Gamma
    // is disabled and not the default; 11 is enabled but has no name. The records go in as 9, 3,
    // 5, 11 and come out by ascending ID.
    UsePrinters({Record(9, u"Gamma", false, u"TXT"), Record(3, u"Alpha", true), Record(5, u"Beta", false, u"PS", u"Mono"),
                 Record(11, u"", true)});
    Config().m_nDefaultState = 1;
    Config().m_nUseWDefault = 0;
    Config().m_strSelectedPrinter = u"beta";  // names compare without letter case
    EXPECT_EQ(Ask(CMD_GET_PRINTER_ID_LIST),
              IdList(2, 5,
                     {Utf8Entry("3", "PCL5", "Alpha", "Example Laser", ""), Utf8Entry("5", "PS", "Beta", "Mono", "")}));
}

TEST_F(PrinterIdList, WideFormCarriesTheSamePrinters)
{
    UsePrinters({Record(3, u"Alpha", true), Record(5, u"B\u00E9ta", false, u"PS", u"Mono")});
    Config().m_nDefaultState = 1;
    Config().m_nUseWDefault = 0;
    Config().m_strSelectedPrinter = u"B\u00E9ta";
    EXPECT_EQ(Ask(CMD_GET_PRINTER_ID_LISTW),
              IdList(2, 5,
                     {WideEntry(3, u"PCL5", u"Alpha", u"Example Laser", u""),
                      WideEntry(5, u"PS", u"B\u00E9ta", u"Mono", u"")}));
}

TEST_F(PrinterIdList, NamesAreSentAsUtf8)
{
    // The driver's expected literal is split after \xBC because the "c" that follows would
    // otherwise be read as another hex digit.
    UsePrinters({Record(4, u"B\u00FCro \u6587", true, u"PS", u"Dr\u00FCcker")});
    EXPECT_EQ(Ask(CMD_GET_PRINTER_ID_LIST),
              IdList(1, 0xFFFF, {Utf8Entry("4", "PS", "B\xC3\xBCro \xE6\x96\x87", "Dr\xC3\xBC" "cker", "")}));
}

TEST_F(PrinterIdList, NoDefaultWithoutDefaultState)
{
    UsePrinters({Record(3, u"Alpha", true)});
    Config().m_nDefaultState = 0;
    Config().m_nUseWDefault = 0;
    // The selected name matches a listed printer, so it is the default state of 0 alone that
    // leaves 0xFFFF in the header.
    Config().m_strSelectedPrinter = u"Alpha";
    EXPECT_EQ(Ask(CMD_GET_PRINTER_ID_LIST), IdList(1, 0xFFFF, {Utf8Entry("3", "PCL5", "Alpha", "Example Laser", "")}));
}

TEST_F(PrinterIdList, NoEnabledPrinterAndNoDefaultGiveTheEmptyList)
{
    UsePrinters({Record(3, u"Alpha", false), Record(4, u"Beta", false)});
    Config().m_nDefaultState = 0;
    // Written out byte by byte, so this check does not lean on IdList: size 4, no entries, default
    // 0xFFFF.
    EXPECT_EQ(Ask(CMD_GET_PRINTER_ID_LIST), (Bytes{0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}));
}

TEST_F(PrinterIdList, IdsTooHighForTheWideForm)
{
    // 0x7FFF is the first ID the wide form leaves out. That printer is also the selected default,
    // and the header must not name an ID that has no entry, so it falls back to 0xFFFF.
    UsePrinters({Record(3, u"Alpha", true), Record(0x7FFF, u"High", true)});
    Config().m_nDefaultState = 1;
    Config().m_nUseWDefault = 0;
    Config().m_strSelectedPrinter = u"High";
    EXPECT_EQ(Ask(CMD_GET_PRINTER_ID_LISTW), IdList(1, 0xFFFF, {WideEntry(3, u"PCL5", u"Alpha", u"Example Laser", u"")}))
        << "the wide form leaves the printer out";
}

TEST_F(PrinterIdList, DefaultTooHighForTheHeaderIsStillListed)
{
    // 0x8000 would fit the header's u16 but is not put there. The UTF-8 entry carries the ID as
    // the text "32768", so the printer itself can still be listed.
    UsePrinters({Record(0x8000, u"High", true)});
    Config().m_nDefaultState = 1;
    Config().m_nUseWDefault = 0;
    Config().m_strSelectedPrinter = u"High";
    EXPECT_EQ(Ask(CMD_GET_PRINTER_ID_LIST), IdList(1, 0xFFFF, {Utf8Entry("32768", "PCL5", "High", "Example Laser", "")}));
}

TEST_F(PrinterIdList, RevisionIsTheListsRevision)
{
    UsePrinters({Record(3, u"Alpha", true)});
    // Raised three times so that the revision has moved on from where loading left it. The answer
    // is ack 1 and then the revision as a little-endian u32.
    for (int i = 0; i < 3; ++i) m_core->Printers()->UpdateRevision();
    const DWORD revision = m_core->Printers()->GetRevision();
    Accept();
    Deliver(CommandHeader("0", 2, CMD_GET_CONF_CHANGES_NOTIFY));
    EXPECT_EQ(Sent(), Concat({{1}, Le32(revision)}));
}

// ---- Single entries

struct EntryCase {
    const char* what;
    CPrinterInfo info;
    BOOL wide;
    bool written;
    // Empty when `written` is false: a refused entry must leave the list as it was.
    Bytes entry;
    friend void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.what; }
};

class PrintIdEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(PrintIdEntry, Bytes)
{
    // Existing content shows that an entry is appended, and that a refused one leaves no partial
    // bytes behind.
    std::string list = "xyz";
    EXPECT_EQ(CProto::WritePrintIDListEntry(list, GetParam().info, GetParam().wide) != FALSE, GetParam().written);
    const Bytes expected = Concat({Ascii("xyz"), GetParam().entry});
    EXPECT_EQ(Bytes(list.begin(), list.end()), expected) << "appended to what the list holds";
}

// The vendor alone exceeds the u16 size and is dropped, while the entry is still sent. A name of
// 40000 fits by itself, but name and driver together need over 80000 bytes and cannot be dropped,
// so that entry is refused.
const std::u16string kLongVendor(70000, u'v');
const std::u16string kLongName(40000, u'n');

INSTANTIATE_TEST_SUITE_P(
    Proto, PrintIdEntry,
    ::testing::Values(
        EntryCase{"vendor", Record(12, u"P", true, u"PS", u"D", u"Maker"), FALSE, true,
                  Utf8Entry("12", "PS", "P", "D", "Maker")},
        EntryCase{"wide vendor", Record(12, u"P", true, u"PS", u"D", u"Maker"), TRUE, true,
                  WideEntry(12, u"PS", u"P", u"D", u"Maker")},
        EntryCase{"vendor of 70000 bytes", Record(1, u"P", true, u"PS", u"D", kLongVendor), FALSE, true,
                  Utf8Entry("1", "PS", "P", "D", "", false)},
        EntryCase{"class cut to seven", Record(1, u"P", true, u"ABCDEFGHIJ", u"D"), FALSE, true,
                  Utf8Entry("1", "ABCDEFG", "P", "D", "")},
        EntryCase{"wide class cut to seven", Record(1, u"P", true, u"ABCDEFGHIJ", u"D"), TRUE, true,
                  WideEntry(1, u"ABCDEFG", u"P", u"D", u"")},
        EntryCase{"class cut before a broken character", Record(1, u"P", true, u"ABCDEF\u00E9", u"D"), FALSE, true,
                  Utf8Entry("1", "ABCDEF", "P", "D", "")},
        EntryCase{"preview class", Record(7, u"Client Preview", true, u"$QVPM$", u""), FALSE, true,
                  Utf8Entry("7", "$QVPM$", "Client Preview", "", "")},
        EntryCase{"id 0x7ffe wide", Record(0x7FFE, u"P", true, u"", u"D"), TRUE, true,
                  WideEntry(0x7FFE, u"", u"P", u"D", u"")},
        EntryCase{"id 0x7fff wide", Record(0x7FFF, u"P", true, u"", u"D"), TRUE, false, Bytes{}},
        EntryCase{"id 0x7fff utf8", Record(0x7FFF, u"P", true, u"", u"D"), FALSE, true,
                  Utf8Entry("32767", "", "P", "D", "")},
        EntryCase{"largest id", Record(0x7FFFFFFE, u"P", true, u"", u"D"), FALSE, true,
                  Utf8Entry("2147483646", "", "P", "D", "")},
        EntryCase{"names beyond the size field", Record(1, kLongName, true, u"", kLongName), FALSE, false, Bytes{}}),
    testsupport::CaseName());

TEST(PrintIdEntryBound, VendorThatJustFitsIsSent)
{
    // The strings' size is a u16: name "P\0", driver "D\0", "\0", vendor, "\0" add up to 0xFFFF.
    const std::u16string vendor(0xFFFF - 2 - 2 - 1 - 1 - 1, u'v');
    std::string list;
    ASSERT_TRUE(CProto::WritePrintIDListEntry(list, Record(1, u"P", true, u"", u"D", vendor), FALSE));
    // 22 is the fixed part: 12 bytes ID text, 8 bytes class and the u16 size, which sits at
    // offsets 20 and 21 and is checked next.
    ASSERT_EQ(list.size(), 22u + 0xFFFF);
    EXPECT_EQ(static_cast<BYTE>(list[20]), 0xFF);
    EXPECT_EQ(static_cast<BYTE>(list[21]), 0xFF);

    std::string longer;
    // One more "v" would need a size of 0x10000, which a u16 cannot hold. The call still succeeds,
    // and the strings shrink to the 6 bytes without a vendor.
    ASSERT_TRUE(CProto::WritePrintIDListEntry(longer, Record(1, u"P", true, u"", u"D", vendor + u"v"), FALSE));
    EXPECT_EQ(longer.size(), 22u + 2 + 2 + 1 + 1) << "one byte more and the vendor stays out";
}

}  // namespace
}  // namespace prototest
