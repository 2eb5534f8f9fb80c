/*
 * Checks the defaults of a new connection record and the test for whether two records describe
 * different connections. Each case starts from two equal records, changes one or both through
 * small functions, and compares them in both directions. The mode decides first: when both records
 * have mode 0, a different server does not count.
 */
#include "foundation/config/QVConnInfo.h"

#include <gtest/gtest.h>

#include "tests/support/CaseName.h"

namespace {

TEST(ConnSvcInfo, NewRecordHasItsDefaults)
{
    CONNSVCINFO info;
    EXPECT_EQ(info.m_nInitialConnectionCount, 2u);
    EXPECT_EQ(info.m_nMaxConnectionCount, 100u);
    EXPECT_EQ(info.m_nConnKeepAlive, 0u);
    EXPECT_EQ(info.m_nConnPort, 4001u);
    EXPECT_EQ(info.m_nConnWait, 300u);
    EXPECT_EQ(info.m_nQVIdleTimeout, 0u);
    EXPECT_TRUE(info.m_strConnServer.IsEmpty());
    CQVConnInfo conn;
    EXPECT_EQ(conn.m_nConnMode, 0u);
    // The server is empty and the mode is 0 by default, so neither question is answered with yes.
    EXPECT_FALSE(conn.HasConnServer());
    EXPECT_FALSE(conn.UsesConnService());
}

struct DifferenceCase {
    const char* what;
    void (*changeA)(CQVConnInfo&);
    void (*changeB)(CQVConnInfo&);
    BOOL expected;
    friend void PrintTo(const DifferenceCase& c, std::ostream* os) { *os << c.what; }
};

class IsDifferent : public ::testing::TestWithParam<DifferenceCase> {};

TEST_P(IsDifferent, OnlyWhatIdentifiesTheConnectionCounts)
{
    CQVConnInfo a;
    CQVConnInfo b;
    // Server, client ID and key start out equal and filled in, so a difference can come only from
    // the case's own change, such as client ID 12 against 13.
    for (CQVConnInfo* c : {&a, &b}) {
        c->m_Info.m_strConnServer = u"conn.example";
        c->m_Info.m_nConnUID = 12;
        c->m_Info.m_nConnAuthKey = 34;
    }
    GetParam().changeA(a);
    GetParam().changeB(b);
    EXPECT_EQ(CQVConnInfo::IsDifferent(a, b), GetParam().expected);
    // The answer must not depend on which record comes first.
    EXPECT_EQ(CQVConnInfo::IsDifferent(b, a), GetParam().expected);
}

void Nothing(CQVConnInfo&) {}
void Mode1(CQVConnInfo& c) { c.m_nConnMode = 1; }
void Mode2(CQVConnInfo& c) { c.m_nConnMode = 2; }
void OtherServer(CQVConnInfo& c) { c.m_Info.m_strConnServer = u"other.example"; }
// Mode 1 is set as well because the server is ignored while both records are at mode 0.
void Mode1OtherServer(CQVConnInfo& c) { Mode1(c); OtherServer(c); }
// Server names are compared without regard to case, so this is still the same connection.
void Mode1UpperServer(CQVConnInfo& c) { Mode1(c); c.m_Info.m_strConnServer = u"CONN.Example"; }
// Changes wait, proxy, keep-alive and maximum count at once; a single FALSE then shows that none
// of them counts.
void Mode1Wait(CQVConnInfo& c) { Mode1(c); c.m_Info.m_nConnWait = 1; c.m_Info.m_strProxyServer = u"p"; c.m_Info.m_nConnKeepAlive = 9; c.m_Info.m_nMaxConnectionCount = 3; }
void Mode1Uid(CQVConnInfo& c) { Mode1(c); c.m_Info.m_nConnUID = 13; }
void Mode1Key(CQVConnInfo& c) { Mode1(c); c.m_Info.m_nConnAuthKey = 35; }
// The other record keeps the default 4001, so the ports differ by one.
void Mode1Port(CQVConnInfo& c) { Mode1(c); c.m_Info.m_nConnPort = 4002; }

// The third and fourth cases differ in the server alike. At mode 0 on both sides the result is
// FALSE, at mode 1 it is TRUE.
INSTANTIATE_TEST_SUITE_P(QVConnInfo, IsDifferent,
                         ::testing::Values(DifferenceCase{"same", Mode1, Mode1, FALSE},
                                           DifferenceCase{"mode differs", Mode1, Mode2, TRUE},
                                           DifferenceCase{"mode 0, servers differ", Nothing, OtherServer, FALSE},
                                           DifferenceCase{"server differs", Mode1, Mode1OtherServer, TRUE},
                                           DifferenceCase{"server differs in case only", Mode1, Mode1UpperServer, FALSE},
                                           DifferenceCase{"wait, proxy, keep-alive, counts", Mode1, Mode1Wait, FALSE},
                                           DifferenceCase{"client ID", Mode1, Mode1Uid, TRUE},
                                           DifferenceCase{"key", Mode1, Mode1Key, TRUE},
                                           DifferenceCase{"port", Mode1, Mode1Port, TRUE}),
    testsupport::CaseName());

}  // namespace
