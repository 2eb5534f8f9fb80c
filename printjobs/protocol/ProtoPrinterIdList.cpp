// The printer-ID list of commands 2 (UTF-8 entries) and 14 (UTF-16 entries).
#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/services/AppServices.h"
#include "foundation/config/Config.h"
#include "foundation/text/ConvString.h"
#include "foundation/log/DebugLog.h"
#include "platform/Text.h"
#include "printers/PrinterList.h"
#include "printjobs/protocol/Proto.h"

namespace {

// One string of an entry with its terminator, in the entry's encoding.
std::string EncodeEntryString(const CString& text, BOOL wide)
{
    // An entry string always carries its own terminator, so even an empty text gives two zero
    // bytes in the wide form and one in the UTF-8 form.
    std::string out;
    if (wide) {
        out.reserve((static_cast<std::size_t>(text.GetLength()) + 1) * 2);
        // The low byte goes first whatever the host's byte order, so 'A' (0x0041) becomes 41 00.
        for (char16_t ch : text.View()) {
            out.push_back(static_cast<char>(ch & 0xFF));
            out.push_back(static_cast<char>(ch >> 8));
        }
        out.append(2, '\0');
        return out;
    }
    CConvString converted(text, CP_UTF8);
    // Without converted bytes, out stays empty and the entry still gets a valid, terminated empty
    // string.
    if (LPCSTR bytes = converted.GetMultiByte()) out = bytes;
    out.push_back('\0');
    return out;
}

// The class, cut to the entry's seven characters: whole UTF-8 sequences only, so the cut never leaves
// a broken character behind.
void PutClass(BYTE* field, const CString& printerClass, BOOL wide)
{
    if (wide) {
        // Nothing is written behind the copied characters. A shorter class ends in zeros only
        // because the caller hands in a zeroed buffer.
        const std::size_t count = std::min<std::size_t>(printerClass.View().size(), QV_PRINTID_CLASS_CHARS);
        for (std::size_t i = 0; i < count; ++i) PutLe16(field + 2 * i, printerClass.View()[i]);
        return;
    }
    const std::string utf8 = platform::Utf16ToUtf8(printerClass.View());
    // The loop steps back while the first byte left out is a continuation byte. Six ASCII letters
    // and a two-byte character make 8 bytes: the cut at 7 would split the character, so count
    // drops to 6.
    std::size_t count = std::min(utf8.size(), QV_PRINTID_CLASS_CHARS);
    while (count > 0 && count < utf8.size() && (static_cast<BYTE>(utf8[count]) & 0xC0) == 0x80) --count;
    std::memcpy(field, utf8.data(), count);
}

}  // namespace

// Builds the whole entry before it touches the list, so a FALSE return leaves the list as it was
// and the caller can skip the printer. Name, driver, an empty string, vendor and another empty
// string follow the fixed part in this order.
BOOL CProto::WritePrintIDListEntry(std::string& list, const CPrinterInfo& info, BOOL wide)
{
    // Only the wide entry stores the ID as a 16-bit number. The other form writes it as decimal
    // text and has no such limit here.
    if (wide && info.m_nPrinterID >= QV_PRINTID_MAX_WIDE_ID) {
        QV_TRACE(1, "CProto::WritePrintIDListEntry", "Printer has a too high ID to be sent to QVPL: <%s> ID: <0x%x>",
                 info.m_strName, info.m_nPrinterID);
        return FALSE;
    }
    const std::string name = EncodeEntryString(info.m_strName, wide);
    const std::string driver = EncodeEntryString(info.m_strDriver, wide);
    const std::string empty = EncodeEntryString(CString(), wide);
    std::string vendor = EncodeEntryString(info.m_strVendor, wide);

    // The entry's size field is a u16: the names and both empty strings must fit it, and the vendor
    // only goes in when it fits as well.
    const std::size_t used = name.size() + driver.size() + empty.size();
    // used already holds one of the two empty strings, so the second is added here.
    if (used + empty.size() > QV_PRINTID_MAX_VARIABLE) {
        QV_TRACE(1, "CProto::WritePrintIDListEntry",
                 "names did not fit into PRINTID for printer <%s> and driver <%s> -> printer not sent!", info.m_strName,
                 info.m_strDriver);
        return FALSE;
    }
    if (used + vendor.size() + empty.size() > QV_PRINTID_MAX_VARIABLE) {
        QV_TRACE(1, "CProto::WritePrintIDListEntry",
                 "vendor name did not fit into PRINTID anymore for printer <%s>, driver <%s> and vendor <%s> -> vendor "
                 "not sent!",
                 info.m_strName, info.m_strDriver, info.m_strVendor);
        // This removes the vendor's terminator too. The size below is computed afterwards and so
        // matches what is appended.
        vendor.clear();
    }
    // Must count exactly the bytes appended after the fixed part. In UTF-8, the name "A", driver
    // "B" and vendor "C" give 2 + 2 + 1 + 2 + 1 = 8.
    const std::size_t variable = used + vendor.size() + empty.size();

    // Zeroed because the ID text and the class are copied without terminators, and gaps between
    // fields are sent as they are.
    BYTE fixed[QV_PRINTID_FIXED_SIZE] = {};
    std::size_t fixedSize = 0;
    if (wide) {
        PutLe16(fixed, static_cast<WORD>(info.m_nPrinterID));
        PutClass(fixed + 2, info.m_strClass, TRUE);
        PutLe16(fixed + 18, static_cast<WORD>(variable));
        fixedSize = QV_PRINTIDW_FIXED_SIZE;
    } else {
        const std::string id = std::to_string(info.m_nPrinterID);
        // One byte less than the field is copied at most, so a zero byte always ends the ID text.
        std::memcpy(fixed, id.data(), std::min(id.size(), QV_PRINTID_ID_TEXT_SIZE - 1));
        PutClass(fixed + QV_PRINTID_ID_TEXT_SIZE, info.m_strClass, FALSE);
        PutLe16(fixed + 20, static_cast<WORD>(variable));
        fixedSize = QV_PRINTID_FIXED_SIZE;
    }
    list.append(reinterpret_cast<const char*>(fixed), fixedSize);
    list.append(name);
    list.append(driver);
    list.append(empty);
    list.append(vendor);
    list.append(empty);
    return TRUE;
}

// Appends the entries behind a reserved header and fills that header last, when count, default and
// size are known. With no printers the answer is still sent, with a count of 0.
void CProto::CMD_GetPrinterIDList(BOOL wide)
{
    std::string answer(QV_PRINTID_LIST_HEADER_SIZE, '\0');
    WORD count = 0;
    WORD defaultId = QV_PRINTID_NO_DEFAULT;

    {
        // Held while the default name is read and the printers are walked. The block ends before
        // SendToPeer, so the lock taken here is not held during the send.
        CSingleLock configLock(&m_Context.ConfigLock(), TRUE);
        CString defaultName;
        BOOL nameDefault = FALSE;
        if (CFullConfiguration* config = m_Context.Config()) {
            if (config->m_nDefaultState != 0) {
                defaultName = config->GetDefaultPrinterName();
                nameDefault = TRUE;
            }
        }
        if (CPrinterList* printers = m_Context.Printers()) {
            CPrinterListIterator it(*printers);
            CPrinterInfoHolder record;
            while (it.Next(record)) {
                const CPrinterInfo& info = *record;
                if (info.m_strName.IsEmpty()) continue;
                const bool isDefault =
                    nameDefault && platform::CompareNoCase(info.m_strName.View(), defaultName.View()) == 0;
                // The default printer is listed even when it is disabled.
                if (info.m_bEnabled == 0 && !isDefault) continue;
                // The header's count is 16 bits wide, and one more entry would wrap it to 0.
                if (count == 0xFFFF) break;
                // A refused printer added no bytes, so it must not be counted, nor can it become
                // the default.
                if (!WritePrintIDListEntry(answer, info, wide)) continue;
                ++count;
                if (!isDefault) continue;
                // This test matters for the UTF-8 list, which accepts IDs that the header's 16-bit
                // default field cannot carry. The printer stays listed and the default ID is left
                // unchanged.
                if (info.m_nPrinterID < QV_PRINTID_MAX_WIDE_ID) {
                    defaultId = static_cast<WORD>(info.m_nPrinterID);
                } else {
                    QV_TRACE(1, "CProto::CMD_GetPrinterIDList",
                             "Printer has a too high ID, cannot be set as default for QVPL: <%s> ID: <0x%x>",
                             info.m_strName, info.m_nPrinterID);
                }
            }
        }
    }

    BYTE header[QV_PRINTID_LIST_HEADER_SIZE];
    // The length leaves out its own four bytes: an answer of 108 bytes says 100.
    PutLe32(header, static_cast<DWORD>(answer.size() - 4));
    PutLe16(header + 4, count);
    PutLe16(header + 6, defaultId);
    std::memcpy(answer.data(), header, sizeof header);
    SendToPeer(answer.data(), static_cast<DWORD>(answer.size()));
}
