#include "shell/RemoteConfClient.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "classlib/Archive.h"
#include "classlib/MemFile.h"
#include "foundation/common/LittleEndian.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "platform/Window.h"
#include "platform/Winsock.h"
#include "printers/PrinterList.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/protocol/ProtoWire.h"

namespace {

using Clock = std::chrono::steady_clock;
using Orvalis::System::Types::LoadLe32;
using Orvalis::System::Types::StoreLe32;

// The first byte of a peer that is an older kind of print client, not a service.
constexpr BYTE kOlderClientGreeting = 9;
// How long one wait for the socket lasts before the deadline is looked at again (and, for the
// re-read, one message of the thread is handled).
constexpr DWORD kPollSlice = 10;
constexpr std::size_t kReceiveChunk = 4096;

Clock::time_point Deadline(DWORD milliseconds) { return Clock::now() + std::chrono::milliseconds(milliseconds); }

// One poll slice, or what is left of it before the deadline.
DWORD Slice(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, kPollSlice));
}

// The 36-byte command header of a configuration client: no printer, protocol version 2, no length
// and no parameter.
std::array<BYTE, QV_COMMAND_HEADER_SIZE> CommandHeader(DWORD command)
{
    std::array<BYTE, QV_COMMAND_HEADER_SIZE> header{};
    StoreLe32(header.data() + QV_HEADER_PRINTER_ID_SIZE, QV_PROTOCOL_VERSION_2);
    StoreLe32(header.data() + QV_HEADER_PRINTER_ID_SIZE + 4, command);
    return header;
}

// Handles one message of the thread, if one is waiting.
void PumpOneMessage()
{
    MSG message{};
    if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace

// A stream socket whose connect, send and receive end at a deadline. The socket is non-blocking and
// reports through an event; each wait lasts at most one poll slice, after which the call is tried
// again, so a notification that is not raised again cannot hold it.
class CRemoteConfClient::CTimedSocket {
public:
    CTimedSocket() = default;
    CTimedSocket(const CTimedSocket&) = delete;
    CTimedSocket& operator=(const CTimedSocket&) = delete;
    ~CTimedSocket()
    {
        if (m_socket != INVALID_SOCKET) closesocket(m_socket);
        if (m_event != WSA_INVALID_EVENT) WSACloseEvent(m_event);
    }

    // Connects to the first address of the name that answers before the deadline. With `pump` the
    // thread's messages run while it waits. The Winsock error, or 0.
    int Connect(const CString& address, DWORD port, Clock::time_point deadline, bool pump)
    {
        ADDRINFOW hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        PADDRINFOW found = nullptr;
        const std::string number = std::to_string(port);
        const std::u16string service(number.begin(), number.end()), text = address.Str();
        const INT resolved = GetAddrInfoW(text.c_str(), service.c_str(), &hints, &found);
        if (resolved != 0) return resolved;
        const std::unique_ptr<ADDRINFOW, void (*)(PADDRINFOW)> list(found, FreeAddrInfoW);
        int error = WSAEHOSTUNREACH;
        for (const ADDRINFOW* entry = found; entry != nullptr; entry = entry->ai_next) {
            error = ConnectOne(*entry, deadline, pump);
            if (error == 0 || error == WSAETIMEDOUT) break;
        }
        return error;
    }

    // Every byte, or false when the connection fails or the deadline passes first.
    bool SendAll(const BYTE* data, std::size_t size, Clock::time_point deadline)
    {
        while (size > 0) {
            const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 16));
            const int sent = send(m_socket, data, chunk, 0);
            if (sent > 0) {
                data += sent;
                size -= static_cast<std::size_t>(sent);
                continue;
            }
            if (WSAGetLastError() != WSAEWOULDBLOCK || !Wait(deadline, false)) return false;
        }
        return true;
    }

    // At least one byte: their number; 0 at the end of the stream; -1 on an error or at the deadline.
    int ReceiveSome(BYTE* buffer, int size, Clock::time_point deadline, bool pump = false)
    {
        for (;;) {
            const int got = recv(m_socket, buffer, size, 0);
            if (got >= 0) return got;
            if (WSAGetLastError() != WSAEWOULDBLOCK || !Wait(deadline, pump)) return -1;
        }
    }

    bool ReceiveExact(BYTE* buffer, std::size_t size, Clock::time_point deadline)
    {
        while (size > 0) {
            const int got = ReceiveSome(buffer, static_cast<int>(size), deadline);
            if (got <= 0) return false;
            buffer += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    void ShutdownSend() { shutdown(m_socket, SD_SEND); }
    // Whether the last Connect could not even make its socket.
    bool CreateFailed() const { return m_createFailed; }

private:
    int ConnectOne(const ADDRINFOW& entry, Clock::time_point deadline, bool pump)
    {
        if (m_socket != INVALID_SOCKET) closesocket(m_socket);
        m_socket = WSASocketW(entry.ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        m_createFailed = m_socket == INVALID_SOCKET;
        if (m_createFailed) return WSAGetLastError();
        if (m_event == WSA_INVALID_EVENT) m_event = WSACreateEvent();
        if (m_event == WSA_INVALID_EVENT ||
            WSAEventSelect(m_socket, m_event, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0)
            return WSAGetLastError();
        if (connect(m_socket, entry.ai_addr, static_cast<int>(entry.ai_addrlen)) == 0) return 0;
        if (WSAGetLastError() != WSAEWOULDBLOCK) return WSAGetLastError();
        for (;;) {
            WSANETWORKEVENTS events{};
            if (WSAWaitForMultipleEvents(1, &m_event, FALSE, Slice(deadline), FALSE) == WSA_WAIT_EVENT_0 &&
                WSAEnumNetworkEvents(m_socket, m_event, &events) == 0 && (events.lNetworkEvents & FD_CONNECT) != 0) {
                // A read or close that came with the connect is seen by the next recv.
                WSASetEvent(m_event);
                return events.iErrorCode[FD_CONNECT_BIT];
            }
            if (Clock::now() >= deadline) return WSAETIMEDOUT;
            if (pump) PumpOneMessage();
        }
    }

    // One poll slice for the socket; false once the deadline has passed.
    bool Wait(Clock::time_point deadline, bool pump)
    {
        if (Clock::now() >= deadline) {
            WSASetLastError(WSAETIMEDOUT);
            return false;
        }
        if (WSAWaitForMultipleEvents(1, &m_event, FALSE, Slice(deadline), FALSE) == WSA_WAIT_EVENT_0) {
            WSANETWORKEVENTS events{};
            WSAEnumNetworkEvents(m_socket, m_event, &events);
        }
        if (pump) PumpOneMessage();
        return true;
    }

    SOCKET m_socket = INVALID_SOCKET;
    WSAEVENT m_event = WSA_INVALID_EVENT;
    bool m_createFailed = false;
};

CRemoteConfClient::CRemoteConfClient(CConnectionContext& context) : m_Context(context) {}

CRemoteConfClient::~CRemoteConfClient() = default;

bool CRemoteConfClient::OpenExchange(CTimedSocket& socket, const CString& address, DWORD port, DWORD command,
                                     const CRemoteConfTimeouts& limits)
{
    const int error = socket.Connect(address, port, Deadline(limits.Connect), false);
    if (error != 0) {
        QV_TRACE(1, "COrviWnd::RemoteConfExchange", "Could not connect to %s:%u (error %d)", address, port, error);
        return false;
    }
    BYTE first = 0;
    if (!socket.ReceiveExact(&first, 1, Deadline(limits.Receive))) {
        QV_TRACE(1, "COrviWnd::RemoteConfExchange", "The service at %s:%u sent no first byte", address, port);
        return false;
    }
    // Such a peer does not answer a header: it is not asked at all.
    if (first == kOlderClientGreeting) {
        QV_TRACE(1, "COrviWnd::RemoteConfExchange", "Connection to Java client not supported anymore");
        return false;
    }
    const auto header = CommandHeader(command);
    BYTE answer = 0;
    if (!socket.SendAll(header.data(), header.size(), Deadline(limits.Send)) ||
        !socket.ReceiveExact(&answer, 1, Deadline(limits.Receive))) {
        QV_TRACE(1, "COrviWnd::RemoteConfExchange", "The service at %s:%u did not answer command %u", address, port, command);
        return false;
    }
    if (answer != QV_ACK_OK) {
        QV_TRACE(1, "COrviWnd::RemoteConfExchange", "The service at %s:%u refused command %u (answer %u)", address, port, command, answer);
        return false;
    }
    return true;
}

BOOL CRemoteConfClient::ReadRmtConf(const CString& address, DWORD port)
{
    QV_TRACE(4, "COrviWnd::ReadRmtConf", "Get remote configuration");
    CTimedSocket socket;
    if (!OpenExchange(socket, address, port, CMD_GET_CONV, m_Timeouts)) return FALSE;

    // The archive's length is not sent: it is read again from its start each time more arrives,
    // until it reads whole. The service keeps the connection open after it.
    std::vector<BYTE> archive;
    std::unique_ptr<CConfiguration> received;
    const Clock::time_point deadline = Deadline(m_Timeouts.Receive);
    std::array<BYTE, kReceiveChunk> chunk{};
    while (received == nullptr) {
        const int got = socket.ReceiveSome(chunk.data(), static_cast<int>(chunk.size()), deadline);
        if (got <= 0) {
            QV_TRACE(1, "COrviWnd::ReadRmtConfViaCArchive", "ReadRmtConfViaCArchive failed: %s",
                     got == 0 ? "the archive ends early" : "the archive did not arrive in time");
            return FALSE;
        }
        archive.insert(archive.end(), chunk.begin(), chunk.begin() + got);
        if (archive.size() > QV_MAX_CONFIG_ARCHIVE) {
            QV_TRACE(1, "COrviWnd::ReadRmtConfViaCArchive", "ReadRmtConfViaCArchive failed: %s",
                     "the archive exceeds its limit");
            return FALSE;
        }
        // Reading compares with the running configuration, so under its lock; no I/O meanwhile.
        CSingleLock lock(&m_Context.ConfigLock(), TRUE);
        try {
            CMemFile file(archive.data(), static_cast<UINT>(archive.size()));
            CArchive ar(&file, CArchive::load, CArchive::kDefaultBufferSize);
            ar.m_pDocument = m_Context.Config();
            received = ar.ReadOwnedObject<CConfiguration>();
            ar.Close();
        } catch (const CArchiveException& e) {
            if (e.m_cause == CArchiveException::endOfFile) continue;
            QV_TRACE(1, "COrviWnd::ReadRmtConfViaCArchive", "ReadRmtConfViaCArchive failed: %s", e.what());
            return FALSE;
        } catch (const CException& e) {
            QV_TRACE(1, "COrviWnd::ReadRmtConfViaCArchive", "ReadRmtConfViaCArchive failed: %s", e.what());
            return FALSE;
        }
        if (received == nullptr) {
            QV_TRACE(1, "COrviWnd::ReadRmtConfViaCArchive", "ReadRmtConfViaCArchive failed: %s",
                     "the archive holds no configuration");
            return FALSE;
        }
    }

    CSingleLock lock(&m_Context.ConfigLock(), TRUE);
    CFullConfiguration* config = m_Context.Config();
    if (config == nullptr) return FALSE;
    const BOOL printersTaken = received->ApplyArchivedPrinters(config);
    config->CopyFrom(*received);
    if (CPrinterList* printers = m_Context.Printers()) printers->StartCachingAndObservation(FALSE);
    return printersTaken;
}

BOOL CRemoteConfClient::WriteRmtConf(const CString& address, DWORD port)
{
    CTimedSocket socket;
    if (!OpenExchange(socket, address, port, CMD_PUT_CONV, m_Timeouts)) return FALSE;

    CMemFile file;
    {
        CSingleLock lock(&m_Context.ConfigLock(), TRUE);
        CFullConfiguration* config = m_Context.Config();
        if (config == nullptr) return FALSE;
        try {
            CArchive ar(&file, CArchive::store | CArchive::bNoFlushOnDelete, CArchive::kDefaultBufferSize);
            ar.WriteObject(config);
            ar.Close();
        } catch (const CException& e) {
            QV_TRACE(1, "COrviWnd::SaveConfiguration", "Writing the configuration failed: %s", e.what());
            return FALSE;
        }
    }
    std::vector<BYTE> bytes(static_cast<std::size_t>(file.GetLength()));
    file.SeekToBegin();
    if (!bytes.empty()) file.Read(bytes.data(), static_cast<UINT>(bytes.size()));
    BYTE answer[4] = {};
    if (!socket.SendAll(bytes.data(), bytes.size(), Deadline(m_Timeouts.Send)) ||
        !socket.ReceiveExact(answer, sizeof answer, Deadline(m_Timeouts.Receive))) {
        QV_TRACE(1, "COrviWnd::SaveConfiguration", "The service at %s:%u did not take the configuration", address, port);
        return FALSE;
    }
    const DWORD result = LoadLe32(answer);
    if (result == 0) QV_TRACE(1, "COrviWnd::SaveConfiguration", "The service at %s:%u could not apply the configuration", address, port);
    return result != 0 ? TRUE : FALSE;
}

BOOL CRemoteConfClient::SendReReadPrinterConf(const CString& address, DWORD port)
{
    m_pReread = std::make_unique<CTimedSocket>();
    const int error = m_pReread->Connect(address, port, Deadline(m_Timeouts.Connect), true);
    if (m_pReread->CreateFailed()) {
        QV_TRACE(1, "COrviWnd::SendReReadPrinterConf", "error while creating reread: %d\n", error);
        m_pReread.reset();
        return FALSE;
    }
    if (error != 0) {
        QV_TRACE(1, "COrviWnd::SendReReadPrinterConf", "error while sending reread: %d\n", error);
        return TRUE;
    }
    BYTE first = 0;
    const auto header = CommandHeader(CMD_REREADPRINTERCONF);
    if (m_pReread->ReceiveSome(&first, 1, Deadline(m_Timeouts.Receive), true) != 1 ||
        !m_pReread->SendAll(header.data(), header.size(), Deadline(m_Timeouts.Send))) {
        QV_TRACE(1, "COrviWnd::SendReReadPrinterConf", "error while sending reread: %d\n", WSAGetLastError());
    } else {
        QV_TRACE(4, "COrviWnd::SendReReadPrinterConf", "reread send");
    }
    m_pReread->ShutdownSend();
    return TRUE;
}
