// The virtual channel client's debug log: a stream-style logger. A record is begun with a level,
// filled piece by piece, and ended; prefixes (date and time, process and thread) and postfixes (a
// point and a line break) frame it, and the finished record goes to an output stream. One
// process-wide logger exists or none; every log call skips its work when there is none.
//
// A record reads: date prefix, PID/TID prefix, level tag, file name, " (", line, ") ", the pieces,
// ".", CR LF. Callers log through ORV_VCLOG, which pairs Begin and End.
#pragma once

#include <string>

#include "platform/WinTypes.h"
#include "vcclient/Buffer.h"
#include "vcclient/LogStream.h"
#include "vcclient/Synchronization.h"
#include "vcclient/Types.h"

namespace Orvalis::Logging {

constexpr DWORD kLogError = 1;
constexpr DWORD kLogWarning = 2;
constexpr DWORD kLogInformation = 4;
constexpr DWORD kLogStatistics = 8;

class CLogable {
public:
    virtual ~CLogable() = default;
    // Writes the object's text.
    virtual void Apply(System::IO::COutputStream<char16_t>& stream) = 0;
    // A new copy, owned by the caller.
    virtual CLogable* Clone() const = 0;
};

class CLogPrefix : public CLogable {};
class CLogPostfix : public CLogable {};

// "dd.mm.yyyy hh:mm:ss:mmm (elapsed) ": the local time and the milliseconds since the previous record
// (the first measures from construction; 0 without a counter).
class CLogPrefixDate : public CLogPrefix {
public:
    CLogPrefixDate();
    void Apply(System::IO::COutputStream<char16_t>& stream) override;
    CLogable* Clone() const override;

private:
    LONGLONG m_frequency = 0;
    LONGLONG m_previous = 0;
};

// "PID(0x..) TID(0x..) "
class CLogPrefixTIdPId : public CLogPrefix {
public:
    void Apply(System::IO::COutputStream<char16_t>& stream) override;
    CLogable* Clone() const override;
};

class CLogPostfixPoint : public CLogPostfix {
public:
    void Apply(System::IO::COutputStream<char16_t>& stream) override;
    CLogable* Clone() const override;
};

class CLogPostfixLinebreak : public CLogPostfix {
public:
    void Apply(System::IO::COutputStream<char16_t>& stream) override;
    CLogable* Clone() const override;
};

class CLogger {
public:
    CLogger() = default;
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;
    virtual ~CLogger() = default;

    virtual void AddPrefix(const CLogPrefix& prefix) = 0;
    virtual void AddPostfix(const CLogPostfix& postfix) = 0;
    // Takes the logger's lock, which End gives back; a level outside the mask disables the record.
    virtual void Begin(DWORD level) = 0;
    virtual void End(bool skipPostfixes) = 0;

    // The appenders do nothing unless the current record is enabled.
    virtual void Append(unsigned long long value) = 0;
    virtual void Append(const void* pointer) = 0;
    virtual void Append(double value) = 0;
    virtual void Append(float value) = 0;
    virtual void Append(unsigned long value) = 0;
    virtual void Append(long value) = 0;
    virtual void Append(unsigned int value) = 0;
    virtual void Append(int value) = 0;
    virtual void Append(unsigned short value) = 0;
    virtual void Append(short value) = 0;
    virtual void Append(bool value) = 0;
    virtual void Append(unsigned char value) = 0;
    virtual void Append(const char16_t* text) = 0;
    // From the system's ANSI code page; a null text or one that does not convert appends nothing.
    virtual void Append(const char* text) = 0;
    virtual void Append(CLogable& object) = 0;

    // The file name, " (", the line, ") ".
    virtual void BeginAt(const char16_t* file, unsigned int line);
};

class CDefaultLogger : public CLogger {
public:
    // The stream stays its owner's. With prefixes: date, then process and thread; with postfixes:
    // point, then line break.
    CDefaultLogger(System::IO::COutputStream<char16_t>* stream, DWORD mask, bool withPrefixes, bool withPostfixes);
    ~CDefaultLogger() override;

    void AddPrefix(const CLogPrefix& prefix) override;
    void AddPostfix(const CLogPostfix& postfix) override;
    void Begin(DWORD level) override;
    void End(bool skipPostfixes) override;

    void Append(unsigned long long value) override;
    void Append(const void* pointer) override;
    void Append(double value) override;
    void Append(float value) override;
    void Append(unsigned long value) override;
    void Append(long value) override;
    void Append(unsigned int value) override;
    void Append(int value) override;
    void Append(unsigned short value) override;
    void Append(short value) override;
    void Append(bool value) override;
    void Append(unsigned char value) override;
    void Append(const char16_t* text) override;
    void Append(const char* text) override;
    void Append(CLogable& object) override;

    DWORD GetMask() const { return m_mask; }

private:
    bool Enabled() const { return (m_level & m_mask) != 0; }
    void AppendText(const std::u16string& text);

    System::IO::COutputStream<char16_t>* m_stream;
    DWORD m_mask;
    DWORD m_level = 0;
    System::Types::CPointerList<CLogable> m_prefixes;
    System::Types::CPointerList<CLogable> m_postfixes;
    CLogStreamMem m_record;
    System::Synchronization::CCriticalSection m_lock;
};

// The process-wide logger, or null.
CLogger* GetLogger();
// Replaces it; the previous one is deleted when asked.
void SetLogger(CLogger* logger, bool deleteOld);

inline void AppendPiece(CLogger& logger, const System::Types::CWideBuffer& text) { logger.Append(text.GetString()); }
inline void AppendPiece(CLogger& logger, const std::u16string& text) { logger.Append(text.c_str()); }
template <typename T>
inline void AppendPiece(CLogger& logger, const T& piece)
{
    logger.Append(piece);
}

// One record of `level` from `file` at `line`, made of the pieces in order.
template <typename... Pieces>
void Log(DWORD level, const char16_t* file, unsigned int line, const Pieces&... pieces)
{
    CLogger* const logger = GetLogger();
    if (logger == nullptr) return;
    logger->Begin(level);
    logger->BeginAt(file, line);
    (AppendPiece(*logger, pieces), ...);
    logger->End(false);
}

}  // namespace Orvalis::Logging

#define ORV_VCLOG(level, file, ...) \
    ::Orvalis::Logging::Log((level), (file), static_cast<unsigned int>(__LINE__), __VA_ARGS__)
