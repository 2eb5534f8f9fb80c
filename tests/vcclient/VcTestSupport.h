// Helpers of the virtual channel client's tests: the process-wide logger captured in memory, and the
// log file read back.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "vcclient/Logger.h"

namespace vctest {

// Every record as it was written to the stream.
struct CapturedLog : Orvalis::System::IO::COutputStream<char16_t> {
    bool Write(const char16_t* text, DWORD count) override
    {
        records.emplace_back(text, count);
        return true;
    }
    std::vector<std::u16string> records;
};

// Makes a logger over a captured stream the process-wide one for the scope. Without the frame the
// records carry no prefixes and no postfixes, so tests compare them whole.
class Capture {
public:
    explicit Capture(DWORD mask, bool frame = true)
    {
        Orvalis::Logging::SetLogger(new Orvalis::Logging::CDefaultLogger(&m_stream, mask, frame, frame), true);
    }
    ~Capture() { Orvalis::Logging::SetLogger(nullptr, true); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    const std::vector<std::u16string>& Records() const { return m_stream.records; }
    // Whether a record contains the text.
    bool Has(const std::u16string& text) const
    {
        for (const auto& r : m_stream.records) {
            if (r.find(text) != std::u16string::npos) return true;
        }
        return false;
    }
    bool Has(const char* text) const { return Has(platform::W(text)); }
    bool Has(const std::string& text) const { return Has(platform::W(text)); }
    // The first record that contains the text, or nothing.
    std::string Record(const std::string& text) const
    {
        for (const auto& r : m_stream.records) {
            if (r.find(platform::W(text)) != std::u16string::npos) return platform::N(r);
        }
        return {};
    }
    std::string All() const
    {
        std::string all;
        for (const auto& r : m_stream.records) all += platform::N(r) + "\n";
        return all;
    }

private:
    CapturedLog m_stream;
};

inline std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log file's text: UTF-16LE behind its byte-order mark.
inline std::u16string ReadLog(const std::string& path)
{
    const std::string bytes = ReadBytes(path);
    std::u16string text;
    for (std::size_t i = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE' ? 2 : 0; i + 1 < bytes.size();
         i += 2) {
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return text;
}

}  // namespace vctest
