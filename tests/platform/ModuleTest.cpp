/*
 * Exercises library loading, version information, DNS name checks and the process's module list.
 * Modules come from three sources: a real shared library built as a fixture, fakes registered with
 * a table of functions, and a Dnsapi.dll that the platform provides itself. All are reached by the
 * same route, LoadLibraryW, then GetProcAddress, then FreeLibrary, and loads are counted, so each
 * load in a test has to be matched by a free. Registrations and hiding are process-wide and are
 * undone after each module test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Dns.h"
#include "platform/Error.h"
#include "platform/Module.h"
#include "platform/Resources.h"
#include "platform/Sync.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStateDir.h"

using platform::W;
namespace modules = platform::modules;

namespace {

// Two functions with different answers let a test see which registration a loaded handle is bound
// to.
int FakeAnswer() { return 7; }
int OtherAnswer() { return 8; }

class ModuleTest : public testsupport::StateDirTest {
protected:
    // Runs for all tests of the fixture, whether or not they registered or hid something, so that
    // a test stopped by an assertion does not change the outcome of the next.
    void TearDown() override
    {
        modules::UnregisterFakeModule(u"QVTest.dll");
        modules::SetModuleHidden(u"Dnsapi.dll", false);
    }
    std::string Write(const std::string& name, const std::string& content)
    {
        const std::string path = m_state.Path() + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
    // Built from the returned length, so a handle without a name gives an empty string. A null
    // module stands for the executable.
    static std::u16string FileName(HMODULE module)
    {
        std::vector<char16_t> buffer(4096);
        const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        return std::u16string(buffer.data(), n);
    }
    // Returns null when the entry is missing, so the result has to be checked before it is called.
    // The caller is responsible for naming the right function type.
    template <typename F>
    static F Bind(HMODULE module, const char* name)
    {
        return reinterpret_cast<F>(GetProcAddress(module, name));
    }
};

TEST_F(ModuleTest, RealLibraryLoadsCountsItsLoadsAndUnloads)
{
    const std::u16string path = W(ORV_MODULE_FIXTURE);
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    auto answer = Bind<int (*)()>(module, "FixtureAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(module, "NoSuchEntry"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(FileName(module), path);

    // The second load returns the same handle and raises the count to two. The first free leaves
    // one load, the second unloads, and a third finds the handle no longer valid.
    EXPECT_EQ(LoadLibraryW(path.c_str()), module);
    const std::u16string fileName = path.substr(path.find_last_of(u'/') + 1);
    // Looked up by file name alone and in upper case, although the library was loaded by its full
    // path.
    EXPECT_EQ(modules::FindLoadedModule(platform::ToUpper(fileName).c_str()), module);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_NE(modules::FindLoadedModule(fileName.c_str()), nullptr);  // one load left
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(modules::FindLoadedModule(fileName.c_str()), nullptr);
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetProcAddress(module, "FixtureAnswer"), nullptr);
}

TEST_F(ModuleTest, TheLibrarysEntryPointHearsOfItsFirstLoadAndLastFree)
{
    const std::u16string path = W(ORV_MODULE_FIXTURE);
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    ASSERT_EQ(LoadLibraryW(path.c_str()), module);
    auto attaches = Bind<int (*)(void**, int*)>(module, "FixtureAttaches");
    ASSERT_NE(attaches, nullptr);
    void* self = nullptr;
    // Handed to the library by address and changed when it is unloaded. The counter has to live in
    // the test, since the library's own functions cannot be called once it is gone, and it must
    // stay alive until the last FreeLibrary.
    int detaches = 0;
    EXPECT_EQ(attaches(&self, &detaches), 1) << "a second load is no second attach";
    EXPECT_EQ(self, static_cast<void*>(module)) << "with its own handle";
    ASSERT_TRUE(FreeLibrary(module));
    // One of the two loads remains, so the entry point must not have been told of a detach yet.
    EXPECT_EQ(detaches, 0);
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(detaches, 1);
}

TEST_F(ModuleTest, LoadFailuresSayWhy)
{
    const std::string text = Write("notalib.dll", "just text");
    // A directory with a library's name exists but cannot be opened as a file, hence access denied
    // in the table rather than a bad format.
    std::filesystem::create_directory(m_state.Path() + "/dir.dll");
    struct Case {
        std::string name;
        DWORD error;
    } cases[] = {
        {m_state.Path() + "/missing.dll", ERROR_MOD_NOT_FOUND},
        {text, ERROR_BAD_EXE_FORMAT},
        {m_state.Path() + "/dir.dll", ERROR_ACCESS_DENIED},
        {"NoSuchLibrary.dll", ERROR_MOD_NOT_FOUND},
        {"", ERROR_MOD_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Cleared before each attempt, so that an error left by the previous case cannot satisfy
        // this one.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(W(c.name).c_str()), nullptr) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

TEST_F(ModuleTest, FakeModuleAnswersToItsNameInAnyCaseAndToItsPath)
{
    const std::string path = Write("QVTest.dll", "");
    modules::RegisterFakeModule(u"QVTest.dll", {{"Answer", modules::Proc(&FakeAnswer)}}, W(path));

    // Neither case nor extension has to match: "qvtest" finds the module registered as
    // "QVTest.dll".
    HMODULE byName = LoadLibraryW(u"qvtest");
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(LoadLibraryW(W(path).c_str()), byName);
    EXPECT_EQ(Bind<int (*)()>(byName, "Answer")(), 7);
    EXPECT_EQ(GetProcAddress(byName, "Missing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // A small integer in place of the name pointer asks for an entry by ordinal. It must be
    // recognised before it is used as a string, because address 1 cannot be read.
    EXPECT_EQ(GetProcAddress(byName, reinterpret_cast<LPCSTR>(1)), nullptr);  // ordinal
    EXPECT_EQ(FileName(byName), W(path));

    // Replacing the module does not change the loaded one; a new load after the last free does.
    modules::RegisterFakeModule(u"QVTEST.DLL", {{"Answer", modules::Proc(&OtherAnswer)}});
    EXPECT_EQ(Bind<int (*)()>(byName, "Answer")(), 7);
    // Two frees for two loads, one by name and one by path. Only after the second does a new load
    // pick up the replacement, which answers 8.
    EXPECT_TRUE(FreeLibrary(byName));
    EXPECT_TRUE(FreeLibrary(byName));
    HMODULE again = LoadLibraryW(u"QVTest.dll");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Bind<int (*)()>(again, "Answer")(), 8);
    EXPECT_EQ(FileName(again), u"QVTEST.DLL");  // no path: its name
    FreeLibrary(again);
}

TEST_F(ModuleTest, HiddenModuleCannotBeLoadedButLoadedHandlesStay)
{
    HMODULE dns = LoadLibraryW(u"Dnsapi.dll");
    ASSERT_NE(dns, nullptr);
    // Hiding stops new loads, even though this module is loaded at the moment. The handle already
    // held keeps working and can be freed as usual.
    modules::SetModuleHidden(u"DNSAPI.DLL", true);
    EXPECT_EQ(LoadLibraryW(u"dnsapi.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_NE(GetProcAddress(dns, "DnsValidateName_W"), nullptr);
    FreeLibrary(dns);
    modules::SetModuleHidden(u"Dnsapi.dll", false);
    dns = LoadLibraryW(u"dnsapi");
    EXPECT_NE(dns, nullptr);
    FreeLibrary(dns);
}

TEST_F(ModuleTest, ExecutableFileNameAndTruncation)
{
    const std::u16string exe = FileName(nullptr);
    EXPECT_EQ(exe, W(std::filesystem::read_symlink("/proc/self/exe").string()));

    // Filled with x so that a missing terminator would show in the comparison.
    char16_t small[5] = {u'x', u'x', u'x', u'x', u'x'};
    SetLastError(0);
    // When the name does not fit, the call returns the buffer size and not the length needed:
    // five, for four characters and the terminator.
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(small), exe.substr(0, 4));

    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1234), small, 5), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleTest, DataFileLoadRunsNothingAndHasNoEntryPoints)
{
    const std::string path = Write("strings.dll", "resources");
    // As a data file, anything readable can be loaded, here plain text that would be a bad format
    // otherwise. The module has a path but no functions to look up.
    HMODULE data = LoadLibraryExW(W(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(GetProcAddress(data, "FixtureAnswer"), nullptr);
    EXPECT_EQ(FileName(data), W(path));
    EXPECT_TRUE(FreeLibrary(data));
}

// Each value packs two of the four version parts, the earlier one in the high 16 bits: the MS
// values hold parts one and two, the LS values parts three and four.
struct VersionOf {
    DWORD fileMS, fileLS, productMS, productLS;
};

class FileVersionTest : public ModuleTest {
protected:
    // Goes through the usual three calls: ask for the size, fill a block of that size, query the
    // root entry. A false result means that one of them found no version.
    static bool Read(const std::u16string& path, VersionOf& out)
    {
        // Starts at a value other than zero to show that the call sets it.
        DWORD handle = 99;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
        EXPECT_EQ(handle, 0u);
        if (size == 0) return false;
        std::vector<BYTE> block(size);
        if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return false;
        VS_FIXEDFILEINFO* info = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &length)) return false;
        EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
        EXPECT_EQ(info->dwSignature, VS_FFI_SIGNATURE);
        // info points into block, which ends with this function, so the numbers are copied out.
        out = {info->dwFileVersionMS, info->dwFileVersionLS, info->dwProductVersionMS, info->dwProductVersionLS};
        return true;
    }
};

TEST_F(FileVersionTest, SidecarGivesFileAndProductVersion)
{
    const std::string lib = Write("printer.so", "x");
    Write("printer.so.version", "6.1.300.42\n7.0.0.1\n");
    VersionOf v{};
    ASSERT_TRUE(Read(W(lib), v));
    EXPECT_EQ(v.fileMS, 0x00060001u);
    EXPECT_EQ(v.fileLS, 0x012C002Au);
    EXPECT_EQ(v.productMS, 0x00070000u);
    EXPECT_EQ(v.productLS, 0x00000001u);
}

TEST_F(FileVersionTest, FakeModuleAndRegisteredVersions)
{
    const std::string path = Write("QVTest.dll", "");
    // A single version serves as both file and product version, so the product check below sees
    // parts 3 and 4 of the same version.
    modules::RegisterFakeModule(u"QVTest.dll", {}, W(path), modules::FileVersion{1, 2, 3, 4});
    VersionOf v{};
    ASSERT_TRUE(Read(W(path), v));
    EXPECT_EQ(v.fileMS, 0x00010002u);
    EXPECT_EQ(v.productLS, 0x00030004u);

    // A registered version needs no file on disk. The second version, when given, is used for the
    // product alone.
    modules::RegisterFileVersion(u"/nowhere/tool", {9, 8, 7, 6}, modules::FileVersion{5, 0, 0, 0});
    ASSERT_TRUE(Read(u"/nowhere/tool", v));
    EXPECT_EQ(v.fileLS, 0x00070006u);
    EXPECT_EQ(v.productMS, 0x00050000u);
}

TEST_F(FileVersionTest, FilesWithoutAVersionAndBadBlocks)
{
    const std::string plain = Write("plain.so", "x");
    const std::string broken = Write("broken.so", "x");
    // A part that is no number makes the version count as absent; the parts that could be read are
    // not used.
    Write("broken.so.version", "1.2.x.4\n");
    DWORD handle = 0;
    EXPECT_EQ(GetFileVersionInfoSizeW(W(plain).c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(GetFileVersionInfoSizeW(W(broken).c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(GetFileVersionInfoSizeW(W(m_state.Path() + "/gone.so").c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // The same file was asked about before it had a version, so an earlier negative answer must
    // not be remembered.
    Write("plain.so.version", "2.0.0.0");
    const DWORD size = GetFileVersionInfoSizeW(W(plain).c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    EXPECT_FALSE(GetFileVersionInfoW(W(plain).c_str(), 0, size - 1, block.data()));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(GetFileVersionInfoW(W(plain).c_str(), 0, size, block.data()));
    LPVOID value = nullptr;
    UINT length = 0;
    // The block holds the fixed version numbers and no string tables, so a text entry is not
    // found.
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\FileVersion", &value, &length));
    // A block of the right size with foreign content: the query has to verify the block before it
    // hands out a pointer into it.
    std::vector<BYTE> junk(size, 0xAB);
    EXPECT_FALSE(VerQueryValueW(junk.data(), u"\\", &value, &length));
}

struct DnsCase {
    const char* what;
    const char16_t* name;
    DNS_NAME_FORMAT format;
    DNS_STATUS expected;
    friend void PrintTo(const DnsCase& c, std::ostream* os) { *os << c.what; }
};

class DnsValidation : public ::testing::TestWithParam<DnsCase> {};

// Reaches the check through the module route, as a caller that binds it at run time would, and not
// by a direct call.
TEST_P(DnsValidation, BuiltInDnsapiChecksNames)
{
    HMODULE dns = LoadLibraryW(u"Dnsapi.dll");
    ASSERT_NE(dns, nullptr);
    auto validate = reinterpret_cast<PFN_DnsValidateName_W>(GetProcAddress(dns, "DnsValidateName_W"));
    ASSERT_NE(validate, nullptr);
    EXPECT_EQ(validate(GetParam().name, GetParam().format), GetParam().expected) << platform::N(GetParam().name);
    FreeLibrary(dns);
}

// Lengths on either side of the limits. The cases keep c_str() pointers into these strings, which
// therefore have to live as long as the tests.
const std::u16string kLongLabel(64, u'a');
const std::u16string kMaxLabel(63, u'a');
// Four labels of 63 with three dots make 255, and ".ab" brings it to 258. The labels are all
// within their limit, so the total length alone must cause the refusal.
const std::u16string kLongName = kMaxLabel + u"." + kMaxLabel + u"." + kMaxLabel + u"." + kMaxLabel + u".ab";

// The format decides: "12345" is refused under DnsNameValidateTld and allowed as a domain, and a
// star or leading underscore passes in its own format. A numeric label matters at the end of the
// name, not at the start.
INSTANTIATE_TEST_SUITE_P(
    Names, DnsValidation,
    ::testing::Values(DnsCase{"single label", u"printserver", DnsNameValidateTld, 0}, DnsCase{"hyphen and dots", u"print-01.example.com", DnsNameValidateTld, 0},
                      DnsCase{"final dot", u"example.com.", DnsNameValidateTld, 0}, DnsCase{"digits only", u"12345", DnsNameValidateTld, DNS_ERROR_NUMERIC_NAME},
                      DnsCase{"numeric last label", u"host.123", DnsNameValidateTld, DNS_ERROR_NUMERIC_NAME},
                      DnsCase{"numeric first label", u"123.host", DnsNameValidateTld, 0}, DnsCase{"digits only as domain", u"12345", DnsNameDomain, 0},
                      DnsCase{"address with port", u"1.2.3.4:80", DnsNameValidateTld, DNS_ERROR_INVALID_NAME_CHAR},
                      DnsCase{"underscore", u"under_score", DnsNameValidateTld, DNS_ERROR_INVALID_NAME_CHAR},
                      DnsCase{"blank", u"sp ace", DnsNameValidateTld, DNS_ERROR_INVALID_NAME_CHAR},
                      DnsCase{"empty", u"", DnsNameValidateTld, static_cast<DNS_STATUS>(ERROR_INVALID_NAME)},
                      DnsCase{"leading hyphen", u"-host", DnsNameValidateTld, static_cast<DNS_STATUS>(ERROR_INVALID_NAME)},
                      DnsCase{"trailing hyphen", u"host-", DnsNameValidateTld, static_cast<DNS_STATUS>(ERROR_INVALID_NAME)},
                      DnsCase{"empty label", u"a..b", DnsNameValidateTld, static_cast<DNS_STATUS>(ERROR_INVALID_NAME)},
                      DnsCase{"leading dot", u".a", DnsNameValidateTld, static_cast<DNS_STATUS>(ERROR_INVALID_NAME)},
                      DnsCase{"63 character label", kMaxLabel.c_str(), DnsNameValidateTld, 0},
                      DnsCase{"64 character label", kLongLabel.c_str(), DnsNameValidateTld, static_cast<DNS_STATUS>(ERROR_INVALID_NAME)},
                      DnsCase{"256 characters", kLongName.c_str(), DnsNameValidateTld, static_cast<DNS_STATUS>(ERROR_INVALID_NAME)},
                      DnsCase{"dot in a label format", u"a.b", DnsNameHostnameLabel, static_cast<DNS_STATUS>(ERROR_INVALID_NAME)},
                      DnsCase{"wildcard", u"*.example.com", DnsNameWildcard, 0},
                      DnsCase{"star outside wildcard format", u"*.example.com", DnsNameDomain, DNS_ERROR_INVALID_NAME_CHAR},
                      DnsCase{"service record", u"_ldap._tcp.example.com", DnsNameSrvRecord, 0},
                      DnsCase{"unknown format", u"host", static_cast<DNS_NAME_FORMAT>(7), static_cast<DNS_STATUS>(ERROR_INVALID_PARAMETER)}),
    testsupport::CaseName());

// The process's module list: the executable first, then each loaded library once, in load order,
// and only while it is loaded.
TEST_F(ModuleTest, ProcessModulesListTheExecutableAndLoadedLibraries)
{
    modules::RegisterFakeModule(u"QVTest.dll", {}, u"/opt/orvalis/QVTest.dll");
    HMODULE fake = LoadLibraryW(u"QVTest.dll");
    ASSERT_NE(fake, nullptr);
    HMODULE again = LoadLibraryW(u"qvtest");
    EXPECT_EQ(again, fake);

    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    ASSERT_NE(process, nullptr);
    DWORD needed = 0;
    // No buffer and size 0 merely ask for the size, which is in bytes and not in entries.
    ASSERT_TRUE(EnumProcessModules(process, nullptr, 0, &needed));
    ASSERT_GE(needed, 2 * sizeof(HMODULE));
    // One entry more than needed, to show that the reported size follows the modules and not the
    // buffer.
    std::vector<HMODULE> list(needed / sizeof(HMODULE) + 1, nullptr);
    DWORD second = 0;
    ASSERT_TRUE(EnumProcessModules(process, list.data(), static_cast<DWORD>(list.size() * sizeof(HMODULE)), &second));
    EXPECT_EQ(second, needed);
    list.resize(needed / sizeof(HMODULE));
    EXPECT_EQ(list.front(), GetModuleHandleW(nullptr));
    EXPECT_EQ(std::count(list.begin(), list.end(), fake), 1);
    // The fake was loaded last and the list is in load order, so it comes last. Its second load
    // adds no entry.
    EXPECT_EQ(FileName(list.back()), u"/opt/orvalis/QVTest.dll");

    // Too small a buffer gets what fits and the whole size.
    HMODULE first = nullptr;
    DWORD whole = 0;
    ASSERT_TRUE(EnumProcessModules(GetCurrentProcess(), &first, sizeof(first), &whole));
    EXPECT_EQ(first, GetModuleHandleW(nullptr));
    EXPECT_EQ(whole, needed);

    FreeLibrary(again);
    FreeLibrary(fake);
    // Both loads must be freed before the entry disappears. The size then drops by exactly one
    // handle.
    ASSERT_TRUE(EnumProcessModules(process, nullptr, 0, &whole));
    EXPECT_EQ(whole, needed - sizeof(HMODULE));
    EXPECT_TRUE(CloseHandle(process));
    EXPECT_FALSE(EnumProcessModules(process, nullptr, 0, &whole));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ModuleTest, OnlyThisProcessCanBeOpened)
{
    // An id other than the process's own is refused whether or not such a process exists.
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId() + 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD needed = 0;
    // The size pointer is required, even with a valid process; a null process is reported
    // separately as an invalid handle.
    EXPECT_FALSE(EnumProcessModules(GetCurrentProcess(), nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(EnumProcessModules(nullptr, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
