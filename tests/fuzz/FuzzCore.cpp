#include "tests/fuzz/FuzzCore.h"

#include "platform/Registry.h"
#include "platform/Spooler.h"
#include "tests/fuzz/FuzzSupport.h"

namespace fuzzsupport {
namespace {

class NoPreview : public CPreviewLoader {
public:
    HMODULE GetModule() const override { return nullptr; }
    BOOL IsExtendedInterface() const override { return FALSE; }
    BOOL Load(LPCWSTR) override { return FALSE; }
};

}  // namespace

FuzzCore& FuzzCore::Get()
{
    // Never destroyed: the targets end by exit, with the list's threads still running.
    static FuzzCore* core = new FuzzCore();
    return *core;
}

CPreviewLoader& FuzzCore::GetPreviewLoader()
{
    static NoPreview preview;
    return preview;
}

FuzzCore::FuzzCore()
{
    StateDirectory();
    namespace spooler = platform::spooler;
    if (spooler::AddDriver(spooler::ExampleProfile(u"Example Laser")) != ERROR_SUCCESS ||
        spooler::AddDriver(spooler::ExampleProfile(u"Example Mono", false, false)) != ERROR_SUCCESS) {
        Broken("core", "the drivers do not install");
    }
    spooler::PrinterSettings printer;
    printer.name = u"Office";
    printer.driver = u"Example Laser";
    if (spooler::AddPrinter(printer) != ERROR_SUCCESS) Broken("core", "the printer does not install");
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvalis\\Client", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        Broken("core", "the client key cannot be made");
    }
    RegCloseKey(key);
    m_pConfig = std::make_unique<CFullConfiguration>(FALSE);
    Register(this);
    m_list = std::make_unique<CPrinterList>();
    if (!m_list->Initialize(nullptr, FALSE)) Broken("core", "the printer list does not start");
    m_pConfig->SetPrinterList(nullptr, m_list.get());
}

}  // namespace fuzzsupport
