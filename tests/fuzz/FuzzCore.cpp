/*
 * Sets up the spooler, registry, configuration and printer list in dependency order, stopping
 * through Broken when a checked step fails. Targets call Get from LLVMFuzzerInitialize, so the
 * setup is done before the first input.
 */
#include "tests/fuzz/FuzzCore.h"

#include "platform/Registry.h"
#include "platform/Spooler.h"
#include "tests/fuzz/FuzzSupport.h"

namespace fuzzsupport {
FuzzCore& FuzzCore::Get()
{
    // Never destroyed: the targets end by exit, with the list's threads still running.
    static FuzzCore* core = new FuzzCore();
    return *core;
}

FuzzCore::FuzzCore()
{
    // Must come first: the registry and spooler calls below work inside this directory.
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
    // Only the key itself is wanted: no value is written and the handle is not kept.
    RegCloseKey(key);
    m_pConfig = std::make_unique<CFullConfiguration>(FALSE);
    m_pConfig->SetRunning(true);
    m_pConfig->SetRunModes(&m_modes);
    CPrinterListEnvironment environment;
    // These are plain pointers into this object, so the core must outlive the list and its
    // threads.
    environment.ConfigLock = &m_csConfig;
    environment.Config = m_pConfig.get();
    environment.Modes = &m_modes;
    m_list = std::make_unique<CPrinterList>(environment);
    if (!m_list->Initialize(nullptr, FALSE)) Broken("core", "the printer list does not start");
    // The list took the configuration when it was built, so the link back can only be set now.
    m_pConfig->SetPrinterList(nullptr, m_list.get());
}

}  // namespace fuzzsupport
