// Commands 17 (a printer's property blob) and 20 (its status). The blob is fetched by a worker of its
// own (AsyncPropertyRequest.h), started and timed by the property request phase
// (PropertyRequestPhase.h); the worker only posts its request number back to this connection's
// thread, and the protocol object reads the result there, so it is never touched from the worker.
#include <memory>
#include <vector>

#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/log/DebugLog.h"
#include "printers/PrinterList.h"
#include "printjobs/core/ConnectionContext.h"
#include "printjobs/protocol/Proto.h"

void CProto::CMD_SendPrinterProps(int printerId)
{
    DWORD sendProperties = 0;
    DWORD timeoutSeconds = 120;
    {
        CSingleLock lock(&m_Context.ConfigLock(), TRUE);
        if (const CFullConfiguration* config = m_Context.Config()) {
            sendProperties = config->m_nSendProperties;
            timeoutSeconds = config->m_nPropertyRequestTimeout;
        }
    }
    if (sendProperties == 0) {
        QV_SEND_ACK(this, QV_ACK_REJECT);
        return;
    }
    switch (m_Property.Start(m_Context, *this, printerId, m_Hdr.Parameter, timeoutSeconds, m_nNumber)) {
    case CPropertyRequestPhase::StartResult::Started:
        break;
    case CPropertyRequestPhase::StartResult::Refused:
        QV_SEND_ACK(this, QV_ACK_REJECT);
        break;
    case CPropertyRequestPhase::StartResult::Busy:
        // As when the properties do not come in time: the peer may ask again later.
    case CPropertyRequestPhase::StartResult::NoTimer:
        QV_SEND_ACK(this, QV_ACK_NO_PROPS);
        break;
    }
}

void CProto::NotifyPropertyRequestFinished()
{
    QV_TRACE(8, "CProto::NotifyPropertyRequestFinished", "Asynchronous property request finished. (Proto 0x%x)",
             m_nNumber);
    const CPropertyRequestPhase::Notice notice = m_Property.TakeFinished();
    if (notice == CPropertyRequestPhase::Notice::Orphan) {
        QV_TRACE(1, "CProto::NotifyPropertyRequestFinished", "Got orphan property request notification. (Proto 0x%x)",
                 m_nNumber);
        return;
    }
    if (notice != CPropertyRequestPhase::Notice::Due) return;
    if (m_bFinished) {
        QV_TRACE(1, "CProto::NotifyPropertyRequestFinished", "Connection already closed. (Proto 0x%x)", m_nNumber);
        return;
    }
    CAdvMemFile& result = m_Property.Result();
    const ULONGLONG length = result.GetLength();
    if (length == 0 || length > 0xFFFFFFFFu) {
        QV_SEND_ACK(this, QV_ACK_NO_PROPS);
        return;
    }
    if (QV_SEND_ACK(this, QV_ACK_OK) == 0) {
        // The blob as it was built, in one piece: its first field already says how many bytes follow.
        std::vector<BYTE> bytes(static_cast<std::size_t>(length));
        result.SeekToBegin();
        const UINT read = result.Read(bytes.data(), static_cast<UINT>(bytes.size()));
        bytes.resize(read);
        QV_TRACE_HEX(4, "CProto::NotifyPropertyRequestFinished", static_cast<int>(bytes.size()), bytes.data());
        SendToPeer(bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    // The answer comes outside the receive path, so a blob that could not go out ends the protocol here.
    if (m_nState == CMDERR) OnConnClose();
}

void CProto::NotifyPropertyRequestTimeout()
{
    QV_TRACE(8, "CProto::NotifyPropertyRequestTimeout", "Asynchronous property request timed out. (Proto 0x%x)",
             m_nNumber);
    const CPropertyRequestPhase::Notice notice = m_Property.TakeTimeout();
    if (notice == CPropertyRequestPhase::Notice::Orphan) {
        QV_TRACE(1, "CProto::NotifyPropertyRequestTimeout",
                 "Got orphan property request timeout notification. (Proto 0x%x)", m_nNumber);
        return;
    }
    if (notice != CPropertyRequestPhase::Notice::Due) return;
    if (m_bFinished) {
        QV_TRACE(1, "CProto::NotifyPropertyRequestTimeout", "Connection already closed. (Proto 0x%x)", m_nNumber);
        return;
    }
    QV_SEND_ACK(this, QV_ACK_NO_PROPS);
}

void CProto::CMD_SendPrinterStatus(int printerId)
{
    QV_TRACE(8, "CProto::CMD_SendPrinterStatus", "CMD_SendPrinterStatus(%i) (Proto 0x%x)", printerId, m_nNumber);
    CPrinterList* list = m_Context.Printers();
    DWORD low = 0;
    DWORD high = 0;
    if (list == nullptr || !list->GetPrinterStatusLow(static_cast<DWORD>(printerId), &low) ||
        !list->GetPrinterStatusHigh(static_cast<DWORD>(printerId), &high, false)) {
        QV_TRACE(8, "CProto::CMD_SendPrinterStatus", "Failed to read printer status. (Proto 0x%x)", m_nNumber);
        QV_SEND_ACK(this, QV_ACK_REJECT);
        return;
    }
    BYTE record[QV_PRINTER_STATUS_SIZE] = {};
    PutLe16(record, QV_PRINTER_STATUS_SIZE);
    PutLe16(record + 2, 0);
    PutLe32(record + 4, low);
    PutLe32(record + 8, high);
    PutLe16(record + 12, 0xFFFF);
    if (QV_SEND_ACK(this, QV_ACK_OK) != 0) return;
    SendToPeer(record, QV_PRINTER_STATUS_SIZE);
}
