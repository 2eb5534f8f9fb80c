// A preview component for the end-to-end tests, loaded by the service in place of the outside one. It
// writes synchronously (it offers no asynchronous write, so it sends no events) and keeps what it is
// given in the directory named by ORV_TEST_PREVIEW_DIR: for job N, "job-N.info" (the open mode and
// the job record's names, one a line, in UTF-8), "job-N.emf" (every byte written, in order) and, once
// the job is closed, "job-N.closed" (the count of writes of no bytes, the job's end). Built only from
// the component's documented interface; nothing of the service is used.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Job {
    std::FILE* data = nullptr;
    int finalWrites = 0;
};

std::mutex g_lock;
std::map<std::uintptr_t, Job> g_jobs;
std::uintptr_t g_next = 0x7000;
int g_lastError = -2;

std::string Path(std::uintptr_t job, const char* ending)
{
    const char* directory = std::getenv("ORV_TEST_PREVIEW_DIR");
    return std::string(directory != nullptr ? directory : ".") + "/job-" + std::to_string(job - 0x7000) + ending;
}

// A wide text of the job record (UTF-16) as UTF-8.
std::string Narrow(const char16_t* text)
{
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        std::uint32_t c = *text;
        if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
            ++text;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

const char16_t* RecordText(const unsigned char* record, std::size_t offset)
{
    const char16_t* text = nullptr;
    std::memcpy(&text, record + offset, sizeof text);
    return text;
}

}  // namespace

// The job record: u32 size (64) at 0, the printer, document and user names at 8, 16 and 24, the
// event window at 32, the DEVMODE at 40.
extern "C" void* QVEMFOpenJob(int mode, const unsigned char* record)
{
    std::lock_guard<std::mutex> hold(g_lock);
    std::uint32_t size = 0;
    if (record != nullptr) std::memcpy(&size, record, sizeof size);
    if (size != 64) {
        g_lastError = 87;
        return nullptr;
    }
    const std::uintptr_t job = ++g_next;
    const void* devmode = nullptr;
    std::memcpy(&devmode, record + 40, sizeof devmode);
    if (std::FILE* info = std::fopen(Path(job, ".info").c_str(), "w")) {
        std::fprintf(info, "%d\n%s\n%s\n%s\n%s\n", mode, Narrow(RecordText(record, 8)).c_str(),
                     Narrow(RecordText(record, 16)).c_str(), Narrow(RecordText(record, 24)).c_str(),
                     devmode != nullptr ? "devmode" : "no devmode");
        std::fclose(info);
    }
    Job& entry = g_jobs[job];
    entry.data = std::fopen(Path(job, ".emf").c_str(), "wb");
    return reinterpret_cast<void*>(job);
}

extern "C" int QVEMFWriteData(void* handle, const unsigned char* data, std::uint32_t length)
{
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_jobs.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == g_jobs.end() || it->second.data == nullptr) {
        g_lastError = 6;
        return 0;
    }
    if (length == 0) {
        ++it->second.finalWrites;
        return 1;
    }
    return std::fwrite(data, 1, length, it->second.data) == length ? 1 : 0;
}

extern "C" void QVEMFCloseJob(void* handle)
{
    std::lock_guard<std::mutex> hold(g_lock);
    const auto job = reinterpret_cast<std::uintptr_t>(handle);
    auto it = g_jobs.find(job);
    if (it == g_jobs.end()) return;
    if (it->second.data != nullptr) std::fclose(it->second.data);
    if (std::FILE* closed = std::fopen(Path(job, ".closed").c_str(), "w")) {
        std::fprintf(closed, "%d\n", it->second.finalWrites);
        std::fclose(closed);
    }
    g_jobs.erase(it);
}

extern "C" void QVEMFCloseView(void*) {}

extern "C" int QVEMFGetLastError()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_lastError;
}

extern "C" unsigned QVEMFGetDLLVersion()
{
    return 3;
}
