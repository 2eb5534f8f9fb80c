// Print ticket translation while the print ticket API is not part of the platform: nothing is found,
// which is no failure, and a printer's advanced capabilities are never made up.
#include "printtickets/PrintTicket.h"

#include "tests/foundation/TraceFile.h"

using Orvalis::QVPairline::Protocol::CParamSet;

namespace {

class PrintTicketTest : public testsupport::TraceFileTest {
protected:
    void SetUp() override { EnableTrace(0xF); }
    bool Traced(const std::string& text) const
    {
        for (const auto& line : Lines()) {
            if (AfterPrefix(line).find(text) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(PrintTicketTest, WithoutThePrintTicketApiNothingIsFound)
{
    CParamSet caps;
    caps.SetInt32(2, 0x8, 0);  // left from an earlier pass
    CPrintTicketTranslation translation;
    EXPECT_TRUE(translation.GetAdvancedCaps(u"Office", &caps, u"/opt/map.xml"));
    EXPECT_EQ(caps.GetInt32(2, 0), 0);
    EXPECT_EQ(caps.ChildCount(), 1u);
    EXPECT_TRUE(Traced("could not load prntvpt.dll - no support for print tickets"));
}

TEST_F(PrintTicketTest, NoPrinterNameIsTheOnlyFailure)
{
    CParamSet caps;
    caps.SetInt32(2, 0x8, 0);
    CPrintTicket ticket(nullptr);
    EXPECT_FALSE(ticket.GetAdvancedCaps(nullptr, &caps, u""));
    EXPECT_EQ(caps.GetInt32(2, 0), 0);
}

}  // namespace
