// The memory stream and the print ticket provider answered from driver profiles.
#include "platform/PrintTicketApi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "platform/SpoolerFaults.h"
#include "tests/support/TestStateDir.h"

namespace spooler = platform::spooler;

namespace {

// Returns the whole content wherever the position was, and leaves the position at the end. A
// caller that hands the stream on for reading has to rewind it first.
std::string ReadFromStart(IStream* stream)
{
    stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    std::string out;
    char chunk[64];
    // The loop needs the count as well as the result: at the end of the stream Read still answers
    // S_OK, with 0 bytes.
    ULONG got = 0;
    while (stream->Read(chunk, sizeof chunk, &got) == S_OK && got != 0) out.append(chunk, got);
    return out;
}

// Owns one memory stream for a scope. The TRUE lets the stream free its memory on the last
// release. A failed creation is only recorded, so p can stay null and the destructor checks for
// it.
struct StreamHolder {
    StreamHolder() { EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &p), S_OK); }
    ~StreamHolder()
    {
        if (p != nullptr) p->Release();
    }
    IStream* p = nullptr;
};

TEST(MemoryStream, SeeksStayInsideAndAWritePastTheEndFillsTheGap)
{
    StreamHolder s;
    ULONG n = 0;
    EXPECT_EQ(s.p->Write("abc", 3, &n), S_OK);
    EXPECT_EQ(n, 3u);
    ULARGE_INTEGER at{};
    // Four back from the end of 3 bytes would be position -1, which is refused. Two past the end
    // is allowed and gives 5.
    EXPECT_EQ(s.p->Seek(LARGE_INTEGER{-4}, STREAM_SEEK_END, &at), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(s.p->Seek(LARGE_INTEGER{2}, STREAM_SEEK_END, &at), S_OK);
    EXPECT_EQ(at.QuadPart, 5u);
    // Writing at position 5 fills bytes 3 and 4 with zeros and makes the stream 6 bytes long. The
    // expected string is built with its length because of those zeros.
    EXPECT_EQ(s.p->Write("z", 1, &n), S_OK);
    EXPECT_EQ(ReadFromStart(s.p), std::string("abc\0\0z", 6));
    char byte = 0;
    EXPECT_EQ(s.p->Read(&byte, 1, &n), S_OK);
    EXPECT_EQ(n, 0u);  // at the end: nothing, and no failure
    // 7 is none of the three seek origins.
    EXPECT_EQ(s.p->Seek(LARGE_INTEGER{0}, 7, &at), STG_E_INVALIDFUNCTION);
    // Only has to be non-null: the call is expected to refuse a handle brought by the caller and
    // to leave the output null, so nothing needs releasing.
    HGLOBAL memory = &byte;
    IStream* other = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(memory, TRUE, &other), E_INVALIDARG);
    EXPECT_EQ(other, nullptr);
}

// Sets up two drivers and a printer on each: "Office" has a capabilities document of its own,
// "Plain" keeps what the example profile brings. Drivers are added before the printers that name
// them.
class PrintTicketProviderTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        auto profile = spooler::ExampleProfile(u"Laser Driver");
        // The accented letter is there for the encoding: one UTF-16 unit here has to come out as
        // the two UTF-8 bytes C3 A9.
        profile.printCapabilities = u"<psf:PrintCapabilities version=\"1\">\u00e9</psf:PrintCapabilities>";
        ASSERT_EQ(spooler::AddDriver(profile), ERROR_SUCCESS);
        ASSERT_EQ(spooler::AddDriver(spooler::ExampleProfile(u"Plain Driver")), ERROR_SUCCESS);
        for (const auto& [name, driver] : {std::pair{u"Office", u"Laser Driver"}, std::pair{u"Plain", u"Plain Driver"}}) {
            spooler::PrinterSettings settings;
            settings.name = name;
            settings.driver = driver;
            ASSERT_EQ(spooler::AddPrinter(settings), ERROR_SUCCESS);
        }
    }
    // Removes injected failures and crashes so that they do not reach the next test.
    void TearDown() override { spooler::faults::Clear(); }
};

TEST_F(PrintTicketProviderTest, OpenRefusesUnknownPrintersAndVersionsAndClosedHandles)
{
    HPTPROVIDER provider = nullptr;
    EXPECT_EQ(PTOpenProvider(u"Nowhere", 1, &provider), HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME));
    EXPECT_EQ(PTOpenProvider(u"Office", 2, &provider), E_INVALIDARG);
    ASSERT_EQ(PTOpenProvider(u"Office", 1, &provider), S_OK);
    EXPECT_EQ(PTCloseProvider(provider), S_OK);
    StreamHolder caps;
    // The closed handle is used on purpose. Both this call and the second close must recognise it
    // and answer with an error.
    EXPECT_EQ(PTGetPrintCapabilities(provider, nullptr, caps.p, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    EXPECT_EQ(PTCloseProvider(provider), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
}

TEST_F(PrintTicketProviderTest, CapabilitiesAreTheProfilesDocumentInUtf8OrAnEmptyOne)
{
    HPTPROVIDER office = nullptr, plain = nullptr;
    ASSERT_EQ(PTOpenProvider(u"Office", 1, &office), S_OK);
    ASSERT_EQ(PTOpenProvider(u"Plain", 1, &plain), S_OK);
    StreamHolder a, b;
    EXPECT_EQ(PTGetPrintCapabilities(office, nullptr, a.p, nullptr), S_OK);
    EXPECT_EQ(ReadFromStart(a.p), "<psf:PrintCapabilities version=\"1\">\xC3\xA9</psf:PrintCapabilities>");
    EXPECT_EQ(PTGetPrintCapabilities(plain, nullptr, b.p, nullptr), S_OK);
    // Only the outer element is looked for, so the test does not depend on what else the default
    // document holds.
    const std::string empty = ReadFromStart(b.p);
    EXPECT_NE(empty.find("<psf:PrintCapabilities"), std::string::npos);
    EXPECT_NE(empty.find("</psf:PrintCapabilities>"), std::string::npos);

    // The fault names "Office" alone. The failing call also hands out an error text, which the
    // caller frees.
    spooler::faults::FailCall(spooler::faults::Call::PrintCapabilities, ERROR_NOT_ENOUGH_MEMORY, {u"Office"});
    BSTR error = nullptr;
    EXPECT_EQ(PTGetPrintCapabilities(office, nullptr, a.p, &error), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_NE(error, nullptr);
    SysFreeString(error);
    // A crash in the driver reaches the caller as a C++ exception, unlike the failure above, which
    // comes back as an HRESULT.
    spooler::faults::CrashDriver(spooler::faults::Call::PrintCapabilities, EXCEPTION_ACCESS_VIOLATION, {u"Plain"});
    EXPECT_THROW(PTGetPrintCapabilities(plain, nullptr, b.p, nullptr), platform::DriverCrash);
    PTCloseProvider(office);
    PTCloseProvider(plain);
}

TEST_F(PrintTicketProviderTest, TicketCarriesTheDeviceModeAndComesBackAsOne)
{
    HPTPROVIDER provider = nullptr;
    ASSERT_EQ(PTOpenProvider(u"Office", 1, &provider), S_OK);
    DEVMODEW dm{};
    dm.dmSize = sizeof dm;
    // dmFields says which members hold a value; these are the three that are set below and
    // compared after the round trip.
    dm.dmFields = DM_ORIENTATION | DM_COPIES | DM_DUPLEX;
    dm.dmOrientation = DMORIENT_LANDSCAPE;
    dm.dmCopies = 3;
    dm.dmDuplex = DMDUP_VERTICAL;
    StreamHolder ticket;
    // A size one byte below the structure's own dmSize is refused. The same stream then serves the
    // valid call.
    EXPECT_EQ(PTConvertDevModeToPrintTicket(provider, sizeof dm - 1, &dm, kPTJobScope, ticket.p), E_INVALIDARG);
    ASSERT_EQ(PTConvertDevModeToPrintTicket(provider, sizeof dm, &dm, kPTJobScope, ticket.p), S_OK);
    const std::string text = ReadFromStart(ticket.p);
    EXPECT_NE(text.find("<psf:Option name=\"psk:Landscape\"/>"), std::string::npos);
    EXPECT_NE(text.find("psk:TwoSidedLongEdge"), std::string::npos);

    // Reading the text left the position at the end, where the conversion back would find nothing.
    ticket.p->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    ULONG size = 0;
    PDEVMODEW back = nullptr;
    ASSERT_EQ(PTConvertPrintTicketToDevMode(provider, ticket.p, kUserDefaultDevmode, kPTJobScope, &size, &back, nullptr),
              S_OK);
    ASSERT_NE(back, nullptr);
    // The size may exceed the structure, since a driver can append private data behind it. The
    // block belongs to the caller until PTReleaseMemory.
    EXPECT_GE(size, sizeof(DEVMODEW));
    EXPECT_EQ(back->dmOrientation, DMORIENT_LANDSCAPE);
    EXPECT_EQ(back->dmCopies, 3);
    EXPECT_EQ(back->dmDuplex, DMDUP_VERTICAL);
    EXPECT_EQ(PTReleaseMemory(back), S_OK);

    StreamHolder junk;
    // Well-formed XML whose root is not a print ticket, so the refusal comes from the format and
    // not from a parse error.
    junk.p->Write("<html/>", 7, nullptr);
    junk.p->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    BSTR error = nullptr;
    EXPECT_EQ(PTConvertPrintTicketToDevMode(provider, junk.p, kUserDefaultDevmode, kPTJobScope, &size, &back, &error),
              E_PRINTTICKET_FORMAT);
    // back still held the pointer released above, so the failed call itself must have set it to
    // null.
    EXPECT_EQ(back, nullptr);
    SysFreeString(error);
    PTCloseProvider(provider);
}

// The base holds portrait and 2 copies; the delta holds collation and then landscape. The order
// differs on purpose, so the positions in the result show which ticket decides the place of a
// setting.
TEST_F(PrintTicketProviderTest, MergeLetsTheDeltaWinPerSettingAndKeepsTheRest)
{
    HPTPROVIDER provider = nullptr;
    ASSERT_EQ(PTOpenProvider(u"Office", 1, &provider), S_OK);
    const std::string head = "<psf:PrintTicket xmlns:psf=\"f\" xmlns:psk=\"k\" version=\"1\">";
    StreamHolder base, delta, result, broken;
    const std::string baseText =
        "<?xml version=\"1.0\"?>" + head +
        "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Portrait\"/></psf:Feature>"
        "<!-- kept --><psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value>2</psf:Value></psf:ParameterInit>"
        "</psf:PrintTicket>";
    const std::string deltaText =
        head + "<psf:Feature name=\"psk:DocumentCollate\"><psf:Option name=\"psk:Collated\"/></psf:Feature>"
               "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>"
               "</psf:PrintTicket>";
    base.p->Write(baseText.data(), static_cast<ULONG>(baseText.size()), nullptr);
    delta.p->Write(deltaText.data(), static_cast<ULONG>(deltaText.size()), nullptr);
    // Writing moved both positions to the end; the merge reads from the current position, so both
    // go back to the start.
    base.p->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    delta.p->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(PTMergeAndValidatePrintTicket(provider, base.p, delta.p, kPTJobScope, result.p, nullptr), S_PT_NO_CONFLICT);
    const std::string merged = ReadFromStart(result.p);
    // The delta's orientation has to replace the base's, not stand beside it.
    EXPECT_EQ(merged.find("psk:Portrait"), std::string::npos);
    const std::size_t landscape = merged.find("psk:Landscape"), copies = merged.find("<psf:Value>2</psf:Value>"),
                      collate = merged.find("psk:Collated");
    ASSERT_NE(landscape, std::string::npos);
    ASSERT_NE(copies, std::string::npos);
    ASSERT_NE(collate, std::string::npos);
    EXPECT_LT(landscape, copies);  // in the base's place
    EXPECT_LT(copies, collate);    // new settings behind the base's
    // The closing tag is 18 characters long and must be the very last thing in the output.
    EXPECT_EQ(merged.substr(merged.size() - 18), "</psf:PrintTicket>");

    // Neither the feature nor the ticket is closed. The base is valid, so the error code must put
    // the blame on the delta.
    const std::string cut = head + "<psf:Feature name=\"psk:PageOrientation\">";
    broken.p->Write(cut.data(), static_cast<ULONG>(cut.size()), nullptr);
    broken.p->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    // The first merge read the base, so it has to be rewound before it is used again.
    base.p->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    BSTR error = nullptr;
    EXPECT_EQ(PTMergeAndValidatePrintTicket(provider, base.p, broken.p, kPTJobScope, result.p, &error),
              E_DELTA_PRINTTICKET_FORMAT);
    SysFreeString(error);
    PTCloseProvider(provider);
}

TEST_F(PrintTicketProviderTest, ValidationResetsATextLongerThanItsDefinitionAllows)
{
    auto profile = spooler::ExampleProfile(u"Secure Driver");
    // Defines one text parameter with at most 4 characters and the default "0000", the two values
    // that validation works with here.
    profile.printCapabilities =
        u"<psf:PrintCapabilities version=\"1\"><psf:ParameterDef name=\"psk:JobPin\">"
        u"<psf:Property name=\"psf:MaxLength\"><psf:Value>4</psf:Value></psf:Property>"
        u"<psf:Property name=\"psf:DefaultValue\"><psf:Value>0000</psf:Value></psf:Property>"
        u"</psf:ParameterDef></psf:PrintCapabilities>";
    ASSERT_EQ(spooler::AddDriver(profile), ERROR_SUCCESS);
    spooler::PrinterSettings settings;
    settings.name = u"Secure";
    settings.driver = u"Secure Driver";
    ASSERT_EQ(spooler::AddPrinter(settings), ERROR_SUCCESS);
    HPTPROVIDER provider = nullptr;
    ASSERT_EQ(PTOpenProvider(u"Secure", 1, &provider), S_OK);
    const std::string head = "<psf:PrintTicket xmlns:psf=\"f\" xmlns:psk=\"k\" version=\"1\">";
    const auto pin = [&](const std::string& value) {
        return head + "<psf:ParameterInit name=\"psk:JobPin\"><psf:Value>" + value +
               "</psf:Value></psf:ParameterInit></psf:PrintTicket>";
    };
    // "1234" has exactly the 4 characters allowed and is kept. "123456" has 6, so the default
    // takes its place, and the call still succeeds, with a code that says a conflict was resolved.
    for (const auto& [value, expected, kept] : {std::tuple{"1234", S_PT_NO_CONFLICT, "1234"},
                                                std::tuple{"123456", S_PT_CONFLICT_RESOLVED, "0000"}}) {
        // New streams in each pass, so the second result cannot contain text from the first.
        StreamHolder base, delta, result;
        // The base has no settings, so the pin in the result can only come from the delta or from
        // the definition's default.
        const std::string baseText = head + "</psf:PrintTicket>", deltaText = pin(value);
        base.p->Write(baseText.data(), static_cast<ULONG>(baseText.size()), nullptr);
        delta.p->Write(deltaText.data(), static_cast<ULONG>(deltaText.size()), nullptr);
        base.p->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
        delta.p->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
        EXPECT_EQ(PTMergeAndValidatePrintTicket(provider, base.p, delta.p, kPTJobScope, result.p, nullptr), expected)
            << value;
        EXPECT_NE(ReadFromStart(result.p).find(std::string("<psf:Value>") + kept + "</psf:Value>"), std::string::npos)
            << value;
    }
    PTCloseProvider(provider);
}

}  // namespace
