/*
 * Checks a value type that holds one binary SID, and an ordered set of such values. The SIDs are
 * written out as bytes: revision, sub-authority count, six authority bytes, then four
 * little-endian bytes for each sub-authority, so the length is 8 + 4 * count. Bad input to Set is
 * reported by throwing _com_error, which a helper turns into a comparable HRESULT.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "foundation/security/PSid.h"
#include "platform/Error.h"
#include "tests/support/CaseName.h"

namespace {

using Bytes = std::vector<BYTE>;

CPSID Sid(const Bytes& bytes) { return CPSID(bytes.data(), bytes.size()); }

const Bytes kSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
const Bytes kLocalService = {1, 1, 0, 0, 0, 0, 0, 5, 19, 0, 0, 0};
const Bytes kNtAuthority = {1, 0, 0, 0, 0, 0, 0, 5};
// Count 2 gives 8 + 2 * 4 = 16 bytes. The last four, 0x20 2 0 0, are 2 * 256 + 32 = 544.
const Bytes kAdministrators = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};

// S_OK means that nothing was thrown. Exceptions of other types pass through and fail the test.
HRESULT Thrown(const std::function<void()>& action)
{
    try {
        action();
    } catch (const _com_error& e) {
        return e.Error();
    }
    return S_OK;
}

TEST(PSid, HoldsExactlyTheSidsBytes)
{
    Bytes withTail = kSystem;
    // 15 bytes go in, but the count byte 1 makes the SID 12 long, so the tail must be dropped.
    withTail.insert(withTail.end(), {9, 9, 9});
    const CPSID sid = Sid(withTail);
    EXPECT_EQ(sid.GetLength(), 12u);
    EXPECT_TRUE(sid == Sid(kSystem));
    EXPECT_TRUE(sid.Equals(kSystem.data(), kSystem.size()));
    EXPECT_FALSE(sid.Equals(kLocalService.data(), kLocalService.size()));
    EXPECT_FALSE(sid.Equals(kSystem.data(), 11));  // cut short: no SID at all
}

TEST(PSid, InvalidSidKeepsThePreviousOne)
{
    CPSID sid = Sid(kSystem);
    const Bytes revisionTwo = {2, 0, 0, 0, 0, 0, 0, 5};
    // The count byte promises two sub-authorities, 16 bytes, but only 12 are there.
    const Bytes cutShort = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0};
    for (const Bytes* bad : {&revisionTwo, &cutShort}) {
        EXPECT_EQ(Thrown([&] { sid.Set(bad->data(), bad->size()); }), HRESULT_FROM_WIN32(ERROR_INVALID_SID));
        // Set has to check the new bytes before it gives up the old ones.
        EXPECT_TRUE(sid == Sid(kSystem));
    }
    EXPECT_EQ(Thrown([&] { sid.Set(nullptr, 0); }), HRESULT_FROM_WIN32(ERROR_INVALID_SID));
    // The copy must not share bytes that change when sid is set again.
    const CPSID copy = sid;
    sid.Set(kLocalService.data(), kLocalService.size());
    EXPECT_TRUE(copy == Sid(kSystem));
}

struct OrderCase {
    const char* what;
    Bytes left;  // empty: an empty CPSID
    Bytes right;
    bool less;
    friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.what; }
};

class PSidOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PSidOrder, OrdersByBytesThenLength)
{
    const auto& c = GetParam();
    const CPSID left = c.left.empty() ? CPSID() : Sid(c.left);
    const CPSID right = c.right.empty() ? CPSID() : Sid(c.right);
    EXPECT_EQ(left < right, c.less);
    // Only bites where less is true: the reverse comparison must then be false, as a strict order
    // requires.
    EXPECT_FALSE(right < left && c.less);
}

// kSystem and kLocalService first differ in the ninth byte, 18 against 19. kNtAuthority and
// kSystem already differ in the second, count 0 against 1.
INSTANTIATE_TEST_SUITE_P(PSid, PSidOrder,
                         ::testing::Values(OrderCase{"bytes decide", kSystem, kLocalService, true},
                                           OrderCase{"bytes decide the other way", kLocalService, kSystem, false},
                                           OrderCase{"fewer sub-authorities first", kNtAuthority, kSystem, true},
                                           OrderCase{"empty first", {}, kNtAuthority, true},
                                           OrderCase{"empty not before empty", {}, {}, false},
                                           OrderCase{"equal", kSystem, kSystem, false}),
                         testsupport::CaseName());

TEST(PSidSet, WalksInOrderAndFinds)
{
    CPSIDSet set;
    EXPECT_TRUE(set.Add(kLocalService.data(), kLocalService.size()));
    EXPECT_TRUE(set.Add(Sid(kAdministrators)));
    EXPECT_TRUE(set.Add(Sid(kSystem)));
    // A duplicate is refused, so four calls of Add leave three entries.
    EXPECT_FALSE(set.Add(Sid(kSystem)));
    EXPECT_EQ(set.Size(), 3u);
    std::vector<DWORD> lengths;
    for (const CPSID& sid : set) lengths.push_back(sid.GetLength());
    // {1,1,..,18} < {1,1,..,19} < {1,2,...}: the count byte decides before the RIDs.
    EXPECT_EQ(lengths, (std::vector<DWORD>{12, 12, 16}));
    EXPECT_TRUE(set.Contains(kAdministrators.data(), kAdministrators.size()));
    EXPECT_FALSE(set.Contains(kNtAuthority.data(), kNtAuthority.size()));
    // Five bytes are less than the 8-byte fixed part; the lookup answers false and does not throw.
    EXPECT_FALSE(set.Contains(kSystem.data(), 5));
    EXPECT_TRUE(set.Remove(Sid(kSystem)));
    EXPECT_FALSE(set.Contains(Sid(kSystem)));
}

}  // namespace
