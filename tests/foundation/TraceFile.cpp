/*
 * Switches the trace log on through registry values and reads its file back for tests to check.
 * Settings are stored first and the log then reloads them; afterwards the raw bytes are decoded to
 * text, split into lines, and each line is separated into prefix, tag and message.
 */
#include "tests/foundation/TraceFile.h"

#include <fstream>
#include <iterator>
#include <regex>

#include "foundation/log/DebugLog.h"
#include "platform/Text.h"

namespace testsupport {

namespace {

const char16_t kClientKey[] = u"SOFTWARE\\Orvalis\\Client";

}  // namespace

void TraceFileTest::TearDown()
{
    // Deleted before the reload, so that the log finds no settings; the other order would read the
    // old ones again.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClientKey);
    CDebugLog::ReloadForTest();  // off again, before the state directory goes
}

void TraceFileTest::SetClientValue(const char16_t* name, DWORD type, const void* data, DWORD size)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Only an expectation, so that the key is closed even when storing fails.
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void TraceFileTest::EnableTrace(DWORD mask)
{
    SetClientValue(u"DebugLevel", REG_DWORD, &mask, sizeof mask);
    const std::u16string path = platform::W(TracePath());
    // The size is in bytes and includes the NUL: a path of 10 units gives (10 + 1) * 2 = 22.
    SetClientValue(u"DebugFile", REG_SZ, path.c_str(), static_cast<DWORD>((path.size() + 1) * 2));
    CDebugLog::ReloadForTest();
}

std::string TraceFileTest::FileBytes() const
{
    std::ifstream in(TracePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string TraceFileTest::FileText() const
{
    const std::string bytes = FileBytes();
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) {
        ADD_FAILURE() << "the trace file does not begin with FF FE";
        return std::string();
    }
    EXPECT_EQ(bytes.size() % 2, 0u);
    std::u16string text;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        // Low byte first: 41 00 becomes 0x0041. Without the unsigned casts, a byte of 0x80 or more
        // could turn negative and spoil the other half.
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return platform::N(text);
}

std::vector<std::string> TraceFileTest::Lines() const
{
    std::vector<std::string> lines;
    const std::string text = FileText();
    std::size_t start = 0;
    // For "a\r\nb\r\n" start runs 0, 3, 6 and ends at the size; leftover text fails the check
    // below.
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "the file ends inside a line";
    return lines;
}

namespace {
// Compiled once, on first use. The tag is group 9, after six date and time groups and two number
// groups.
const std::regex& PrefixPattern()
{
    static const std::regex pattern(
        R"(^(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}):(\d{3}) (\d{4,}) (\d{4,}) (_ERR_|_WRN_|_INF_|_TRC_|_N/A_) )");
    return pattern;
}
}  // namespace

std::string TraceFileTest::AfterPrefix(const std::string& line)
{
    std::smatch m;
    if (!std::regex_search(line, m, PrefixPattern())) {
        ADD_FAILURE() << "not a trace line: " << line.substr(0, 200);
        return std::string();
    }
    return m.suffix();
}

std::string TraceFileTest::TagOf(const std::string& line)
{
    std::smatch m;
    // Unlike AfterPrefix, gives an empty string for a foreign line without failing the test.
    return std::regex_search(line, m, PrefixPattern()) ? m[9].str() : std::string();
}

}  // namespace testsupport
