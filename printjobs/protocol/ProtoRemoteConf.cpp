// Commands 240 to 242: a configuration client reads the service's configuration, sends one back, or
// makes the service re-read its printers.
//
// The archives travel through the connection's own Send and receive handling rather than over a
// blocking socket: the connection's thread (the main thread for TCP) is never held by a peer that
// stops sending, and a received archive is taken only once it reads whole.
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "classlib/Archive.h"
#include "classlib/MemFile.h"
#include "classlib/WinThread.h"
#include "classlib/Wnd.h"
#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "foundation/ui/MainWindowMessages.h"
#include "platform/Format.h"
#include "platform/Winsock.h"
#include "printers/PrinterList.h"
#include "printjobs/transport/CommunicationSocketAsync.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/protocol/Proto.h"

namespace {

// A numeric address in one comparable form: IPv4 as 4 bytes (also when it came IPv4-mapped in
// IPv6), IPv6 as 16. Empty for anything that is not a numeric address.
std::string ParseAddress(const CString& text)
{
    if (text.IsEmpty()) return {};
    std::array<BYTE, 16> bytes{};
    const std::u16string address = text.Str();
    if (InetPtonW(AF_INET, address.c_str(), bytes.data()) == 1) return std::string(bytes.begin(), bytes.begin() + 4);
    if (InetPtonW(AF_INET6, address.c_str(), bytes.data()) != 1) return {};
    static constexpr BYTE kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0)
        return std::string(bytes.begin() + 12, bytes.end());
    return std::string(bytes.begin(), bytes.end());
}

std::string LoopbackV4() { return std::string("\x7F\x00\x00\x01", 4); }

}  // namespace

BOOL CProto::CheckConvUserIP(const CString& address, CommunicationBase& connection)
{
    CConnectionContext& context = connection.GetContext();
    if (address.IsEmpty()) return FALSE;
    {
        CSingleLock lock(&context.ConfigLock(), TRUE);
        if (context.Config() == nullptr) return FALSE;
    }
    const std::string peer = ParseAddress(address);
    if (peer.empty()) return FALSE;
    // Asked without the configuration lock: the kernel is asked who owns the peer's socket.
    if (peer == LoopbackV4() && connection.IsPeerAdministrator()) return TRUE;

    const CConnectionSettings settings = context.Settings();
    for (LPCWSTR entry = settings.RmtConf.c_str(); *entry != 0;) {
        const std::u16string name(entry);
        if (ParseAddress(CString(name.c_str())) == peer) return TRUE;
        entry += name.size() + 1;
    }
    return FALSE;
}

void CProto::CMD_RemoteConfiguration(DWORD command)
{
    const BOOL allowed = m_nMode == MODE_PEER && m_pOwner != nullptr && CheckConvUserIP(GetPeerName(), *m_pOwner);
    if (!allowed) {
        QV_TRACE(8, "CProto::WaitHeader", "WaitHeader: Command:%s rejected (Proto 0x%x)", GetCommandName(command),
                 m_nNumber);
        QV_SEND_ACK(this, QV_ACK_REJECT);
        // A refused re-read leaves the header in place, so any further byte ends the protocol.
        if (command != CMD_REREADPRINTERCONF) m_nState = CMDERR;
        return;
    }
    QV_TRACE(8, "CProto::WaitHeader", "WaitHeader: Command:%s accepted (Proto 0x%x)", GetCommandName(command),
             m_nNumber);
    QV_SEND_ACK(this, QV_ACK_OK);
    if (m_nState == CMDERR) return;

    if (command == CMD_GET_CONV) {
        CMD_GetConv();
    } else if (command == CMD_PUT_CONV) {
        m_RemoteConf.Begin();
        m_nState = GETDATA;
    } else {
        CSingleLock lock(&m_Context.ConfigLock(), TRUE);
        CMD_ReReadPrinterConf(m_Hdr.Parameter);
    }
}

void CProto::CMD_GetConv()
{
    CMemFile file;
    try {
        CSingleLock lock(&m_Context.ConfigLock(), TRUE);
        CFullConfiguration* config = m_Context.Config();
        if (config == nullptr) AfxThrowArchiveException(CArchiveException::genericException);
        CArchive ar(&file, CArchive::store | CArchive::bNoFlushOnDelete, CArchive::kDefaultBufferSize);
        ar.WriteObject(config);
        ar.Close();
    } catch (const CException& e) {
        QV_TRACE(1, "CProto::CMD_GetConv", "Writing the configuration failed: %s (Proto 0x%x)", e.what(), m_nNumber);
        m_nState = CMDERR;
        return;
    }
    const auto size = static_cast<DWORD>(file.GetLength());
    std::unique_ptr<BYTE[]> bytes(new BYTE[size > 0 ? size : 1]);
    file.SeekToBegin();
    if (size > 0) file.Read(bytes.get(), size);
    if (SendToPeer(bytes.get(), size) != 0 || m_nState == CMDERR) {
        m_nState = CMDERR;
        return;
    }
    m_nState = GOTDATA;
}

std::size_t CProto::CMD_PutConvData(const BYTE* data, std::size_t length)
{
    if (!m_RemoteConf.Append(data, length)) {
        QV_TRACE(1, "CProto::CMD_PutConvData", "Configuration archive exceeds %u bytes (Proto 0x%x)",
                 static_cast<DWORD>(QV_MAX_CONFIG_ARCHIVE), m_nNumber);
        m_nState = CMDERR;
        return length;
    }

    // The archive is read from its start each time more of it arrives; only a read that reaches its
    // end is taken, and a short one waits for more. Nothing of the running state changes meanwhile.
    CSingleLock lock(&m_Context.ConfigLock(), TRUE);
    std::unique_ptr<CConfiguration> received;
    try {
        CMemFile file(m_RemoteConf.Data(), static_cast<UINT>(m_RemoteConf.Size()));
        CArchive ar(&file, CArchive::load, CArchive::kDefaultBufferSize);
        // The archive's printers and the values an older peer does not send come from the running
        // configuration.
        ar.m_pDocument = m_Context.Config();
        received = ar.ReadOwnedObject<CConfiguration>();
        ar.Close();
    } catch (const CArchiveException& e) {
        if (e.m_cause == CArchiveException::endOfFile) return length;
        QV_TRACE(1, "CProto::CMD_PutConvData", "Invalid configuration archive: %s (Proto 0x%x)", e.what(), m_nNumber);
        m_nState = CMDERR;
        return length;
    } catch (const CException& e) {
        QV_TRACE(1, "CProto::CMD_PutConvData", "Invalid configuration archive: %s (Proto 0x%x)", e.what(), m_nNumber);
        m_nState = CMDERR;
        return length;
    }
    m_RemoteConf.Release();
    if (received == nullptr) {
        QV_TRACE(1, "CProto::CMD_PutConvData", "Configuration archive holds no configuration (Proto 0x%x)", m_nNumber);
        m_nState = CMDERR;
        return length;
    }
    ApplyPutConv(*received);
    return length;
}

void CProto::ApplyPutConv(CConfiguration& received)
{
    CFullConfiguration* config = m_Context.Config();
    if (config == nullptr) {
        m_nState = CMDERR;
        return;
    }
    const DWORD oldPort = config->m_nPort;
    const CQVConnInfo oldConnInfo = config->m_ConnInfo;

    BOOL result = received.ApplyArchivedPrinters(config);
    config->CopyFrom(received);
    CPrinterList* printers = m_Context.Printers();
    if (printers != nullptr) printers->StartCachingAndObservation(TRUE);
    result = result && config->Save() && (printers == nullptr || printers->SaveToRegistryAndNotify());

    BYTE answer[4];
    PutLe32(answer, result ? 1u : 0u);
    const bool sent = SendToPeer(answer, sizeof answer) == 0 && m_nState != CMDERR;
    m_nState = sent ? GOTDATA : CMDERR;

    if (sent && config->m_nPort != oldPort) m_Context.RestartAllListeners(FALSE);
    if (CQVConnInfo::IsDifferent(oldConnInfo, config->m_ConnInfo)) m_Context.BuildConnections(TRUE);
}

void CProto::CMD_ReReadPrinterConf(DWORD options)
{
    QV_TRACE(8, "CProto::CMD_ReReadPrinterConf", "Reloading printer list... (Proto 0x%x)", m_nNumber);
    if ((options & 1) != 0) {
        static constexpr BYTE kLineFeed[2] = {0x0A, 0x00};
        SendToPeer(kLineFeed, sizeof kLineFeed);
        QV_TRACE(8, "CProto::CMD_ReReadPrinterConf", "Reloading printer list finished. (Proto 0x%x)", m_nNumber);
        return;
    }

    CPrinterList* printers = m_Context.Printers();
    CPrinterInfoList added;
    CPrinterInfoList removed;
    if ((options & 2) == 0 && printers != nullptr) printers->ReloadAndDiff(added, removed);

    std::set<int> newIds;
    for (POSITION pos = added.GetHeadPosition(); pos != nullptr;) newIds.insert(added.GetNext(pos).m_nPrinterID);
    CString text;
    for (POSITION pos = removed.GetHeadPosition(); pos != nullptr;) {
        const CPrinterInfo& info = removed.GetNext(pos);
        text.AppendFormat("del,%i,%s\n", info.m_nPrinterID, info.m_strName);
    }
    if (printers != nullptr) {
        CPrinterListIterator records(*printers);
        CPrinterInfoHolder record;
        while (records.Next(record)) {
            if (newIds.count(record->m_nPrinterID) == 0)
                text.AppendFormat("old,%i,%s\n", record->m_nPrinterID, record->m_strName);
        }
    }
    for (POSITION pos = added.GetHeadPosition(); pos != nullptr;) {
        const CPrinterInfo& info = added.GetNext(pos);
        text.AppendFormat("new,%i,%s\n", info.m_nPrinterID, info.m_strName);
    }
    text += u"\n";

    const std::u16string answer = u"FORMATVERSION=1\n" + text.Str();
    std::string bytes;
    bytes.reserve(answer.size() * 2);
    for (char16_t ch : answer) {
        bytes.push_back(static_cast<char>(ch & 0xFF));
        bytes.push_back(static_cast<char>(ch >> 8));
    }
    SendToPeer(bytes.data(), static_cast<DWORD>(bytes.size()));

    // The open configuration pages show the re-read list.
    if (CWnd* window = AfxGetMainWnd()) window->PostMessage(WM_CONFIG_SHEET_RELOAD, 0, 0);
    QV_TRACE(8, "CProto::CMD_ReReadPrinterConf", "Reload of printer list finished. (Proto 0x%x)", m_nNumber);
}
