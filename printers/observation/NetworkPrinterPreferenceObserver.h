// Watches the user's printing preferences of network printer connections: the value "DevMode" of each
// sub-key of HKCU "Printers\Connections". The sub-key ",,server,printer" stands for the printer
// "\\server\printer", and that is the name the snapshot keeps and the printer list is told.
#pragma once

#include "printers/observation/PrinterPreferenceObserver.h"

class CNetworkPrinterPreferenceObserver : public CPrinterPreferenceObserver {
public:
    CNetworkPrinterPreferenceObserver() = default;
    ~CNetworkPrinterPreferenceObserver() override;

protected:
    bool OnEvent(DWORD index, HANDLE event) override;
    BOOL CreateInitialSnapshot() override;
    LPCWSTR GetKeyPath() const override;
    HKEY GetRootKey() const override;
    DWORD GetNotifyFilter() const override;
};
