// Where the virtual channel client's log records go: a wide output stream interface, the in-memory
// record, and the log file that several processes append to under one named mutex.
#pragma once

#include "platform/Sync.h"
#include "platform/WinTypes.h"
#include "vcclient/Buffer.h"
#include "vcclient/Types.h"

namespace Orvalis::System::IO {

template <typename E>
class COutputStream {
public:
    virtual ~COutputStream() = default;
    // Writes `count` elements of `text`; false when nothing could be written.
    virtual bool Write(const E* text, DWORD count) = 0;
};

}  // namespace Orvalis::System::IO

namespace Orvalis::Logging {

// A record being built: appends to its wide buffer, which keeps its capacity between records.
class CLogStreamMem : public System::IO::COutputStream<char16_t> {
public:
    bool Write(const char16_t* text, DWORD count) override;
    // Empties the text without giving the storage back.
    void Clear();
    const char16_t* GetText() const { return m_buffer.GetString(); }
    DWORD GetLength() const { return m_buffer.GetLength(); }

private:
    System::Types::CWideBuffer m_buffer;
};

using CFileHandle = System::Types::CWinHandle<HANDLE, CloseHandle>;

// The log file: UTF-16LE with a byte-order mark at its start. Each record is appended inside one
// ownership of the mutex, so records of several processes never interleave.
class CLogStreamFile : public System::IO::COutputStream<char16_t> {
public:
    CLogStreamFile() = default;
    CLogStreamFile(const CLogStreamFile&) = delete;
    CLogStreamFile& operator=(const CLogStreamFile&) = delete;
    ~CLogStreamFile() override;

    // Takes the path and creates or opens the mutex ("LogFileSync" for a null name). With keepOpen
    // the file is opened and the mutex held at once, until the stream goes.
    bool Open(const char16_t* path, const char16_t* mutexName, bool keepOpen);
    // One record: the mutex is taken, the file opened and appended to, then both let go. A record
    // that cannot be written is dropped; the next one tries again.
    bool Write(const char16_t* text, DWORD count) override;
    bool BeginWrite();
    void EndWrite();

    const char16_t* GetPath() const { return m_path.GetString(); }

private:
    CFileHandle m_file;
    CFileHandle m_mutex;
    System::Types::CWideBuffer m_path;
    bool m_keepOpen = false;
};

}  // namespace Orvalis::Logging
