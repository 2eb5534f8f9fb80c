// Helpers of the property blob tests: fixture printers, the blob's bytes built by hand from its
// documented layout (never by the code under test), a reader of a blob's sections, and stand-ins for
// print ticket translation and the run-time core with its preview loader.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classlib/MemFile.h"
#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/Spooler.h"
#include "platform/SpoolerFaults.h"
#include "platform/Text.h"
#include "printers/PrintTicketServices.h"
#include "printers/PropertyRequestEnvironment.h"
#include "tests/foundation/TraceFile.h"

namespace proptest {

using LineList = std::vector<std::u16string>;

// ---- The blob by hand: little-endian numbers, UTF-16LE text.

inline std::string Dword(std::uint32_t value)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return bytes;
}

inline std::string Utf16(std::u16string_view text)
{
    std::string bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

// Every line followed by a NUL, the section by one more; an empty section is two NULs.
inline std::string Section(const LineList& lines)
{
    const std::string nul = Utf16(std::u16string(1, u'\0'));
    if (lines.empty()) return nul + nul;
    std::string bytes;
    for (const auto& line : lines) bytes += Utf16(line) + nul;
    return bytes + nul;
}

inline std::string Blob(std::uint32_t duplexMode, const std::vector<LineList>& sections)
{
    std::string body = Dword(6) + Dword(duplexMode);
    for (const auto& s : sections) body += Section(s);
    return Dword(static_cast<std::uint32_t>(body.size())) + body;
}

// ---- Reading a blob back.

struct Decoded {
    std::uint32_t length = 0;
    std::uint32_t sectionCount = 0;
    std::uint32_t duplexMode = 0;
    std::vector<LineList> sections;
};

// Splits the text after the header into sections of lines; fails the test when the layout is broken.
inline Decoded Decode(const std::string& bytes)
{
    Decoded d;
    if (bytes.size() < 12 || bytes.size() % 2 != 0) {
        ADD_FAILURE() << "a blob of " << bytes.size() << " bytes";
        return d;
    }
    auto dword = [&](size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
        return v;
    };
    d.length = dword(0);
    d.sectionCount = dword(4);
    d.duplexMode = dword(8);
    EXPECT_EQ(d.length, bytes.size() - 4);
    std::u16string text;
    for (size_t i = 12; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    size_t pos = 0;
    while (pos < text.size()) {
        LineList section;
        if (text[pos] == u'\0') {
            EXPECT_TRUE(pos + 1 < text.size() && text[pos + 1] == u'\0') << "an empty section of one NUL";
            pos += 2;
            d.sections.push_back(section);
            continue;
        }
        bool closed = false;
        while (pos < text.size()) {
            const size_t end = text.find(u'\0', pos);
            if (end == std::u16string::npos) {
                ADD_FAILURE() << "a line without its NUL";
                return d;
            }
            if (end == pos) {
                pos = end + 1;
                closed = true;
                break;
            }
            section.push_back(text.substr(pos, end - pos));
            pos = end + 1;
        }
        EXPECT_TRUE(closed) << "a section without its closing NUL";
        d.sections.push_back(section);
    }
    return d;
}

inline std::string BytesOf(CMemFile& file)
{
    std::string bytes(static_cast<size_t>(file.GetLength()), '\0');
    file.SeekToBegin();
    if (!bytes.empty()) file.Read(bytes.data(), static_cast<UINT>(bytes.size()));
    file.SeekToBegin();
    return bytes;
}

inline void Fill(CMemFile& file, const std::string& bytes)
{
    file.SetLength(0);
    file.SeekToBegin();
    if (!bytes.empty()) file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    file.SeekToBegin();
}

// ---- Fixture printers.

// Two papers, three trays, two resolutions; margins in tenths of a millimetre that a 600-dpi device
// context gives back unchanged.
inline platform::spooler::DriverProfile FixtureProfile(const std::u16string& driver, bool color, bool duplex)
{
    platform::spooler::DriverProfile p;
    p.name = driver;
    p.driverPath = u"fixture.dll";
    p.papers = {{DMPAPER_A4, u"A4", 2100, 2970, 42, 42, 2016, 2886},
                {DMPAPER_LETTER, u"Letter", 2159, 2794, 63, 42, 2033, 2710}};
    p.trays = {{DMBIN_AUTO, u"Auto"}, {DMBIN_UPPER, u"Tray 1"}, {DMBIN_MANUAL, u"Manual"}};
    p.resolutions = {{600, 600}, {1200, 1200}};
    p.color = color;
    p.duplex = duplex;
    p.defaults.paper = DMPAPER_A4;
    p.defaults.tray = DMBIN_AUTO;
    p.defaults.resolution = {600, 600};
    p.defaults.color = color ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
    p.driverExtra = 16;
    return p;
}

inline void AddPrinter(const std::u16string& name, const platform::spooler::DriverProfile& profile,
                       const std::u16string& comment = {}, const std::u16string& location = {})
{
    ASSERT_EQ(platform::spooler::AddDriver(profile), ERROR_SUCCESS);
    platform::spooler::PrinterSettings s;
    s.name = name;
    s.driver = profile.name;
    s.comment = comment;
    s.location = location;
    ASSERT_EQ(platform::spooler::AddPrinter(s), ERROR_SUCCESS);
}

// ---- Stand-ins for the layers above.

// Print ticket translation that finds what the test says and records what it was asked.
class FakePrintTicket : public CPrintTicketServices {
public:
    FakePrintTicket() { SetPrintTicketServices(this); }
    ~FakePrintTicket() override { SetPrintTicketServices(nullptr); }
    BOOL GetAdvancedCaps(LPCWSTR printerName, Orvalis::QVPairline::Protocol::CParamSet* caps,
                         CString customMapperFile) override
    {
        mapperFiles.push_back(customMapperFile.Str());
        caps->SetInt32(2, 0, 0);
        if (fill) fill(*caps);
        return result;
    }
    std::function<void(Orvalis::QVPairline::Protocol::CParamSet&)> fill;
    BOOL result = TRUE;
    std::vector<std::u16string> mapperFiles;
};

// A preview loader that counts its loads; a load takes a while, so callers that arrive together
// meet while it runs.
class CountingPreview : public CPreviewLoader {
public:
    HMODULE GetModule() const override { return loaded ? reinterpret_cast<HMODULE>(std::uintptr_t{0x1000}) : nullptr; }
    BOOL IsExtendedInterface() const override { return loaded && extended ? TRUE : FALSE; }
    BOOL Load(LPCWSTR) override
    {
        ++loads;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loaded = succeed;
        return succeed ? TRUE : FALSE;
    }
    std::atomic<int> loads{0};
    std::atomic<bool> loaded{false};
    bool succeed = true;
    bool extended = true;
};

// The service's side of a property request: the running configuration (once loaded) and the
// preview loader, lent to the requests the test makes while it lives (RequestEnvironment).
class FakeCore {
public:
    FakeCore() { s_current = this; }
    ~FakeCore()
    {
        if (s_current == this) s_current = nullptr;
    }
    // A running configuration loaded from the registry as it stands.
    void LoadConfiguration()
    {
        m_pConfig = std::make_unique<CFullConfiguration>(FALSE);
        m_pConfig->Load();
    }
    // What a request of the test reads: this core's, or nothing without one.
    static CPropertyRequestEnvironment* RequestEnvironment()
    {
        return s_current != nullptr ? &s_current->m_environment : nullptr;
    }
    CCriticalSection m_csConfig;
    CountingPreview preview;

private:
    std::unique_ptr<CFullConfiguration> m_pConfig;
    // Reads the configuration through the pointer, so one loaded later is seen.
    class Environment : public CPropertyRequestEnvironment {
    public:
        explicit Environment(FakeCore& core) : m_core(core) {}
        CString CopyCustomMapperFile() override
        {
            return CServicePropertyEnvironment(&m_core.m_csConfig, m_core.m_pConfig.get(), nullptr).CopyCustomMapperFile();
        }
        bool PreviewOffersExtendedInterface() override
        {
            return CServicePropertyEnvironment(nullptr, nullptr, &m_core.preview).PreviewOffersExtendedInterface();
        }

    private:
        FakeCore& m_core;
    };
    Environment m_environment{*this};
    static inline FakeCore* s_current = nullptr;
};

// ---- The fixture: trace on, events recorded, faults and hooks dropped afterwards.

class PropertyTest : public testsupport::TraceFileTest {
protected:
    void SetUp() override
    {
        EnableTrace(0xF);
        platform::eventlog::StartRecording();
    }
    void TearDown() override
    {
        platform::spooler::faults::Clear();
        platform::drivers::ClearDriverHooks();
        platform::eventlog::StopRecording();
        testsupport::TraceFileTest::TearDown();
    }

    // Whether a trace line's message contains the text.
    bool Traced(const std::string& text) const
    {
        for (const auto& line : Lines()) {
            if (AfterPrefix(line).find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string TraceDump() const { return FileText(); }

    static void SetMachineValue(const char16_t* key, const char16_t* name, const std::u16string& text)
    {
        SetString(HKEY_LOCAL_MACHINE, key, name, text);
    }
    static void SetUserValue(const char16_t* key, const char16_t* name, const std::u16string& text)
    {
        SetString(HKEY_CURRENT_USER, key, name, text);
    }

private:
    static void SetString(HKEY root, const char16_t* key, const char16_t* name, const std::u16string& text)
    {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(h);
    }
};

inline constexpr char16_t kClientKey[] = u"SOFTWARE\\Orvalis\\Client";
inline constexpr char16_t kPolicyKey[] = u"SOFTWARE\\Policies\\Orvalis\\Client";

}  // namespace proptest
