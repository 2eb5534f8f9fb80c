/*
 * Builds a log record in memory and hands it to the output stream in one write. Begin takes the
 * lock and applies the prefixes, the appenders format their pieces into m_record, and End applies
 * the postfixes, writes the record and gives the lock back. Begin and End must therefore pair on
 * the same thread, even for a record that the mask disables. The current logger is held in an
 * atomic pointer, which SetLogger exchanges.
 */
#include "vcclient/Logger.h"

#include <atomic>
#include <cstdint>

#include "platform/Format.h"
#include "platform/PerformanceCounter.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace Orvalis::Logging {
namespace {

std::atomic<CLogger*> g_logger{nullptr};

void WriteText(System::IO::COutputStream<char16_t>& stream, const std::u16string& text)
{
    if (!text.empty()) stream.Write(text.data(), static_cast<DWORD>(text.size()));
}

// Gives 0 when the counter cannot be read, which Apply takes as having no measurement.
LONGLONG ReadCounter()
{
    LARGE_INTEGER now{};
    return QueryPerformanceCounter(&now) ? now.QuadPart : 0;
}

LONGLONG ReadFrequency()
{
    LARGE_INTEGER frequency{};
    return QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
}

}  // namespace

CLogPrefixDate::CLogPrefixDate() : m_frequency(ReadFrequency()), m_previous(ReadCounter()) {}

void CLogPrefixDate::Apply(System::IO::COutputStream<char16_t>& stream)
{
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const LONGLONG counter = ReadCounter();
    double elapsed = 0.0;
    if (m_frequency != 0 && m_previous != 0 && counter != 0) {
        // Converted to double before dividing, as whole numbers would lose the fraction: 25,000
        // ticks at 10,000,000 per second are 0.0025 s, printed as 2.50 milliseconds.
        elapsed = static_cast<double>(counter - m_previous) / static_cast<double>(m_frequency) * 1000.0;
    }
    // Stored even when it is 0, so after a failed reading the next record also shows 0.
    m_previous = counter;
    WriteText(stream, platform::WSprintf("%.2d.%.2d.%.4d %.2d:%.2d:%.2d:%.3d (%6.2f) ", now.wDay, now.wMonth, now.wYear,
                                         now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, elapsed));
}

// A clone is constructed afresh instead of copying the fields, so its first interval runs from the
// cloning, not from the source's last record.
CLogable* CLogPrefixDate::Clone() const { return new (std::nothrow) CLogPrefixDate(); }

void CLogPrefixTIdPId::Apply(System::IO::COutputStream<char16_t>& stream)
{
    WriteText(stream, platform::WSprintf("PID(0x%X) TID(0x%X) ", GetCurrentProcessId(), GetCurrentThreadId()));
}

CLogable* CLogPrefixTIdPId::Clone() const { return new (std::nothrow) CLogPrefixTIdPId(); }

void CLogPostfixPoint::Apply(System::IO::COutputStream<char16_t>& stream) { WriteText(stream, u"."); }

CLogable* CLogPostfixPoint::Clone() const { return new (std::nothrow) CLogPostfixPoint(); }

void CLogPostfixLinebreak::Apply(System::IO::COutputStream<char16_t>& stream) { WriteText(stream, u"\r\n"); }

CLogable* CLogPostfixLinebreak::Clone() const { return new (std::nothrow) CLogPostfixLinebreak(); }

void CLogger::BeginAt(const char16_t* file, unsigned int line)
{
    Append(file);
    Append(" (");
    Append(line);
    Append(") ");
}

CDefaultLogger::CDefaultLogger(System::IO::COutputStream<char16_t>* stream, DWORD mask, bool withPrefixes,
                               bool withPostfixes)
    : m_stream(stream), m_mask(mask)
{
    if (withPrefixes) {
        // The temporary lasts only for this call; the list keeps the clone that AddPrefix makes.
        AddPrefix(CLogPrefixDate());
        AddPrefix(CLogPrefixTIdPId());
    }
    if (withPostfixes) {
        AddPostfix(CLogPostfixPoint());
        AddPostfix(CLogPostfixLinebreak());
    }
}

CDefaultLogger::~CDefaultLogger()
{
    m_prefixes.Clear();
    m_postfixes.Clear();
}

void CDefaultLogger::AddPrefix(const CLogPrefix& prefix)
{
    System::Synchronization::CSingleLock guard(m_lock);
    m_prefixes.Add(prefix.Clone());
}

void CDefaultLogger::AddPostfix(const CLogPostfix& postfix)
{
    System::Synchronization::CSingleLock guard(m_lock);
    m_postfixes.Add(postfix.Clone());
}

void CDefaultLogger::Begin(DWORD level)
{
    // Locked before the level is looked at, since m_level and m_record are shared by the threads
    // that log. The lock is held for disabled records too, because End unlocks in either case.
    m_lock.Lock(INFINITE);
    m_level = level;
    // Level 4 against mask 3 gives 0 and the record is skipped; against mask 5 it gives 4 and the
    // record is built.
    if (!Enabled()) return;
    m_record.Clear();
    for (auto* node = m_prefixes.Head(); node != nullptr; node = node->Next()) node->Object()->Apply(m_record);
    // Information and statistics records carry no tag.
    if (level == kLogError) {
        Append("[ERROR] ");
    } else if (level == kLogWarning) {
        Append("[WARNING] ");
    }
}

void CDefaultLogger::End(bool skipPostfixes)
{
    if (Enabled()) {
        if (!skipPostfixes) {
            for (auto* node = m_postfixes.Head(); node != nullptr; node = node->Next()) node->Object()->Apply(m_record);
        }
        // Written while the lock is still held, so another thread cannot clear the record first.
        // The result is ignored: a record the stream refuses is lost.
        if (m_stream != nullptr && m_record.GetLength() > 0) m_stream->Write(m_record.GetText(), m_record.GetLength());
    }
    // Level 0 matches no mask, so a piece appended outside Begin and End is dropped.
    m_level = 0;
    m_lock.Unlock();
}

void CDefaultLogger::AppendText(const std::u16string& text)
{
    if (Enabled()) WriteText(m_record, text);
}

void CDefaultLogger::Append(unsigned long long value)
{
    if (Enabled()) AppendText(platform::WSprintf("%u", value));
}

void CDefaultLogger::Append(const void* pointer)
{
    if (Enabled()) AppendText(platform::WSprintf("%X", reinterpret_cast<std::uintptr_t>(pointer)));
}

void CDefaultLogger::Append(double value)
{
    if (Enabled()) AppendText(platform::WSprintf("%f", value));
}

void CDefaultLogger::Append(float value) { Append(static_cast<double>(value)); }

void CDefaultLogger::Append(unsigned long value)
{
    if (Enabled()) AppendText(platform::WSprintf("%u", value));
}

void CDefaultLogger::Append(long value)
{
    if (Enabled()) AppendText(platform::WSprintf("%i", value));
}

void CDefaultLogger::Append(unsigned int value)
{
    if (Enabled()) AppendText(platform::WSprintf("%u", value));
}

void CDefaultLogger::Append(int value)
{
    if (Enabled()) AppendText(platform::WSprintf("%i", value));
}

void CDefaultLogger::Append(unsigned short value) { Append(static_cast<unsigned int>(value)); }

void CDefaultLogger::Append(short value) { Append(static_cast<int>(value)); }

// Needs no check of its own, as AppendText tests whether the record is enabled.
void CDefaultLogger::Append(bool value) { AppendText(value ? u"True" : u"False"); }

// Widened so that it prints as a number: 65 gives "65", not "A".
void CDefaultLogger::Append(unsigned char value) { Append(static_cast<unsigned int>(value)); }

void CDefaultLogger::Append(const char16_t* text)
{
    if (text != nullptr) AppendText(std::u16string(text));
}

void CDefaultLogger::Append(const char* text)
{
    // Tested before the conversion, so a disabled record does not pay for it.
    if (text == nullptr || !Enabled()) return;
    std::u16string converted;
    if (platform::CodePageToUtf16(CP_ACP, text, converted)) AppendText(converted);
}

void CDefaultLogger::Append(CLogable& object)
{
    if (Enabled()) object.Apply(m_record);
}

CLogger* GetLogger() { return g_logger.load(); }

void SetLogger(CLogger* logger, bool deleteOld)
{
    // The exchange comes before the delete, so GetLogger no longer hands out the old logger once
    // its deletion begins. Setting the current logger again leaves it alive, whatever deleteOld
    // says.
    CLogger* const previous = g_logger.exchange(logger);
    if (deleteOld && previous != logger) delete previous;
}

}  // namespace Orvalis::Logging
