// A machine with one driver ("Example Laser", colour and duplex) and printers the test adds, in a fresh
// state directory; faults, driver hooks and the thread's user are reset after each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/Spooler.h"
#include "platform/SpoolerFaults.h"
#include "tests/support/TestStateDir.h"

namespace spoolertest {

inline const std::u16string kDriver = u"Example Laser";
// SetUp registers this one with both optional ExampleProfile arguments false, where kDriver takes
// the defaults.
inline const std::u16string kMonoDriver = u"Example Mono";

// The result of ClosePrinter is dropped, so a close that fails here goes unnoticed; tests that
// care call ClosePrinter themselves.
struct PrinterCloser {
    void operator()(void* handle) const
    {
        if (handle != nullptr) ClosePrinter(handle);
    }
};
using Printer = std::unique_ptr<void, PrinterCloser>;

// Uses EXPECT because ASSERT cannot return a value. After a failed open the test carries on with
// an empty Printer.
inline Printer OpenNamed(const std::u16string& name)
{
    std::u16string n = name;
    HANDLE h = nullptr;
    EXPECT_TRUE(OpenPrinterW(n.data(), &h, nullptr)) << "error " << GetLastError();
    return Printer(h);
}

class SpoolerFixture : public testsupport::StateDirTest {
protected:
    // Drivers are registered here so that tests can add printers that name them.
    void SetUp() override
    {
        ASSERT_EQ(platform::spooler::AddDriver(platform::spooler::ExampleProfile(kDriver)), ERROR_SUCCESS);
        ASSERT_EQ(platform::spooler::AddDriver(platform::spooler::ExampleProfile(kMonoDriver, false, false)),
                  ERROR_SUCCESS);
    }

    // A fixture that overrides this has to call it, or hooks and the thread's user carry over into
    // the next test.
    void TearDown() override
    {
        platform::spooler::faults::Clear();
        platform::drivers::ClearDriverHooks();
        platform::registry::SetThreadUserHive({});
    }

    // A failed ASSERT in here ends this helper only; the calling test goes on without the printer.
    static void AddLocal(const std::u16string& name, const std::u16string& driver = kDriver,
                         const std::u16string& comment = {}, const std::u16string& location = {})
    {
        platform::spooler::PrinterSettings s;
        s.name = name;
        s.driver = driver;
        s.port = u"NUL:";
        s.comment = comment;
        s.location = location;
        ASSERT_EQ(platform::spooler::AddPrinter(s), ERROR_SUCCESS);
    }

    // A printer as an administrator's tool writes it: the key and a few values, nothing more.
    static void RegisterPrinterByHand(const std::u16string& name, const std::u16string& driver)
    {
        std::u16string path = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + name;
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminator: "Example Laser" has 13 characters, so
        // (13 + 1) * 2 = 28.
        EXPECT_EQ(RegSetValueExW(key, u"Printer Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver.c_str()),
                                 static_cast<DWORD>((driver.size() + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    static Printer Open(const std::u16string& name) { return OpenNamed(name); }

    // The two-call size protocol done right: the size, then the data.
    static std::vector<BYTE> Enum(DWORD flags, DWORD level, DWORD& count, LPWSTR name = nullptr)
    {
        DWORD needed = 0;
        count = 0;
        // Success without a buffer means there is nothing to list, so the result is empty and
        // count tells the caller so.
        if (EnumPrintersW(flags, name, level, nullptr, 0, &needed, &count)) return {};
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> buffer(needed);
        EXPECT_TRUE(EnumPrintersW(flags, name, level, buffer.data(), needed, &needed, &count)) << GetLastError();
        return buffer;
    }

    // Has no empty case, unlike Enum: a printer's record always takes some bytes, so the size
    // query must fail.
    static std::vector<BYTE> Get(HANDLE printer, DWORD level)
    {
        DWORD needed = 0;
        EXPECT_FALSE(GetPrinterW(printer, level, nullptr, 0, &needed));
        std::vector<BYTE> buffer(needed);
        EXPECT_TRUE(GetPrinterW(printer, level, buffer.data(), needed, &needed)) << GetLastError();
        return buffer;
    }

    // The level 4 has to match the PRINTER_INFO_4W cast. The names point into buffer, so they are
    // copied out before it goes away.
    static std::vector<std::u16string> EnumNames(DWORD flags)
    {
        DWORD count = 0;
        auto buffer = Enum(flags, 4, count);
        std::vector<std::u16string> names;
        auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) names.emplace_back(info[i].pPrinterName);
        return names;
    }
};

}  // namespace spoolertest
