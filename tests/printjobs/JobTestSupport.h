// Print jobs end to end inside one process: a machine with a driver and a directory printer "Out"
// (and a second, "Other"), the run-time core's printer list built from them, a protocol object on a
// transport double, and the printer's output read back from its directory. Packets are compressed
// here with zlib itself, from the documented packet layout.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Spooler.h"
#include "platform/SpoolerFaults.h"
#include "platform/Security.h"
#include "platform/Text.h"
#include "printers/PrinterList.h"
#include "printjobs/output/QVFilePrnt.h"
#include "tests/printjobs/ProtoTestSupport.h"

namespace jobtest {

using prototest::Bytes;
namespace fs = std::filesystem;

inline const std::u16string kDriver = u"Job Laser";

inline Bytes Compress(const Bytes& data, int level = Z_DEFAULT_COMPRESSION)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
    out.resize(size);
    return out;
}

// A packet: its 10-byte header and the compressed data.
inline Bytes Packet(WORD sequence, const Bytes& data)
{
    const Bytes compressed = Compress(data);
    return prototest::Concat({prototest::PacketHeader(sequence, static_cast<DWORD>(compressed.size()),
                                                      static_cast<DWORD>(data.size())),
                              compressed});
}

inline Bytes Pattern(std::size_t size, unsigned seed)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<BYTE>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return out;
}

inline std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class JobTest : public prototest::ProtoTest {
protected:
    void SetUp() override
    {
        prototest::ProtoTest::SetUp();
        m_out = fs::path(m_state.Path()) / "out";
        m_other = fs::path(m_state.Path()) / "other";
        fs::create_directory(m_out);
        fs::create_directory(m_other);
        ASSERT_EQ(platform::spooler::AddDriver(platform::spooler::ExampleProfile(kDriver)), ERROR_SUCCESS);
        AddPrinter(u"Out", m_out);
        AddPrinter(u"Other", m_other);
        m_core->StartPrinterList();
        m_outId = PrinterId(u"Out");
        m_otherId = PrinterId(u"Other");
    }
    void TearDown() override
    {
        prototest::ProtoTest::TearDown();
        CQVFilePrinter::Cleanup();
        platform::spooler::faults::Clear();
        RevertToSelf();
        platform::security::ResetProcessToken();
    }

    static void AddPrinter(const std::u16string& name, const fs::path& directory,
                           const std::u16string& driver = kDriver)
    {
        platform::spooler::PrinterSettings s;
        s.name = name;
        s.driver = driver;
        s.port = platform::spooler::DirectoryPort(platform::Utf8ToUtf16(directory.string()));
        ASSERT_EQ(platform::spooler::AddPrinter(s), ERROR_SUCCESS);
    }

    int PrinterId(const std::u16string& name)
    {
        CPrinterInfo info;
        EXPECT_TRUE(m_core->Printers()->GetPrinterInfo(name.c_str(), &info)) << "no printer";
        return info.m_nPrinterID;
    }

    // The files a directory printer holds, hidden spool files included.
    static std::vector<fs::path> Files(const fs::path& dir)
    {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
        return files;
    }
    // The one job file of the directory; empty when there is not exactly one file.
    static std::string OnlyJob(const fs::path& dir)
    {
        const auto files = Files(dir);
        if (files.size() != 1 || files[0].extension() != ".prn") return "<" + std::to_string(files.size()) + " files>";
        return ReadAll(files[0]);
    }

    static platform::spooler::JobRecord LastJob()
    {
        const auto jobs = platform::spooler::Jobs();
        if (jobs.empty()) return {};
        return jobs.back();
    }

    // Command 13 with the job header accepted.
    void StartJob(int printerId, const prototest::JobHeaderSpec& spec = {})
    {
        Accept();
        Deliver(prototest::CommandHeader(std::to_string(printerId), 2, CMD_SEND_PRINT_DATA_COMPREX));
        ASSERT_EQ(Sent(), Bytes{1});
        Deliver(prototest::JobHeader(spec));
        ASSERT_EQ(Sent(), Bytes{1});
    }

    fs::path m_out;
    fs::path m_other;
    int m_outId = 0;
    int m_otherId = 0;
};

}  // namespace jobtest
