/*
 * Reads the default printer's name from the registry and watches its key on a thread. StartObserve
 * arms the notification, notes the current name and starts the thread; OnEvent arms it again,
 * compares names and reports a difference.
 */
#include "printers/observation/DefaultPrinter.h"

#include "foundation/log/DebugLog.h"
#include "foundation/registry/QvRegValue.h"

namespace {

constexpr const char16_t* kWindowsPath = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

}  // namespace

CDefaultPrinter::CDefaultPrinter() : m_key(HKEY_CURRENT_USER, kWindowsPath) {}

CDefaultPrinter::~CDefaultPrinter() { StopObserve(); }

BOOL CDefaultPrinter::GetDefaultPrinterName(CString& name)
{
    CQvRegKey key(HKEY_CURRENT_USER, kWindowsPath);
    if (!key.Open(FALSE, KEY_READ)) return FALSE;
    CQvRegValue device(key, u"Device");
    if (!device.Load()) return FALSE;
    const LPCWSTR text = device.GetString();
    std::u16string_view value = text != nullptr ? std::u16string_view(text) : std::u16string_view();
    const std::size_t comma = value.find(u',');
    // "Office,winspool,Ne01:" gives "Office"; a text without a comma is taken whole.
    if (comma != std::u16string_view::npos) value = value.substr(0, comma);
    name = CString(value);
    return TRUE;
}

BOOL CDefaultPrinter::StartObserve(CDefaultPrinterListener* listener)
{
    if (listener == nullptr) return FALSE;
    StopObserve();
    if (!CreateEvents(1)) return FALSE;
    if (!m_key.Open(TRUE, KEY_NOTIFY, HKEY_CURRENT_USER, kWindowsPath)) return FALSE;
    // Armed before the name is read, so a change in between still signals the event.
    if (!m_key.NotifyChanges(TRUE, REG_NOTIFY_CHANGE_LAST_SET, GetEvent(0))) return FALSE;
    CString name;
    if (GetDefaultPrinterName(name)) m_strDefaultPrinter = name;
    m_pListener = listener;
    return StartThread();
}

void CDefaultPrinter::StopObserve()
{
    QV_TRACE(4, "CDefaultPrinter::StopObserve", "Stopping DefaultPrinter observer...");
    StopThread();
    // Comes after StopThread, because OnEvent uses m_key on the watcher's thread.
    m_key = CQvRegKey(HKEY_CURRENT_USER, kWindowsPath);  // lets go of the open key
}

bool CDefaultPrinter::OnEvent(DWORD, HANDLE)
{
    // Armed again before the value is read, so a change made while it is read is not lost.
    const bool armed = m_key.NotifyChanges(TRUE, REG_NOTIFY_CHANGE_LAST_SET, GetEvent(0)) != FALSE;
    CString name;
    // The notification covers the whole key, so it also fires when other values change; comparing
    // the names filters those out. An unreadable value keeps the known name.
    if (GetDefaultPrinterName(name) && name.Str() != m_strDefaultPrinter.Str()) {
        const CString oldName = m_strDefaultPrinter;
        m_strDefaultPrinter = name;
        if (m_pListener != nullptr) m_pListener->DefaultPrinterChanged(oldName, name);
    }
    return armed;
}
