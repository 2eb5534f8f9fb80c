// Commands 17 and 20: the property blob fetched by a worker and answered on the connection's thread
// (or ack 5 when none comes in time), and the status record answered at once.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/Spooler.h"
#include "platform/SpoolerFaults.h"
#include "printjobs/AsyncPropertyRequest.h"
#include "tests/printjobs/ProtoTestSupport.h"

using namespace prototest;
using platform::spooler::faults::Call;

namespace {

const std::u16string kDriver = u"Example Laser";

class PrinterPropsCommands : public ProtoTest {
protected:
    void SetUp() override
    {
        ProtoTest::SetUp();
        ASSERT_EQ(platform::spooler::AddDriver(platform::spooler::ExampleProfile(kDriver)), ERROR_SUCCESS);
        platform::spooler::PrinterSettings s;
        s.name = u"Alpha";
        s.driver = kDriver;
        ASSERT_EQ(platform::spooler::AddPrinter(s), ERROR_SUCCESS);
        Config().m_bWatchPrinters = 0;
        Config().m_bCachePrinterProperties = 0;
        CPrinterList& list = m_core->StartPrinterList();
        CPrinterInfo info;
        ASSERT_TRUE(list.GetPrinterInfo(u"Alpha", &info));
        m_id = std::to_string(info.m_nPrinterID);
        Accept();
    }
    void TearDown() override
    {
        platform::spooler::faults::Clear();
        CAsyncPropertyRequest::WaitForPendingRequests();
        ProtoTest::TearDown();
    }
    // Everything the connection sent until `bytes` have come (or the bound is reached).
    Bytes Collect(std::size_t bytes)
    {
        Bytes all;
        PumpUntil([&] {
            const Bytes more = Sent();
            all.insert(all.end(), more.begin(), more.end());
            return all.size() >= bytes;
        });
        return all;
    }
    static DWORD Le32At(const Bytes& b, std::size_t at)
    {
        DWORD v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
    std::string m_id;
};

TEST_F(PrinterPropsCommands, PropertiesAreAnsweredWithTheWholeBlobAsBuilt)
{
    Deliver(CommandHeader(m_id, 2, CMD_GET_PRINTER_PROPS, 0, 0x3FA));
    const Bytes answer = Collect(5);
    ASSERT_GE(answer.size(), 5u);
    EXPECT_EQ(answer[0], QV_ACK_OK);
    const Bytes rest = Collect(0);
    Bytes blob(answer.begin() + 1, answer.end());
    blob.insert(blob.end(), rest.begin(), rest.end());
    ASSERT_GE(blob.size(), 12u);
    EXPECT_EQ(Le32At(blob, 0), blob.size() - 4) << "the length field says what follows, and all of it came";
    EXPECT_EQ(Le32At(blob, 4), 6u);
    EXPECT_EQ(Proto().GetState(), CProto::WAITFORHEADER);
}

TEST_F(PrinterPropsCommands, UnknownPrinterGetsAck5)
{
    Deliver(CommandHeader("999", 2, CMD_GET_PRINTER_PROPS, 0, 0x3FA));
    EXPECT_EQ(Collect(1), Bytes{QV_ACK_NO_PROPS});
}

TEST_F(PrinterPropsCommands, SlowDriverGetsAck5AtTheTimeOutAndNothingAfterwards)
{
    Config().m_nPropertyRequestTimeout = 1;
    auto gate = platform::spooler::faults::HangDriver(Call::DeviceCapabilities);
    Deliver(CommandHeader(m_id, 2, CMD_GET_PRINTER_PROPS, 0, 0x3FA));
    EXPECT_EQ(Collect(1), Bytes{QV_ACK_NO_PROPS});
    gate->Release();
    CAsyncPropertyRequest::WaitForPendingRequests();
    // The worker's message arrives after the time-out was answered.
    PumpUntil([] { return true; });
    EXPECT_TRUE(Sent().empty());
}

TEST_F(PrinterPropsCommands, ConnectionDestroyedBeforeTheResultSendsNothingAndLosesNothing)
{
    auto gate = platform::spooler::faults::HangDriver(Call::DeviceCapabilities);
    Deliver(CommandHeader(m_id, 2, CMD_GET_PRINTER_PROPS, 0, 0x3FA));
    ASSERT_TRUE(gate->WaitUntilEntered(1, 20000));
    m_transport.reset();
    gate->Release();
    CAsyncPropertyRequest::WaitForPendingRequests();
    PumpUntil([] { return true; });
}

TEST_F(PrinterPropsCommands, StatusRecordCarriesTheSpoolersStatus)
{
    ASSERT_EQ(platform::spooler::SetPrinterStatus(u"Alpha", PRINTER_STATUS_PAPER_OUT), ERROR_SUCCESS);
    Deliver(CommandHeader(m_id, 2, CMD_GET_PRINTER_STATUS));
    const Bytes answer = Sent();
    ASSERT_EQ(answer.size(), 15u);
    EXPECT_EQ(answer[0], QV_ACK_OK);
    EXPECT_EQ(Bytes(answer.begin() + 1, answer.end()),
              Concat({Le16(14), Le16(0), Le32(PRINTER_STATUS_PAPER_OUT), Le32(0), Le16(0xFFFF)}));
}

TEST_F(PrinterPropsCommands, StatusOfAnUnknownPrinterGetsAck3)
{
    Deliver(CommandHeader("999", 2, CMD_GET_PRINTER_STATUS));
    EXPECT_EQ(Sent(), Bytes{QV_ACK_REJECT});
}

TEST(PropertyRequestNumbers, FollowOneAnotherAndWrapTo11)
{
    int previous = CAsyncPropertyRequest::NextRequestNumber();
    for (int i = 0; i < 0x8000; ++i) {
        const int next = CAsyncPropertyRequest::NextRequestNumber();
        EXPECT_EQ(next, previous == 0x7FFF ? 11 : previous + 1);
        previous = next;
    }
}

}  // namespace
