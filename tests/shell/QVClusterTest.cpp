// Cluster support against a cluster library of the test's own, offered as the built-in module
// "clusapi.dll": node states, the cluster's name in one or two queries, missing entry points, and
// every cluster handle given back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/config/Config.h"
#include "platform/Error.h"
#include "shell/QVCluster.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

namespace {

// What the fake library answers and what it saw. The entry points are plain functions, so they reach
// it through one static instance that each test resets.
struct FakeClusterState {
    // The defaults describe a running node on which every call succeeds, so a test sets only the
    // value it is about.
    DWORD nodeState = ClusterStateRunning;
    DWORD nodeStateError = ERROR_SUCCESS;
    DWORD openError = ERROR_SUCCESS;  // non-zero: OpenCluster fails with it
    DWORD infoError = ERROR_SUCCESS;  // non-zero: GetClusterInformation fails with it
    std::u16string name = u"PRINTCLUSTER";
    // One entry for each query, failed ones included, so its size is also the number of queries.
    std::vector<DWORD> infoLengths;  // the buffer lengths offered, in characters
    int opens = 0;
    int closes = 0;
    int portsCreated = 0;
    int portsClosed = 0;
    // Starts as a value other than the 0 the tests expect, so a port that was never created cannot
    // pass for an unfiltered one.
    DWORD portFilter = 0xFFFFFFFF;
    bool portWasNew = false;
    std::u16string resourceOpened;
    DWORD resourceNodeLength = 0;
    DWORD resourceGroupLength = 0;
    int resourcesClosed = 0;
};

// Reset by the fixture's constructor for each test. A value left over from another test would
// spoil the counts of opens and closes.
FakeClusterState g_fake;

// Three different non-null values that are never dereferenced. A handle given to the wrong close
// function shows up in the checks of the cluster and port functions.
HCLUSTER const kCluster = reinterpret_cast<HCLUSTER>(static_cast<UINT_PTR>(0x5100));
HCHANGE const kPort = reinterpret_cast<HCHANGE>(static_cast<UINT_PTR>(0x5200));
HRESOURCE const kResource = reinterpret_cast<HRESOURCE>(static_cast<UINT_PTR>(0x5300));

// The state is written even when the call reports an error, so a caller that looks at the state
// without checking the return value would take a failed call for a running node.
DWORD FakeGetNodeClusterState(LPCWSTR, LPDWORD state)
{
    *state = g_fake.nodeState;
    return g_fake.nodeStateError;
}

HCLUSTER FakeOpenCluster(LPCWSTR)
{
    if (g_fake.openError != ERROR_SUCCESS) {
        // The caller gets only null as the result and has to fetch the reason with GetLastError.
        SetLastError(g_fake.openError);
        return nullptr;
    }
    // Only successful opens are counted, so opens and closes must be equal once the object is
    // done.
    ++g_fake.opens;
    return kCluster;
}

BOOL FakeCloseCluster(HCLUSTER cluster)
{
    EXPECT_EQ(cluster, kCluster);
    ++g_fake.closes;
    return TRUE;
}

DWORD FakeGetClusterInformation(HCLUSTER cluster, LPWSTR name, LPDWORD length, LPCLUSTERVERSIONINFO)
{
    EXPECT_EQ(cluster, kCluster);
    // Recorded before any result is chosen, and before the length is overwritten below.
    g_fake.infoLengths.push_back(*length);
    if (g_fake.infoError != ERROR_SUCCESS) return g_fake.infoError;
    const DWORD needed = static_cast<DWORD>(g_fake.name.size());
    // The length counts characters and has to leave room for the terminator: 255 characters fit in
    // a buffer of 256, 256 do not. The length handed back is without the terminator, so the caller
    // must add one for its second query.
    if (*length <= needed) {
        *length = needed;
        return ERROR_MORE_DATA;
    }
    g_fake.name.copy(name, needed);
    // copy() writes no terminator, so it is added here; the check above made sure that there is
    // room.
    name[needed] = 0;
    *length = needed;
    return ERROR_SUCCESS;
}

HCHANGE FakeCreateClusterNotifyPort(HCHANGE change, HCLUSTER, DWORD filter, DWORD_PTR)
{
    // Passing this special value instead of an existing port asks for a new port.
    g_fake.portWasNew = change == INVALID_HANDLE_VALUE_CHANGE;
    g_fake.portFilter = filter;
    ++g_fake.portsCreated;
    return kPort;
}

BOOL FakeCloseClusterNotifyPort(HCHANGE port)
{
    EXPECT_EQ(port, kPort);
    ++g_fake.portsClosed;
    return TRUE;
}

HRESOURCE FakeOpenClusterResource(HCLUSTER, LPCWSTR name)
{
    // Only the request is recorded and the open always succeeds; the tests look at the name and at
    // the matching close.
    g_fake.resourceOpened = name;
    return kResource;
}

CLUSTER_RESOURCE_STATE FakeGetClusterResourceState(HRESOURCE, LPWSTR, LPDWORD nodeLength, LPWSTR, LPDWORD groupLength)
{
    // Keeps the buffer sizes offered and leaves the buffers unwritten, so the caller must not
    // count on their content from this library.
    g_fake.resourceNodeLength = *nodeLength;
    g_fake.resourceGroupLength = *groupLength;
    return ClusterResourceOnline;
}

BOOL FakeCloseClusterResource(HRESOURCE)
{
    ++g_fake.resourcesClosed;
    return TRUE;
}

// Entry points the class binds but these tests never call.
DWORD NotCalled() { ADD_FAILURE() << "an entry point no test expects was called"; return ERROR_CALL_NOT_IMPLEMENTED; }

using platform::modules::Proc;

platform::modules::SymbolTable FullLibrary()
{
    // The names bound to NotCalled still have to be in the table: binding stops at the first one
    // missing, and names after it would stay unbound.
    platform::modules::SymbolTable table;
    for (const char* name : {"GetClusterNotify", "GetClusterKey", "ClusterRegCreateKey", "ClusterRegCloseKey",
                             "ClusterRegEnumKey", "GetClusterResourceKey", "ClusterRegOpenKey", "ClusterRegSetValue",
                             "ClusterRegQueryValue", "ClusterRegEnumValue", "ClusterRegDeleteValue",
                             "RegisterClusterNotify"})
        table[name] = Proc(&NotCalled);
    table["GetNodeClusterState"] = Proc(&FakeGetNodeClusterState);
    table["OpenCluster"] = Proc(&FakeOpenCluster);
    table["CloseCluster"] = Proc(&FakeCloseCluster);
    table["GetClusterInformation"] = Proc(&FakeGetClusterInformation);
    table["CreateClusterNotifyPort"] = Proc(&FakeCreateClusterNotifyPort);
    table["CloseClusterNotifyPort"] = Proc(&FakeCloseClusterNotifyPort);
    table["OpenClusterResource"] = Proc(&FakeOpenClusterResource);
    table["GetClusterResourceState"] = Proc(&FakeGetClusterResourceState);
    table["CloseClusterResource"] = Proc(&FakeCloseClusterResource);
    // Returned by value, so a test can erase one name from its own copy before offering it.
    return table;
}

class ClusterTest : public testsupport::StateDirTest {
protected:
    // Runs before SetUp and the test body, so a test may set g_fake from its first line on.
    ClusterTest() { g_fake = FakeClusterState(); }
    // Runs after the body's local cluster objects are gone and have freed the library, and leaves
    // no module behind for the test that expects none.
    ~ClusterTest() override { platform::modules::UnregisterFakeModule(u"clusapi.dll"); }

    void OfferLibrary(platform::modules::SymbolTable table = FullLibrary())
    {
        // The table holds plain function pointers that read g_fake at each call, so a test may
        // change the answers after the library is offered.
        platform::modules::RegisterFakeModule(u"clusapi.dll", std::move(table));
    }
};

TEST_F(ClusterTest, WithoutTheLibraryNothingIsAClusterAndTheConfigServerStaysEmpty)
{
    // OfferLibrary was not called, so there is no module to load, and each call has to fail in its
    // own way without crashing.
    EXPECT_FALSE(CQVCluster::IsClusterNode());
    CQVCluster cluster;
    CString name(u"before");
    EXPECT_EQ(cluster.GetClusterName(name), ERROR_INVALID_HANDLE);
    // A failed query leaves the caller's string as it was.
    EXPECT_EQ(name.Str(), u"before");
    EXPECT_FALSE(cluster.CreateNotifyPort());
    EXPECT_EQ(cluster.QueryServiceResourceState(), 0u);

    CQVClusterServices services;
    CFullConfiguration config(FALSE);
    // Unlike GetClusterName, GetConfigServer clears what the string held, so an old server name
    // cannot stay in use after a failure.
    CString server(u"stale");
    config.GetConfigServer(server);
    EXPECT_TRUE(server.IsEmpty());
}

struct NodeCase {
    const char* what;
    DWORD state;
    DWORD callError;
    BOOL node;
    friend void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.what; }
};

class NodeStates : public ClusterTest, public ::testing::WithParamInterface<NodeCase> {};

// Not installed and not configured make no node, while a stopped service does, since it is
// installed and may start again. The last row returns an error together with a running state, and
// the error must win.
TEST_P(NodeStates, OnlyAnInstalledClusterServiceMakesANode)
{
    g_fake.nodeState = GetParam().state;
    g_fake.nodeStateError = GetParam().callError;
    OfferLibrary();
    EXPECT_EQ(CQVCluster::IsClusterNode(), GetParam().node);
    // The static check loads the library for itself and has to free it, or each call would leave
    // one more reference.
    EXPECT_EQ(platform::modules::FindLoadedModule(u"clusapi.dll"), nullptr) << "the private load is freed again";
}

INSTANTIATE_TEST_SUITE_P(
    QVCluster, NodeStates,
    ::testing::Values(NodeCase{"not installed", ClusterStateNotInstalled, ERROR_SUCCESS, FALSE},
                      NodeCase{"not configured", ClusterStateNotConfigured, ERROR_SUCCESS, FALSE},
                      NodeCase{"installed but stopped", ClusterStateNotRunning, ERROR_SUCCESS, TRUE},
                      NodeCase{"running", ClusterStateRunning, ERROR_SUCCESS, TRUE},
                      NodeCase{"failed call with a running state left behind", ClusterStateRunning,
                               ERROR_ACCESS_DENIED, FALSE}),
    testsupport::CaseName());

TEST_F(ClusterTest, ALibraryWithoutTheNodeStateIsNoNode)
{
    auto table = FullLibrary();
    // The library is found but the entry point is not; that has to count as no node and not lead
    // to a call through a null pointer.
    table.erase("GetNodeClusterState");
    OfferLibrary(std::move(table));
    EXPECT_FALSE(CQVCluster::IsClusterNode());
}

struct NameCase {
    const char* what;
    std::size_t length;
    std::vector<DWORD> queries;  // buffer lengths offered, in characters
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }
};

class ClusterNames : public ClusterTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ClusterNames, TheWholeNameComesBackInOneOrTwoQueries)
{
    std::u16string expected;
    // The letters run from A to Z and start again, so index 26 is A once more. A name that is cut
    // or shifted therefore differs from the expected one, which a row of equal letters would hide
    // when shifted.
    for (std::size_t i = 0; i < GetParam().length; ++i) expected.push_back(static_cast<char16_t>(u'A' + i % 26));
    g_fake.name = expected;
    OfferLibrary();
    // Declared outside the block, so it can be checked after the cluster object and its library
    // are gone.
    CString name;
    {
        CQVCluster cluster;
        EXPECT_EQ(cluster.GetClusterName(name), ERROR_SUCCESS);
    }
    EXPECT_EQ(name.Str(), expected);
    EXPECT_EQ(g_fake.infoLengths, GetParam().queries);
    // The second query uses the handle of the first: even with two queries there is one open and
    // one close.
    EXPECT_EQ(g_fake.opens, 1);
    EXPECT_EQ(g_fake.closes, 1);
    EXPECT_EQ(platform::modules::FindLoadedModule(u"clusapi.dll"), nullptr) << "the object frees its library";
}

// The first buffer has 256 characters. A name of 255 fits with its terminator. One of 256 is
// answered with ERROR_MORE_DATA and the length 256, so the second query offers 257; for 1000
// characters it offers 1001.
INSTANTIATE_TEST_SUITE_P(QVCluster, ClusterNames,
                         ::testing::Values(NameCase{"short", 12, {256}},
                                           NameCase{"longest that fits", 255, {256}},
                                           NameCase{"one too long", 256, {256, 257}},
                                           NameCase{"far too long", 1000, {256, 1001}}),
                         testsupport::CaseName());

TEST_F(ClusterTest, FailuresReportTheirErrorAndCloseWhatWasOpened)
{
    OfferLibrary();
    CString name(u"kept");
    {
        g_fake.openError = 1722;
        CQVCluster cluster;
        EXPECT_EQ(cluster.GetClusterName(name), 1722u);
        // The open failed, so there is no handle, and closing anything here would be wrong.
        EXPECT_EQ(g_fake.closes, 0);
    }
    {
        // The first block opened and closed nothing, so both counts are still 0 and the expected 1
        // comes from this block alone.
        g_fake.openError = ERROR_SUCCESS;
        g_fake.infoError = ERROR_ACCESS_DENIED;
        CQVCluster cluster;
        EXPECT_EQ(cluster.GetClusterName(name), ERROR_ACCESS_DENIED);
        EXPECT_EQ(g_fake.opens, 1);
        // The handle has to be closed on the error path too, not only after a successful query.
        EXPECT_EQ(g_fake.closes, 1);
    }
    EXPECT_EQ(name.Str(), u"kept");
}

struct MissingCase {
    const char* what;
    const char* missing;
    DWORD result;
    friend void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.what; }
};

class MissingEntryPoints : public ClusterTest, public ::testing::WithParamInterface<MissingCase> {};

// Binding stops at the first name missing; the name query works as long as its three are bound.
TEST_P(MissingEntryPoints, TheNameNeedsOpenQueryAndClose)
{
    auto table = FullLibrary();
    // Each row takes out one name only, so the result shows what that one entry point is needed
    // for.
    table.erase(GetParam().missing);
    OfferLibrary(std::move(table));
    CQVCluster cluster;
    CString name;
    EXPECT_EQ(cluster.GetClusterName(name), GetParam().result);
    // Holds in both outcomes: 0 and 0 when one of the three is missing, 1 and 1 when the query
    // works.
    EXPECT_EQ(g_fake.opens, g_fake.closes);
}

// The last two rows lack names that are bound after the three, so the query still succeeds. Moving
// one of those names ahead of the three in the binding order would break it.
INSTANTIATE_TEST_SUITE_P(
    QVCluster, MissingEntryPoints,
    ::testing::Values(MissingCase{"OpenCluster", "OpenCluster", ERROR_INVALID_HANDLE},
                      MissingCase{"GetClusterInformation", "GetClusterInformation", ERROR_INVALID_HANDLE},
                      MissingCase{"CloseCluster", "CloseCluster", ERROR_INVALID_HANDLE},
                      MissingCase{"GetClusterNotify after the three", "GetClusterNotify", ERROR_SUCCESS},
                      MissingCase{"the last one", "CloseClusterNotifyPort", ERROR_SUCCESS}),
    testsupport::CaseName());

TEST_F(ClusterTest, TheConfigServerIsTheClusterNameOnANode)
{
    OfferLibrary();
    // The configuration reaches the cluster through this registered object and is never given it
    // directly, so it has to live as long as the queries.
    CQVClusterServices services;
    CFullConfiguration config(FALSE);
    CString server;
    config.GetConfigServer(server);
    EXPECT_EQ(server.Str(), u"PRINTCLUSTER");

    // A stopped cluster service still makes a node, so the name is asked; its failure leaves it empty.
    g_fake.nodeState = ClusterStateNotRunning;
    g_fake.openError = 1722;
    config.GetConfigServer(server);
    EXPECT_TRUE(server.IsEmpty());
    // Still the one query of the first call: the open failed before a second name query could be
    // made.
    EXPECT_EQ(g_fake.infoLengths.size(), 1u);

    // The open would work again now, so only the node check can keep the name from being asked.
    g_fake.nodeState = ClusterStateNotInstalled;
    g_fake.openError = ERROR_SUCCESS;
    config.GetConfigServer(server);
    EXPECT_TRUE(server.IsEmpty());
    EXPECT_EQ(g_fake.opens, 1) << "no name is asked of a computer that is no node";
}

TEST_F(ClusterTest, TheRegistrationEndsWithItsObject)
{
    {
        CQVClusterServices services;
        // The constructor registers the object and the destructor takes it out, so no pointer to a
        // dead object is left behind.
        EXPECT_EQ(GetClusterServices(), &services);
    }
    EXPECT_EQ(GetClusterServices(), nullptr);
}

TEST_F(ClusterTest, ANotificationPortIsNewUnfilteredAndClosedWithTheObject)
{
    OfferLibrary();
    {
        CQVCluster cluster;
        EXPECT_TRUE(cluster.CreateNotifyPort());
        // The first call passes the special value for a new port; the filter 0 expected next means
        // that no event types were chosen.
        EXPECT_TRUE(g_fake.portWasNew);
        EXPECT_EQ(g_fake.portFilter, 0u);
        EXPECT_EQ(g_fake.opens, 1);
        // The cluster handle is closed as soon as the port exists, while the object is still
        // alive; only the port is kept until the end.
        EXPECT_EQ(g_fake.closes, 1);
        EXPECT_TRUE(cluster.CreateNotifyPort());
        EXPECT_EQ(g_fake.portsClosed, 1) << "a second port replaces the first";
    }
    EXPECT_EQ(g_fake.portsCreated, 2);
    // The first port was closed by the second call and the second by the destructor, so two
    // created ports give two closes.
    EXPECT_EQ(g_fake.portsClosed, 2);
}

TEST_F(ClusterTest, TheServiceResourceIsAskedOnlyOnANode)
{
    OfferLibrary();
    {
        CQVCluster cluster;
        // Both halves expect 0, so the result does not tell them apart. What counts is the record:
        // the resource is opened on a node and is not touched elsewhere.
        EXPECT_EQ(cluster.QueryServiceResourceState(), 0u);
    }
    EXPECT_EQ(g_fake.resourceOpened, u"Orv32Svc");
    // These are the sizes offered for the node and the group name, in characters.
    EXPECT_EQ(g_fake.resourceNodeLength, 255u);
    EXPECT_EQ(g_fake.resourceGroupLength, 255u);
    EXPECT_EQ(g_fake.resourcesClosed, 1);
    // The cluster handle that was opened to reach the resource is given back as well.
    EXPECT_EQ(g_fake.opens, g_fake.closes);

    // The library stays registered and reads the new state at its next call. The reset also clears
    // the resource name, which would otherwise still hold the one from the first half.
    g_fake = FakeClusterState();
    g_fake.nodeState = ClusterStateNotConfigured;
    CQVCluster cluster;
    EXPECT_EQ(cluster.QueryServiceResourceState(), 0u);
    EXPECT_TRUE(g_fake.resourceOpened.empty());
}

}  // namespace
