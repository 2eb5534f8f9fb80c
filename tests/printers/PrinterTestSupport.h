// A machine for the printer list's tests: a fresh state directory with two drivers, the client key the
// service's installer makes, a run-time core with a running configuration the test sets, and helpers
// that read and write the list's registry form straight through the platform registry.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classlib/Archive.h"
#include "classlib/MemFile.h"
#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "platform/Registry.h"
#include "platform/Spooler.h"
#include "platform/SpoolerFaults.h"
#include "platform/System.h"
#include "printers/PrinterList.h"
#include "tests/support/TestStateDir.h"

namespace printertest {

inline constexpr const char16_t* kClientKey = u"SOFTWARE\\Orvalis\\Client";
inline const std::u16string kDriver = u"Example Laser";
inline const std::u16string kOtherDriver = u"Example Mono";

class NoPreview : public CPreviewLoader {
public:
    HMODULE GetModule() const override { return nullptr; }
    BOOL IsExtendedInterface() const override { return FALSE; }
    BOOL Load(LPCWSTR) override { return FALSE; }
};

// A run-time core with a running configuration that is never loaded from the registry (the test
// sets its values) and the process's modes, which it hands to the configuration and to the printer
// lists made with Environment as the service's core hands them.
class TestCore : public CRunModes {
public:
    TestCore()
    {
        m_pConfig = std::make_unique<CFullConfiguration>(FALSE);
        m_pConfig->SetRunning(true);
        m_pConfig->SetRunModes(this);
        m_pConfig->SetPreviewLoader(&m_preview);
        s_current = this;
    }
    virtual ~TestCore()
    {
        if (s_current == this) s_current = nullptr;
        m_pConfig.reset();
    }
    // The test's core while it lives (the archive helpers lend its running configuration).
    static TestCore* Current() { return s_current; }
    CFullConfiguration& Config() { return *m_pConfig; }
    CFullConfiguration* GetConfig() const { return m_pConfig.get(); }
    CPreviewLoader& GetPreviewLoader() { return m_preview; }
    // What a printer list of this core is made with.
    CPrinterListEnvironment Environment()
    {
        CPrinterListEnvironment environment;
        environment.ConfigLock = &m_csConfig;
        environment.Config = m_pConfig.get();
        environment.Modes = this;
        environment.Preview = &m_preview;
        return environment;
    }

    CCriticalSection m_csConfig;

    // The printer list the configuration archive writes and reads, when the test gives one (null:
    // none), handed to the running configuration as the service's core hands it.
    void SetArchive(CPrinterArchiveServices* archive)
    {
        m_pArchive = archive;
        m_pConfig->SetPrinterList(m_pListServices, m_pArchive);
    }
    // The printer list's face for the running configuration, when the test gives one.
    void SetListServices(CPrinterListServices* services)
    {
        m_pListServices = services;
        m_pConfig->SetPrinterList(m_pListServices, m_pArchive);
    }

protected:
    std::unique_ptr<CFullConfiguration> m_pConfig;

private:
    static inline TestCore* s_current = nullptr;

private:
    CPrinterArchiveServices* m_pArchive = nullptr;
    CPrinterListServices* m_pListServices = nullptr;
    NoPreview m_preview;
};

// Registry values of the client key in HKEY_LOCAL_MACHINE, where the list keeps its form once the
// installer has made the key.
inline void SetString(const std::u16string& name, const std::u16string& text, HKEY root = HKEY_LOCAL_MACHINE)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, kClientKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

inline void SetDword(const std::u16string& name, DWORD value, HKEY root = HKEY_LOCAL_MACHINE)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, kClientKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

struct RawValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

inline std::optional<RawValue> GetRaw(const std::u16string& name, HKEY root = HKEY_LOCAL_MACHINE)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, kClientKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    RawValue value;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &value.type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
        value.data.resize(size);
        rc = RegQueryValueExW(key, name.c_str(), nullptr, &value.type, value.data.data(), &size);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return value;
}

inline std::optional<std::u16string> GetString(const std::u16string& name, HKEY root = HKEY_LOCAL_MACHINE)
{
    auto raw = GetRaw(name, root);
    if (!raw || raw->type != REG_SZ) return std::nullopt;
    std::u16string text(raw->data.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), raw->data.data(), text.size() * 2);
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

inline std::optional<DWORD> GetDword(const std::u16string& name, HKEY root = HKEY_LOCAL_MACHINE)
{
    auto raw = GetRaw(name, root);
    if (!raw || raw->type != REG_DWORD || raw->data.size() != 4) return std::nullopt;
    DWORD value = 0;
    std::memcpy(&value, raw->data.data(), 4);
    return value;
}

// Names of the client key's values, in the registry's order.
inline std::vector<std::u16string> ValueNames(HKEY root = HKEY_LOCAL_MACHINE)
{
    std::vector<std::u16string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, kClientKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        char16_t name[512] = {};
        DWORD length = 511;
        if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    return names;
}

// Name -> ID of every record of the list, and the map's IDs in walking order.
inline std::map<std::u16string, int> IdsByName(CPrinterList& list)
{
    std::map<std::u16string, int> ids;
    CPrinterListIterator it(list);
    CPrinterInfoHolder record;
    while (it.Next(record)) ids[record->m_strName.Str()] = record->m_nPrinterID;
    return ids;
}

inline std::vector<int> IdsInOrder(CPrinterList& list)
{
    std::vector<int> ids;
    CPrinterListIterator it(list);
    CPrinterInfoHolder record;
    while (it.Next(record)) ids.push_back(record->m_nPrinterID);
    return ids;
}

// A fault the case injects into the spooler before the code under test runs.
struct FaultCase {
    const char* what;
    void (*inject)();
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }
};

using Bytes = std::vector<BYTE>;

// The bytes an archive writer produces.
template <typename Writer>
Bytes StoreBytes(Writer&& write)
{
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store);
        write(ar);
        ar.Close();
    }
    Bytes bytes(static_cast<std::size_t>(file.GetLength()));
    file.SeekToBegin();
    if (!bytes.empty()) file.Read(bytes.data(), static_cast<UINT>(bytes.size()));
    return bytes;
}

// Runs the reader over a loading archive of the bytes.
template <typename Reader>
void LoadBytes(const Bytes& bytes, Reader&& read)
{
    Bytes copy = bytes;
    CMemFile file(copy.empty() ? nullptr : copy.data(), static_cast<UINT>(copy.size()));
    CArchive ar(&file, CArchive::load);
    read(ar);
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes Ascii(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

inline Bytes Utf16(const std::u16string& text)
{
    Bytes out;
    for (char16_t ch : text) {
        out.push_back(static_cast<BYTE>(ch & 0xFF));
        out.push_back(static_cast<BYTE>(ch >> 8));
    }
    return out;
}

inline Bytes Le32(DWORD value)
{
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

// A short wide text of the archive: 0xFF, the wide mark FFFE, a one-byte length, the characters.
inline Bytes ShortText(const std::u16string& text)
{
    return Concat({{0xFF, 0xFE, 0xFF, static_cast<BYTE>(text.size())}, Utf16(text)});
}

// The class record that starts the first printer record of an archive.
inline Bytes PrinterClassRecord(WORD schema = 1)
{
    return Concat({{0xFF, 0xFF, static_cast<BYTE>(schema), static_cast<BYTE>(schema >> 8), 0x0C, 0x00},
                   Ascii("CPrinterInfo")});
}

// A printer record's own data with short texts.
inline Bytes PrinterData(DWORD enabled, DWORD id, const std::u16string& classAndDriver, const std::u16string& name,
                         const std::u16string& port = {})
{
    return Concat({Le32(enabled), Le32(id), ShortText(classAndDriver), ShortText(name), ShortText(u""),
                   ShortText(u""), Le32(0), ShortText(u""), ShortText(port)});
}

// Two drivers, the installer's client key and a running configuration with the defaults; faults and
// registry hooks are dropped after each test.
class MachineMixin {
protected:
    void SetUpMachine()
    {
        ASSERT_EQ(platform::spooler::AddDriver(platform::spooler::ExampleProfile(kDriver)), ERROR_SUCCESS);
        ASSERT_EQ(platform::spooler::AddDriver(platform::spooler::ExampleProfile(kOtherDriver, false, false)),
                  ERROR_SUCCESS);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        m_core = std::make_unique<TestCore>();
    }

    void TearDownMachine()
    {
        m_core.reset();
        platform::spooler::faults::Clear();
        platform::registry::ClearTestHooks();
    }

    CFullConfiguration& Config() { return m_core->Config(); }
    TestCore& Core() { return *m_core; }

    static void AddPrinter(const std::u16string& name, const std::u16string& driver = kDriver)
    {
        platform::spooler::PrinterSettings s;
        s.name = name;
        s.driver = driver;
        ASSERT_EQ(platform::spooler::AddPrinter(s), ERROR_SUCCESS) << "adding the test's printer";
    }
    static void RemovePrinter(const std::u16string& name)
    {
        ASSERT_EQ(platform::spooler::RemovePrinter(name), ERROR_SUCCESS) << "removing the test's printer";
    }

    // A list built from the registry form and the spooler, as the run-time core builds it at start.
    std::unique_ptr<CPrinterList> StartList(bool expectSuccess = true)
    {
        auto list = m_core ? std::make_unique<CPrinterList>(m_core->Environment()) : std::make_unique<CPrinterList>();
        const BOOL built = list->Initialize(nullptr, TRUE);
        EXPECT_EQ(built != FALSE, expectSuccess) << "initialising the printer list";
        return list;
    }

    std::unique_ptr<TestCore> m_core;
};

class PrinterListTest : public testsupport::StateDirTest, protected MachineMixin {
protected:
    void SetUp() override { SetUpMachine(); }
    void TearDown() override { TearDownMachine(); }
};

}  // namespace printertest
