// Helpers for the configuration's tests: registry values written and read straight through the
// platform registry, a main window that records its boxes, and a run-time core whose printer list
// records what the configuration asks of it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "platform/Registry.h"

namespace conftest {

// Both paths leave out the root, which each helper takes as its own argument, so one path can
// serve under several root keys.
inline constexpr const char16_t* kClient = u"SOFTWARE\\Orvalis\\Client";
inline constexpr const char16_t* kPolicy = u"SOFTWARE\\Policies\\Orvalis\\Client";

// A value as the registry holds it, its bytes not interpreted. The typed readers below check type
// and size before they decode it.
struct RawValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Creates the key when it is missing and opens it otherwise, so no CreateKey is needed first. The
// size counts bytes, not characters. A failed ASSERT_EQ marks the test as failed but returns only
// from this function, so the caller runs on.
inline void SetRaw(HKEY root, const char16_t* path, const char16_t* name, DWORD type, const void* data, DWORD size)
{
    HKEY key = nullptr;
    LSTATUS result = RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    ASSERT_EQ(result, ERROR_SUCCESS) << "creating the key for the test";
    result = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    // Closed before the result is checked, because a failing ASSERT_EQ returns at once and would
    // leave the key open.
    RegCloseKey(key);
    ASSERT_EQ(result, ERROR_SUCCESS) << "writing the test's value";
}

inline void SetDword(HKEY root, const char16_t* path, const char16_t* name, DWORD value)
{
    SetRaw(root, path, name, REG_DWORD, &value, sizeof value);
}

// REG_SZ with its terminator.
inline void SetString(HKEY root, const char16_t* path, const char16_t* name, const std::u16string& text)
{
    // One more character for the terminator, two bytes for each: "abc" is stored as 8 bytes.
    SetRaw(root, path, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
}

// The characters as given, embedded and final NULs included.
inline void SetChars(HKEY root, const char16_t* path, const char16_t* name, DWORD type, const std::u16string& chars)
{
    // No terminator is added, so a test can store a text that lacks one: two characters give
    // exactly 4 bytes.
    SetRaw(root, path, name, type, chars.data(), static_cast<DWORD>(chars.size() * 2));
}

inline void CreateKey(HKEY root, const char16_t* path)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);
}

// Gives nullopt for a missing key and a missing value alike, while a value that exists with no
// data comes back with an empty vector.
inline std::optional<RawValue> GetRaw(HKEY root, const char16_t* path, const char16_t* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    RawValue value;
    DWORD size = 0;
    // With a null buffer the call reports only type and size, which sizes the vector for the
    // second call.
    LSTATUS result = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
    if (result == ERROR_SUCCESS) {
        value.data.resize(size);
        result = RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size);
        // Trims the vector to what the second call reported, should the value have shrunk in
        // between. One that grew makes that call fail, and the result is nullopt.
        value.data.resize(size);
    }
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) return std::nullopt;
    return value;
}

inline std::optional<DWORD> GetDword(HKEY root, const char16_t* path, const char16_t* name)
{
    auto raw = GetRaw(root, path, name);
    // A value of another type or length counts as absent, and the length check also keeps the copy
    // below within the data.
    if (!raw || raw->type != REG_DWORD || raw->data.size() != 4) return std::nullopt;
    DWORD value = 0;
    std::memcpy(&value, raw->data.data(), 4);
    return value;
}

inline std::optional<std::u16string> GetString(HKEY root, const char16_t* path, const char16_t* name)
{
    auto raw = GetRaw(root, path, name);
    if (!raw || raw->type != REG_SZ) return std::nullopt;
    // Halving drops an odd last byte: 7 bytes give 3 characters.
    std::u16string text(raw->data.size() / 2, u'\0');
    std::memcpy(text.data(), raw->data.data(), text.size() * 2);
    // Takes off one NUL at most, so embedded or doubled terminators stay visible to the test.
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

inline std::vector<std::u16string> Entries(const CStringList& list)
{
    std::vector<std::u16string> entries;
    // GetNext returns the entry at pos and moves pos on, to null after the last one, so the loop
    // needs no step of its own.
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) entries.push_back(list.GetNext(pos).Str());
    return entries;
}

struct RecordedBox {
    std::u16string text;
    std::u16string caption;  // empty for a null caption
    bool nullCaption = false;
    UINT type = 0;
    int defaultResult = 0;
};

// A main window that records every box asked of it and answers with the default result.
class RecordingMainWindow : public CMainWindowServices {
public:
    // Installs itself for as long as it lives. The destructor sets null rather than an earlier
    // window, so keep one instance at a time.
    RecordingMainWindow() { SetMainWindowServices(this); }
    ~RecordingMainWindow() override { SetMainWindowServices(nullptr); }
    int QVMessageBox(LPCWSTR text, LPCWSTR caption, UINT type, int defaultResult, BOOL) override
    {
        // A string can't be built from a null pointer, so null becomes empty text; for the caption
        // the flag keeps the two apart.
        boxes.push_back({text != nullptr ? text : u"", caption != nullptr ? caption : u"", caption == nullptr, type, defaultResult});
        return defaultResult;
    }
    int GetConnectionState() const override { return 0; }
    std::vector<RecordedBox> boxes;
};

class RecordingPrinterList : public CPrinterListServices {
public:
    // The marker text keeps a null name distinct from an empty one in the record.
    void SetDefaultPrinterW(LPCWSTR name) override { defaultPrinters.push_back(name != nullptr ? name : u"(null)"); }
    void SetDefaultPrinterSettings(LPCWSTR selected, bool useWDefault, bool defaultState) override
    {
        sharedSettings.push_back(SharedSettings{selected != nullptr ? selected : u"(null)", useWDefault ? TRUE : FALSE,
                                                defaultState ? TRUE : FALSE});
    }
    bool UpdateCachingSetting() override
    {
        ++cachingUpdates;
        // The test sets the answer beforehand; the call is counted whichever answer it gives.
        return cachingResult != FALSE;
    }
    void EnableAllPrinters(bool enable) override { enables.push_back(enable ? TRUE : FALSE); }
    std::vector<std::u16string> defaultPrinters;
    struct SharedSettings {
        std::u16string selected;
        BOOL useWDefault;
        BOOL defaultState;
        bool operator==(const SharedSettings&) const = default;
    };
    std::vector<SharedSettings> sharedSettings;
    int cachingUpdates = 0;
    BOOL cachingResult = TRUE;
    std::vector<BOOL> enables;
};

// Behaves as if no preview module could be loaded, so the tests don't depend on one being present.
class NoPreview : public CPreviewLoader {
public:
    HMODULE GetModule() const override { return nullptr; }
    BOOL IsExtendedInterface() const override { return FALSE; }
    BOOL Load(LPCWSTR) override { return FALSE; }
};

// A run-time core for the lower layers' tests: the modes of the process, and the running
// configuration once installed.
class FakeCore : public CRunModes {
public:
    // Members are destroyed in reverse order of declaration, which would end the list and the
    // preview loader before the configuration that holds pointers to them. Resetting here ends the
    // configuration first.
    ~FakeCore() { m_pConfig.reset(); }
    // Makes the configuration the running one, handed the modes, the preview loader and the
    // recording list as the service's core hands them.
    CFullConfiguration* Install(std::unique_ptr<CFullConfiguration> config)
    {
        // Takes ownership and destroys the configuration installed before. A null argument leaves
        // the core without one, and Install then returns null.
        m_pConfig = std::move(config);
        if (m_pConfig) {
            m_pConfig->SetRunning(true);
            m_pConfig->SetRunModes(this);
            m_pConfig->SetPreviewLoader(&preview);
        }
        // Read only here, so a test that wants no printer list must clear the flag before it calls
        // Install.
        if (m_pConfig && withPrinterList) m_pConfig->SetPrinterList(&printers, nullptr);
        return m_pConfig.get();
    }
    CFullConfiguration* GetConfig() const { return m_pConfig.get(); }
    std::unique_ptr<CFullConfiguration> m_pConfig;

    NoPreview preview;
    RecordingPrinterList printers;
    bool withPrinterList = true;
};

}  // namespace conftest
