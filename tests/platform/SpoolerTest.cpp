/*
 * Checks the byte offsets of DEVMODEW fields and the way DocumentPropertiesW passes a call to a
 * hook registered under a device name. Each hook stands in for a printer driver and either records
 * its arguments or throws. Hooks outlive the test body that set them, so a test registers its own
 * before the call and the fixture clears them afterwards.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "platform/Spooler.h"

namespace {

TEST(DevMode, KeepsTheWindowsLayout)
{
    // The device name comes first with 32 UTF-16 units, so 32 * 2 = 64. A field inserted or
    // resized would move the later offsets, and settings stored or exchanged as plain bytes would
    // be misread.
    EXPECT_EQ(offsetof(DEVMODEW, dmSpecVersion), 64u);
    EXPECT_EQ(offsetof(DEVMODEW, dmSize), 68u);
    EXPECT_EQ(offsetof(DEVMODEW, dmDriverExtra), 70u);
    EXPECT_EQ(offsetof(DEVMODEW, dmFields), 72u);
    EXPECT_EQ(offsetof(DEVMODEW, dmOrientation), 76u);
    EXPECT_EQ(offsetof(DEVMODEW, dmCopies), 86u);
    EXPECT_EQ(offsetof(DEVMODEW, dmColor), 92u);
    EXPECT_EQ(offsetof(DEVMODEW, dmCollate), 100u);
    EXPECT_EQ(offsetof(DEVMODEW, dmFormName), 102u);
    EXPECT_EQ(offsetof(DEVMODEW, dmLogPixels), 166u);
    EXPECT_EQ(offsetof(DEVMODEW, dmBitsPerPel), 168u);
    EXPECT_EQ(offsetof(DEVMODEW, dmNup), 180u);
    EXPECT_EQ(offsetof(DEVMODEW, dmPanningHeight), 216u);
}

class DriverHooks : public ::testing::Test {
protected:
    // Runs after a failed test too, so a hook that captured a test's locals by reference cannot be
    // called by a later one.
    void TearDown() override { platform::drivers::ClearDriverHooks(); }
};

TEST_F(DriverHooks, WithoutADriverTheCallFails)
{
    char16_t device[] = u"Nobody's Printer";
    // Cleared so that the error checked below must come from this call.
    SetLastError(0);
    EXPECT_EQ(DocumentPropertiesW(nullptr, nullptr, device, nullptr, nullptr, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DriverHooks, TheDeviceDriverGetsExactlyTheArguments)
{
    // An invented value, never used as a real handle; it only has to arrive unchanged.
    HANDLE printer = reinterpret_cast<HANDLE>(0x4711);
    DEVMODEW in{}, out{};
    // Starts non-null because null is the expected result. Otherwise the check would pass even if
    // the hook never ran.
    HWND seenWindow = reinterpret_cast<HWND>(1);
    HANDLE seenPrinter = nullptr;
    PDEVMODEW seenOut = nullptr, seenIn = nullptr;
    DWORD seenMode = 0;
    platform::drivers::SetDocumentPropertiesHook(u"Office Laser", [&](HWND w, HANDLE p, LPWSTR, PDEVMODEW o, PDEVMODEW i, DWORD m) {
        seenWindow = w;
        seenPrinter = p;
        seenOut = o;
        seenIn = i;
        seenMode = m;
        if (o != nullptr) o->dmCopies = 3;
        return IDOK;
    });
    // Spelled differently from the registration to show that device names match without regard to
    // case.
    char16_t device[] = u"OFFICE LASER";
    EXPECT_EQ(DocumentPropertiesW(nullptr, printer, device, &out, &in, DM_OUT_BUFFER | DM_IN_BUFFER), IDOK);
    EXPECT_EQ(seenWindow, nullptr);
    EXPECT_EQ(seenPrinter, printer);
    EXPECT_EQ(seenOut, &out);
    EXPECT_EQ(seenIn, &in);
    EXPECT_EQ(seenMode, DM_OUT_BUFFER | DM_IN_BUFFER);
    EXPECT_EQ(out.dmCopies, 3);

    // Registering a null hook, again in another spelling, removes the driver, so the same call
    // fails as it does for an unknown device.
    platform::drivers::SetDocumentPropertiesHook(u"office laser", nullptr);
    EXPECT_EQ(DocumentPropertiesW(nullptr, printer, device, &out, &in, 0), -1);
}

TEST_F(DriverHooks, ACrashingDriverThrowsOutOfTheCall)
{
    // The return type is spelled out because a lambda without a return statement would be deduced
    // as void.
    platform::drivers::SetDocumentPropertiesHook(u"Broken", [](HWND, HANDLE, LPWSTR, PDEVMODEW, PDEVMODEW, DWORD) -> LONG {
        throw platform::DriverCrash{EXCEPTION_ACCESS_VIOLATION};
    });
    char16_t device[] = u"Broken";
    try {
        DocumentPropertiesW(nullptr, nullptr, device, nullptr, nullptr, 0);
        FAIL() << "the crash did not leave the call";
    } catch (const platform::DriverCrash& crash) {
        EXPECT_EQ(crash.code, EXCEPTION_ACCESS_VIOLATION);
    }
}

}  // namespace
