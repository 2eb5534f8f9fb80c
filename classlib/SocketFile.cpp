/*
 * Maps file reads and writes onto a borrowed CSocket and turns socket errors into CFileException.
 * Position, seek and length calls throw WSAEOPNOTSUPP, while Open reports it through its error
 * argument and returns FALSE. Close and Abort just drop the pointer, after which Read and Write
 * throw invalidFile.
 */
#include "classlib/SocketFile.h"

#include <limits>

CSocketFile::CSocketFile(CSocket* socket, BOOL archiveCompatible)
    : m_pSocket(socket), m_bArchiveCompatible(archiveCompatible)
{
}

CSocketFile::~CSocketFile() = default;

void CSocketFile::ThrowSocketError() const
{
    // Reads the thread's last socket error, so it must be called straight after the failing call,
    // before another one replaces it.
    throw CFileException(CFileException::genericException, static_cast<LONG>(CAsyncSocket::GetLastError()));
}

BOOL CSocketFile::Open(LPCWSTR, UINT, CFileException* error)
{
    if (error != nullptr) error->Set(CFileException::genericException, static_cast<LONG>(WSAEOPNOTSUPP), nullptr);
    return FALSE;
}

ULONGLONG CSocketFile::GetPosition() const
{
    throw CFileException(CFileException::genericException, static_cast<LONG>(WSAEOPNOTSUPP));
}

ULONGLONG CSocketFile::Seek(LONGLONG, UINT)
{
    throw CFileException(CFileException::genericException, static_cast<LONG>(WSAEOPNOTSUPP));
}

void CSocketFile::SetLength(ULONGLONG)
{
    throw CFileException(CFileException::genericException, static_cast<LONG>(WSAEOPNOTSUPP));
}

ULONGLONG CSocketFile::GetLength() const
{
    throw CFileException(CFileException::genericException, static_cast<LONG>(WSAEOPNOTSUPP));
}

UINT CSocketFile::Read(void* buffer, UINT count)
{
    if (m_pSocket == nullptr) throw CFileException(CFileException::invalidFile, static_cast<LONG>(WSAENOTSOCK));
    if (count == 0) return 0;
    // One receive takes at most what an int can count.
    const auto piece = [](UINT left) { return static_cast<int>(std::min<UINT>(left, std::numeric_limits<int>::max())); };
    // A single receive may return fewer bytes than asked; 0 means the peer has ended the stream.
    if (m_bArchiveCompatible) {
        const int received = m_pSocket->Receive(buffer, piece(count));
        if (received == SOCKET_ERROR) ThrowSocketError();
        return static_cast<UINT>(received);
    }
    auto* next = static_cast<char*>(buffer);
    UINT left = count;
    while (left > 0) {
        const int received = m_pSocket->Receive(next, piece(left));
        if (received == SOCKET_ERROR) ThrowSocketError();
        // The end of the stream makes a short read, not an error: with 100 bytes asked and 60
        // received before it, `left` is 40 and 60 is returned.
        if (received == 0) break;
        left -= static_cast<UINT>(received);
        next += received;
    }
    return count - left;
}

void CSocketFile::Write(const void* buffer, UINT count)
{
    if (m_pSocket == nullptr) throw CFileException(CFileException::invalidFile, static_cast<LONG>(WSAENOTSOCK));
    const auto* next = static_cast<const char*>(buffer);
    UINT left = count;
    while (left > 0) {
        const int piece = static_cast<int>(std::min<UINT>(left, std::numeric_limits<int>::max()));
        // CSocket::Send sends the whole piece or fails, so the full piece can be counted off
        // without looking at a partial result.
        if (m_pSocket->Send(next, piece) == SOCKET_ERROR) ThrowSocketError();
        left -= static_cast<UINT>(piece);
        next += piece;
    }
}

// Nothing is buffered here; Write has already handed its bytes to the socket.
void CSocketFile::Flush() {}

void CSocketFile::Close() { m_pSocket = nullptr; }

void CSocketFile::Abort() { m_pSocket = nullptr; }
