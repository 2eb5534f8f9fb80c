// Commands 240 to 242 against the protocol engine: who may configure, the configuration read and
// written as an archive, archives that are cut, broken or too large, and the printer re-read.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "classlib/Archive.h"
#include "classlib/MemFile.h"
#include "foundation/config/Config.h"
#include "platform/Registry.h"
#include "platform/Spooler.h"
#include "printers/PrinterList.h"
#include "printjobs/protocol/Proto.h"
#include "tests/printjobs/ProtoTestSupport.h"
#include "tests/support/CaseName.h"

namespace prototest {
namespace {

// Path below HKEY_LOCAL_MACHINE. The fixture creates this key and StoredDword reads it back, so it
// has to be the key the configuration is saved to, or the checks for a saved value would look in
// the wrong place.
constexpr const char16_t* kClientKey = u"SOFTWARE\\Orvalis\\Client";

void SetRmtConf(CFullConfiguration& config, const std::u16string& multiString)
{
    config.m_pRmtConf.reset(new char16_t[multiString.size() + 2]());
    std::copy(multiString.begin(), multiString.end(), config.m_pRmtConf.get());
}

// ---- The peer check.

struct PeerCase {
    const char* what;
    const char16_t* peer;
    std::u16string rmtConf;  // NUL-separated entries; empty: no RmtConf
    bool administrator;      // the process at the other end, as the connection tells
    bool accepted;
    friend void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.what; }
};

// Calls only the static address check, so it needs a core and a connection but no registry key,
// start byte or command.
class PeerCheck : public testsupport::StateDirTest, public ::testing::WithParamInterface<PeerCase> {
protected:
    void SetUp() override { m_core = std::make_unique<TestCore>(); }
    void TearDown() override { m_core.reset(); }
    std::unique_ptr<TestCore> m_core;
};

// The address is passed as an argument, and the connection supplies the administrator flag. With
// an empty rmtConf the list is not set at all, which differs from setting an empty one.
TEST_P(PeerCheck, AcceptsLocalAdministratorsAndListedAddresses)
{
    if (!GetParam().rmtConf.empty()) SetRmtConf(m_core->Config(), GetParam().rmtConf);
    FakeTransport connection(m_core->Context());
    connection.m_peerIsAdministrator = GetParam().administrator;
    EXPECT_EQ(CProto::CheckConvUserIP(CString(GetParam().peer), connection) != FALSE, GetParam().accepted);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    RemoteConf, PeerCheck,
    ::testing::Values(PeerCase{"loopback administrator", u"127.0.0.1", u"", true, true},
                      PeerCase{"loopback other user", u"127.0.0.1", u"", false, false},
                      PeerCase{"loopback other user listed", u"127.0.0.1", u"127.0.0.1", false, true},
                      PeerCase{"loopback mapped into IPv6 administrator", u"::ffff:127.0.0.1", u"", true, true},
                      PeerCase{"loopback mapped into IPv6 other user", u"::ffff:127.0.0.1", u"", false, false},
                      PeerCase{"IPv6 loopback unlisted", u"::1", u"", true, false},
                      PeerCase{"IPv6 loopback listed", u"::1", u"::1", false, true},
                      PeerCase{"other loopback address", u"127.0.0.2", u"", true, false},
                      PeerCase{"listed address", u"192.0.2.7", u"admin-pc"s + u'\0' + u"192.0.2.7", false, true},
                      PeerCase{"address that a listed one begins with", u"192.0.2.7", u"192.0.2.70", true, false},
                      PeerCase{"listed entry padded with a blank", u"192.0.2.7", u" 192.0.2.7", true, false},
                      PeerCase{"peer text padded with a blank", u"192.0.2.7 ", u"192.0.2.7", true, false},
                      PeerCase{"IPv6 listed in another spelling", u"2001:db8::1", u"2001:DB8:0:0::1", false, true},
                      PeerCase{"name is no address", u"admin-pc", u"admin-pc", true, false},
                      PeerCase{"empty address", u"", u"", true, false}),
    testsupport::CaseName());

// ---- The commands from an accepted peer.

// The core's running configuration on the registry, so a received configuration can be saved.
class RegistryCore : public TestCore {
public:
    // Adopt comes first because Load works on the adopted object through m_pConfig. The fixture
    // calls this before it builds a transport from the core's context.
    void UseRegistry()
    {
        Adopt(std::make_unique<CFullConfiguration>(TRUE));
        m_pConfig->Load();
    }
};

// Reads the value from the registry itself, independent of the configuration object in memory. An
// absent key, an absent value and a value of another type all give nullopt, so a test can tell
// "never saved" from a saved 0.
std::optional<DWORD> StoredDword(const char16_t* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD value = 0;
    // In and out parameter: it goes in as the room available, four bytes. Longer data makes the
    // query fail, and the result is nullopt.
    DWORD size = sizeof value;
    DWORD type = 0;
    const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    // Closed before the result is examined, so that both returns below leave no handle open.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
}

// Gives the bytes a client would send after command 241, and the form in which command 240 answers
// after its ack.
Bytes ArchiveOf(const CConfiguration& config)
{
    CMemFile file;
    {
        // The archive buffers what it writes. It is closed and gone before the file's length is
        // taken; otherwise the tail of the object could be missing from the result.
        CArchive ar(&file, CArchive::store);
        ar.WriteObject(&config);
        ar.Close();
    }
    Bytes bytes(static_cast<std::size_t>(file.GetLength()));
    // Writing left the file position at the end, where a read would return nothing.
    file.SeekToBegin();
    file.Read(bytes.data(), static_cast<UINT>(bytes.size()));
    return bytes;
}

// The reverse of ArchiveOf; the caller owns the object returned.
std::unique_ptr<CConfiguration> ConfigurationFrom(const Bytes& bytes)
{
    // The file works directly on this buffer and wants it writable, hence the copy. It is declared
    // before the file and the archive so that it outlives both.
    Bytes copy = bytes;
    CMemFile file(copy.data(), static_cast<UINT>(copy.size()));
    CArchive ar(&file, CArchive::load);
    // Gives the code that loads the object a way to the running configuration; null when no core
    // exists.
    ar.m_pDocument = TestCore::Current() != nullptr ? TestCore::Current()->GetConfig() : nullptr;
    return ar.ReadOwnedObject<CConfiguration>();
}

// An accepted local connection on a core whose configuration lives in the registry. SetUp goes
// from the key to the core to the transport, as each step uses the one before; TearDown drops the
// transport before the core whose context it was built from.
class RemoteConfTest : public testsupport::StateDirTest {
protected:
    void SetUp() override
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        m_core = std::make_unique<RegistryCore>();
        m_core->UseRegistry();
        m_transport = std::make_unique<FakeTransport>(m_core->Context());
        m_transport->m_peer = u"127.0.0.1";
        ASSERT_EQ(Proto().InitPeerConn(), 0);
        // Taking the start byte here means that the first Sent() in a test returns only the answer
        // to its own command.
        ASSERT_EQ(m_transport->TakeSent(), Bytes{0}) << "the start byte";
    }
    void TearDown() override
    {
        m_transport.reset();
        m_core.reset();
    }

    CProto& Proto() { return *m_transport->GetProto(); }
    CFullConfiguration& Config() { return m_core->Config(); }
    void Deliver(const Bytes& piece) { m_transport->Deliver(piece); }
    // Takes the bytes out, so each call returns only what was sent since the previous one.
    Bytes Sent() { return m_transport->TakeSent(); }

    // A failed ASSERT in here leaves only this helper; the calling test is marked as failed but
    // runs on.
    static void AddPrinters()
    {
        ASSERT_EQ(platform::spooler::AddDriver(platform::spooler::ExampleProfile(u"Example Laser")), ERROR_SUCCESS);
        for (const char16_t* name : {u"Office", u"Lab"}) {
            platform::spooler::PrinterSettings s;
            s.name = name;
            s.driver = u"Example Laser";
            ASSERT_EQ(platform::spooler::AddPrinter(s), ERROR_SUCCESS);
        }
    }

    std::unique_ptr<RegistryCore> m_core;
    std::unique_ptr<FakeTransport> m_transport;
};

// Both values are changed in memory and never saved, so finding them in the answer shows that the
// running configuration is sent and not the stored one.
TEST_F(RemoteConfTest, GetSendsTheRunningConfigurationAfterAckOne)
{
    Config().m_nBandwidth = 64000;
    Config().m_strSelectedPrinter = u"Lab";
    Deliver(CommandHeader("", 2, 240));
    const Bytes sent = Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], 1) << "ack 1";
    std::unique_ptr<CConfiguration> read = ConfigurationFrom(Bytes(sent.begin() + 1, sent.end()));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->m_nBandwidth, 64000u);
    EXPECT_EQ(read->m_strSelectedPrinter.Str(), u"Lab");
    EXPECT_EQ(Proto().GetState(), CProto::GOTDATA);
}

// The copy of the running configuration differs in two values only. DefaultState is set to 0 on
// purpose: StoredDword must then return 0 and not nullopt, which shows that a zero is written too.
TEST_F(RemoteConfTest, PutInPiecesIsTakenSavedAndAnswered)
{
    CConfiguration changed;
    changed.CopyFrom(Config());
    changed.m_nBandwidth = 256000;
    changed.m_nDefaultState = 0;
    const Bytes archive = ArchiveOf(changed);

    Deliver(CommandHeader("", 2, 241));
    EXPECT_EQ(Sent(), Bytes{1});
    // Sends everything but the last byte, in pieces of up to seven. For 20 bytes the pieces are 0
    // to 6, 7 to 13 and 14 to 18; byte 19 is held back. The condition at + 1 < size keeps an empty
    // piece from being sent when the rest divides evenly by seven.
    for (std::size_t at = 0; at + 1 < archive.size(); at += 7)
        Deliver(Bytes(archive.begin() + static_cast<std::ptrdiff_t>(at),
                      archive.begin() + static_cast<std::ptrdiff_t>(std::min(archive.size() - 1, at + 7))));
    EXPECT_TRUE(Sent().empty()) << "no answer before the archive is whole";
    EXPECT_EQ(Config().m_nBandwidth, 0u);
    Deliver(Bytes{archive.back()});

    EXPECT_EQ(Sent(), Le32(1));
    EXPECT_EQ(Proto().GetState(), CProto::GOTDATA);
    EXPECT_EQ(Config().m_nBandwidth, 256000u);
    EXPECT_EQ(StoredDword(u"Bandwidth"), 256000u);
    EXPECT_EQ(StoredDword(u"DefaultState"), 0u);
}

// Half an archive followed by a close must leave both the memory and the registry as they were,
// and no save result is sent.
TEST_F(RemoteConfTest, CutArchiveChangesNothing)
{
    CConfiguration changed;
    changed.CopyFrom(Config());
    changed.m_nBandwidth = 256000;
    const Bytes archive = ArchiveOf(changed);
    Deliver(CommandHeader("", 2, 241));
    EXPECT_EQ(Sent(), Bytes{1});
    Deliver(Bytes(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(archive.size() / 2)));
    m_transport->PeerCloses();
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Config().m_nBandwidth, 0u);
    EXPECT_EQ(StoredDword(u"Bandwidth"), std::nullopt);
}

struct BadArchiveCase {
    const char* what;
    Bytes archive;
    friend void PrintTo(const BadArchiveCase& c, std::ostream* os) { *os << c.what; }
};

class RemoteConfBadArchive : public RemoteConfTest, public ::testing::WithParamInterface<BadArchiveCase> {};

// The port is set to 4000 in memory only. If it still reads 4000, nothing was applied; if the
// registry has no Port, nothing was saved. The client gets no bytes at all, not even a save result
// of 0.
TEST_P(RemoteConfBadArchive, EndsTheCommandAndChangesNothing)
{
    Config().m_nPort = 4000;
    Deliver(CommandHeader("", 2, 241));
    EXPECT_EQ(Sent(), Bytes{1});
    Deliver(GetParam().archive);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
    EXPECT_EQ(Config().m_nPort, 4000u);
    EXPECT_EQ(StoredDword(u"Port"), std::nullopt);
}

// Each case fails at a different point: the class name, the class being no configuration, a
// printer count one above the limit, and the total size. In the last one the zeros alone amount to
// QV_MAX_CONFIG_ARCHIVE, so with the bytes before them the archive is over the limit.
INSTANTIATE_TEST_SUITE_P(
    RemoteConf, RemoteConfBadArchive,
    ::testing::Values(
        BadArchiveCase{"unknown class", Concat({{0xFF, 0xFF, 0x08, 0x00, 0x0E, 0x00}, Ascii("CConfiguratioX")})},
        BadArchiveCase{"another registered class", Concat({{0xFF, 0xFF, 0x01, 0x00, 0x0C, 0x00}, Ascii("CPrinterInfo")})},
        BadArchiveCase{"printer count beyond the limit",
                       Concat({{0xFF, 0xFF, 0x08, 0x00, 0x0E, 0x00}, Ascii("CConfiguration"), Zeros(24),
                               Le32(QV_MAX_ARCHIVE_PRINTERS + 1), Zeros(32), {0xFF, 0xFE, 0xFF, 0x00}, Zeros(4)})},
        // A text announced longer than the limit: the archive waits for its bytes until there are too many.
        BadArchiveCase{"larger than accepted",
                       Concat({{0xFF, 0xFF, 0x08, 0x00, 0x0E, 0x00}, Ascii("CConfiguration"), Zeros(60),
                               {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0x00},
                               Zeros(QV_MAX_CONFIG_ARCHIVE)})}),
    testsupport::CaseName());

// The printer count goes from 2 to 0 by the emptying, stays 0 while the last byte is outstanding,
// and returns to 2 with it. An implementation that restored printers as the bytes arrive would
// fail at the middle check.
TEST_F(RemoteConfTest, PutReplacesThePrinterListOnlyWithAWholeArchive)
{
    AddPrinters();
    CPrinterList& list = m_core->StartPrinterList();
    ASSERT_EQ(list.GetArchivePrinterCount(), 2u);
    // The service's own archive, with its printers, read back after the list was emptied.
    const Bytes archive = ArchiveOf(Config());
    {
        // Restoring zero printers reads no entries, so an archive on an empty file is enough to
        // empty the list.
        CMemFile none;
        CArchive ar(&none, CArchive::load);
        ASSERT_TRUE(list.RestoreFromArchiveStream(0, ar));
    }
    Deliver(CommandHeader("", 2, 241));
    EXPECT_EQ(Sent(), Bytes{1});
    Deliver(Bytes(archive.begin(), archive.end() - 1));
    EXPECT_EQ(list.GetArchivePrinterCount(), 0u) << "nothing applied before the archive is whole";
    Deliver(Bytes{archive.back()});
    EXPECT_EQ(Sent(), Le32(1));
    EXPECT_EQ(list.GetArchivePrinterCount(), 2u);
    // The test started the list, and TearDown does not stop it explicitly, so it is stopped here
    // while the core still exists.
    list.StopAll(TRUE);
}

// After the ack comes a single line feed in UTF-16LE, two bytes. Unlike commands 240 and 241, this
// one leaves the connection waiting for another header.
TEST_F(RemoteConfTest, ReReadWithOptionOneAnswersALineFeedOnly)
{
    Deliver(CommandHeader("", 2, 242, 0, 1));
    EXPECT_EQ(Sent(), (Bytes{1, 0x0A, 0x00}));
    EXPECT_EQ(Proto().GetState(), CProto::WAITFORHEADER);
}

// Office is added first, yet Lab is expected with ID 1, so the IDs do not follow the order of
// adding. The second of the two closing line feeds is the empty line that ends the answer.
TEST_F(RemoteConfTest, ReReadWithOptionTwoListsTheCurrentPrintersAsOld)
{
    AddPrinters();
    CPrinterList& list = m_core->StartPrinterList();
    Deliver(CommandHeader("", 2, 242, 0, 2));
    EXPECT_EQ(Sent(), Concat({Bytes{1}, Utf16Le(u"FORMATVERSION=1\nold,1,Lab\nold,2,Office\n\n")}));
    EXPECT_EQ(Proto().GetState(), CProto::WAITFORHEADER);
    list.StopAll(TRUE);
}

TEST_F(RemoteConfTest, RefusedPeerGetsAckThreeAndNothingElse)
{
    m_transport->m_peer = u"192.0.2.7";
    Deliver(CommandHeader("", 2, 240));
    EXPECT_EQ(Sent(), Bytes{3});
    EXPECT_EQ(Proto().GetState(), CProto::CMDERR);
}

struct RefusedCommandCase {
    const char* what;
    DWORD command;
    CProto::State state;  // where the refused command leaves the protocol object
    friend void PrintTo(const RefusedCommandCase& c, std::ostream* os) { *os << c.what; }
};

class RemoteConfLocalUser : public RemoteConfTest, public ::testing::WithParamInterface<RefusedCommandCase> {};

// A process of another user on this computer (or a driver relaying a remote server's bytes) reaches
// the service at 127.0.0.1 like an administrator does.
TEST_P(RemoteConfLocalUser, IsRefusedWithAckThree)
{
    // Cleared after InitPeerConn has run, so the refusal depends on the check made when the
    // command arrives.
    m_transport->m_peerIsAdministrator = false;
    // 64000 differs both from the 0 loaded at the start and from the 256000 in the archive, so a
    // reload would show up as well as an applied archive.
    Config().m_nBandwidth = 64000;
    CConfiguration changed;
    changed.CopyFrom(Config());
    changed.m_nBandwidth = 256000;
    // The option 2 matters to command 242 only; the other tests send 240 and 241 without it.
    Deliver(CommandHeader("", 2, GetParam().command, 0, 2));
    EXPECT_EQ(Sent(), Bytes{3});
    EXPECT_EQ(Proto().GetState(), GetParam().state);
    // A client may send its archive without heeding the ack. Those bytes must not be taken as a
    // configuration: the reply is one zero byte, whereas a save result would have four.
    if (GetParam().command == 241) {
        Deliver(ArchiveOf(changed));
        EXPECT_EQ(Sent(), Bytes{0}) << "no save result, only the end of the protocol";
    }
    EXPECT_EQ(Config().m_nBandwidth, 64000u);
    EXPECT_EQ(StoredDword(u"Bandwidth"), std::nullopt);
}

// A refused 240 or 241 ends in the error state, while a refused 242 goes back to waiting for a
// header.
INSTANTIATE_TEST_SUITE_P(RemoteConf, RemoteConfLocalUser,
                         ::testing::Values(RefusedCommandCase{"get configuration", 240, CProto::CMDERR},
                                           RefusedCommandCase{"put configuration", 241, CProto::CMDERR},
                                           RefusedCommandCase{"reread printers", 242, CProto::WAITFORHEADER}),
                         testsupport::CaseName());

}  // namespace
}  // namespace prototest
