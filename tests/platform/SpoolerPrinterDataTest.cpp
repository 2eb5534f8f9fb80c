// Printer data: values written, read back with the two-call size protocol and deleted, kept with the
// printer across a rename and gone with it, and refused to handles that may not administer it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/Spooler.h"
#include "platform/SpoolerFaults.h"
#include "tests/platform/SpoolerFixture.h"

namespace {

using spoolertest::Printer;

// The helpers take names by value because the data calls want a mutable string, which a literal
// cannot give and a local std::u16string can.
class SpoolerPrinterDataTest : public spoolertest::SpoolerFixture {
protected:
    // Opens with exactly the access given, so a test can hold an administering handle next to an
    // ordinary one. A refused open is recorded as a failure.
    static Printer OpenWith(const std::u16string& name, ACCESS_MASK access)
    {
        std::u16string n = name;
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, access};
        HANDLE h = nullptr;
        EXPECT_TRUE(OpenPrinterW(n.data(), &h, &defaults)) << GetLastError();
        return Printer(h);
    }
    static DWORD SetDword(HANDLE printer, std::u16string name, DWORD value)
    {
        // `value` is this function's own copy, so its address holds until the call returns. The
        // name is likewise a private copy.
        return SetPrinterDataW(printer, name.data(), REG_DWORD, reinterpret_cast<LPBYTE>(&value), sizeof value);
    }
    // The value read with the size first, then the bytes; the error when it is not there.
    static DWORD Read(HANDLE printer, std::u16string name, DWORD& type, std::vector<BYTE>& data)
    {
        DWORD needed = 0;
        // With no buffer, a stored value answers ERROR_MORE_DATA and leaves its size in `needed`.
        // Any other code, such as ERROR_FILE_NOT_FOUND, goes straight back to the caller with
        // `data` unchanged.
        DWORD rc = GetPrinterDataW(printer, name.data(), &type, nullptr, 0, &needed);
        if (rc != ERROR_MORE_DATA) return rc;
        // Replaces whatever an earlier read left, so data.size() is the size the printer reported
        // and the tests can compare it.
        data.assign(needed, 0);
        return GetPrinterDataW(printer, name.data(), &type, data.data(), needed, &needed);
    }
    static DWORD Delete(HANDLE printer, std::u16string name) { return DeletePrinterDataW(printer, name.data()); }
};

TEST_F(SpoolerPrinterDataTest, ValueIsWrittenReadAndDeleted)
{
    AddLocal(u"Office");
    Printer admin = OpenWith(u"Office", PRINTER_ALL_ACCESS);
    ASSERT_EQ(SetDword(admin.get(), u"StapleCaps", 0x105), ERROR_SUCCESS);
    std::u16string text = u"left,right";
    // The size is in bytes and includes the terminator: "left,right" has 10 characters, so (10 +
    // 1) * 2 = 22. The string built from the bytes further down relies on that stored terminator
    // to find its end.
    ASSERT_EQ(SetPrinterDataW(admin.get(), std::u16string(u"Names").data(), REG_SZ, reinterpret_cast<LPBYTE>(text.data()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    // Another handle, with no right to administer, reads what was written.
    Printer reader = spoolertest::OpenNamed(u"Office");
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Read(reader.get(), u"StapleCaps", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    ASSERT_EQ(data.size(), sizeof(DWORD));
    DWORD value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    EXPECT_EQ(value, 0x105u);
    ASSERT_EQ(Read(reader.get(), u"Names", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data.data())), text);
    // Too small a buffer gets the size and nothing else.
    DWORD needed = 0;
    // Two bytes are too few for a four-byte DWORD. The 0x55 filling shows whether the refused call
    // wrote a partial value.
    BYTE small[2] = {0x55, 0x55};
    EXPECT_EQ(GetPrinterDataW(reader.get(), std::u16string(u"StapleCaps").data(), nullptr, small, sizeof small, &needed),
              ERROR_MORE_DATA);
    EXPECT_EQ(needed, sizeof(DWORD));
    EXPECT_EQ(small[0], 0x55);

    // A second write under the same name replaces the value, and the reader's handle, opened
    // before it, has to see the new one.
    ASSERT_EQ(SetDword(admin.get(), u"StapleCaps", 7), ERROR_SUCCESS);
    ASSERT_EQ(Read(reader.get(), u"StapleCaps", type, data), ERROR_SUCCESS);
    std::memcpy(&value, data.data(), sizeof value);
    EXPECT_EQ(value, 7u);

    EXPECT_EQ(Delete(admin.get(), u"StapleCaps"), ERROR_SUCCESS);
    EXPECT_EQ(Read(reader.get(), u"StapleCaps", type, data), ERROR_FILE_NOT_FOUND);
    // Deleting twice reports the missing name and not a second success. The read that follows
    // shows that the other value was left alone.
    EXPECT_EQ(Delete(admin.get(), u"StapleCaps"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Read(reader.get(), u"Names", type, data), ERROR_SUCCESS);
    // The printer itself is as it was.
    auto info = Get(reader.get(), 2);
    // pPrinterName points into `info`, so the buffer must outlive the comparison.
    EXPECT_EQ(std::u16string(reinterpret_cast<const PRINTER_INFO_2W*>(info.data())->pPrinterName), u"Office");
}

TEST_F(SpoolerPrinterDataTest, DataStaysWithThePrinter)
{
    AddLocal(u"Office");
    AddLocal(u"Other");
    {
        // The inner scope closes the writing handle, so the reads below show that the value
        // belongs to the printer and not to the handle.
        Printer admin = OpenWith(u"Office", PRINTER_ALL_ACCESS);
        ASSERT_EQ(SetDword(admin.get(), u"BindCaps", 3), ERROR_SUCCESS);
    }
    DWORD type = 0;
    std::vector<BYTE> data;
    // The temporary Printer lives until the end of the full expression, which keeps its handle
    // open during the read.
    EXPECT_EQ(Read(spoolertest::OpenNamed(u"Other").get(), u"BindCaps", type, data), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(platform::spooler::RenamePrinter(u"Office", u"Front Office"), ERROR_SUCCESS);
    EXPECT_EQ(Read(spoolertest::OpenNamed(u"Front Office").get(), u"BindCaps", type, data), ERROR_SUCCESS);
    // Removing the printer and adding one of the same name shows that a new printer does not
    // inherit the old one's values.
    ASSERT_EQ(platform::spooler::RemovePrinter(u"Front Office"), ERROR_SUCCESS);
    AddLocal(u"Front Office");
    EXPECT_EQ(Read(spoolertest::OpenNamed(u"Front Office").get(), u"BindCaps", type, data), ERROR_FILE_NOT_FOUND);
    // The printer data key is no printer of its own.
    EXPECT_EQ(EnumNames(PRINTER_ENUM_LOCAL).size(), 2u);
}

TEST_F(SpoolerPrinterDataTest, WritingNeedsTheRightToAdminister)
{
    AddLocal(u"Office");
    Printer user = spoolertest::OpenNamed(u"Office");
    EXPECT_EQ(SetDword(user.get(), u"PunchCaps", 1), ERROR_ACCESS_DENIED);
    Printer admin = OpenWith(u"Office", PRINTER_ALL_ACCESS);
    ASSERT_EQ(SetDword(admin.get(), u"PunchCaps", 1), ERROR_SUCCESS);
    EXPECT_EQ(Delete(user.get(), u"PunchCaps"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetDword(admin.get(), u"", 1), ERROR_INVALID_PARAMETER);
    // One fault covers both directions: the deletion below fails with it as well as the write. It
    // stays in force until Clear.
    platform::spooler::faults::FailCall(platform::spooler::faults::Call::SetPrinterData, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(SetDword(admin.get(), u"PunchCaps", 2), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Delete(admin.get(), u"PunchCaps"), ERROR_NOT_ENOUGH_MEMORY);
    platform::spooler::faults::Clear();
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Read(user.get(), u"PunchCaps", type, data), ERROR_SUCCESS);
    // Still the 1 from the write that succeeded, so neither the failed write of 2 nor the failed
    // deletion took effect. The first byte is the low one on a little-endian machine.
    EXPECT_EQ(data[0], 1);
    // The print server's handle has no printer data.
    HANDLE server = nullptr;
    ASSERT_TRUE(OpenPrinterW(nullptr, &server, nullptr));
    Printer serverHandle(server);
    // The kind of handle counts before its rights: no administrative access was asked for, yet the
    // error is ERROR_INVALID_HANDLE and not ERROR_ACCESS_DENIED.
    EXPECT_EQ(SetDword(server, u"PunchCaps", 1), ERROR_INVALID_HANDLE);
}

}  // namespace
