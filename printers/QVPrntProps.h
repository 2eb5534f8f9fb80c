// What one local printer's driver supports and how it is set up by default: trays, paper sizes with
// their printable areas, resolutions and duplex, asked through the spooler, the driver and GDI.
//
// Drivers are trusted with little: every count a driver reports is bounded before anything is
// allocated for it, every buffer handed to a driver is zeroed and holds the entries announced plus a
// spare, and a driver that crashes inside a call answers as a failing one (DriverGuard.h).
#pragma once

#include <memory>
#include <vector>

#include "classlib/String.h"
#include "platform/Gdi.h"
#include "platform/Spooler.h"

struct TrayInfo {
    WORD Bin = 0;   // a DC_BINS number, or dmDefaultSource for the default tray
    CString Name;   // at most 24 characters; empty for the default tray
};

struct PaperInfo {
    LONG Id = 0;         // a DMPAPER_* number
    DWORD Width = 0;     // tenths of a millimetre
    DWORD Height = 0;
    CString Name;        // at most 64 characters; empty for the default paper
    // The unprintable offsets at the left and the top and the printable area, in tenths of a
    // millimetre; all -1 when they could not be found.
    LONG MarginLeft = 0;
    LONG MarginTop = 0;
    LONG PrintableWidth = 0;
    LONG PrintableHeight = 0;

    bool HasMargins() const { return MarginLeft >= 0 && MarginTop >= 0 && PrintableWidth >= 0 && PrintableHeight >= 0; }
    void SetMarginsUnknown() { MarginLeft = MarginTop = PrintableWidth = PrintableHeight = -1; }
};

class CQVPaperInfoList {
public:
    CQVPaperInfoList() = default;
    CQVPaperInfoList(const CQVPaperInfoList&) = delete;
    CQVPaperInfoList& operator=(const CQVPaperInfoList&) = delete;
    virtual ~CQVPaperInfoList() = default;

    PaperInfo& Add() { return *m_papers.emplace_back(std::make_unique<PaperInfo>()); }
    void Clear() { m_papers.clear(); }
    size_t GetCount() const { return m_papers.size(); }
    bool IsEmpty() const { return m_papers.empty(); }
    PaperInfo& operator[](size_t index) { return *m_papers[index]; }
    const PaperInfo& operator[](size_t index) const { return *m_papers[index]; }

private:
    std::vector<std::unique_ptr<PaperInfo>> m_papers;
};

// One set of printer properties, each list in the order the driver reports it.
struct PrinterPropSet {
    std::vector<TrayInfo> Trays;
    CQVPaperInfoList Papers;
    std::vector<CString> Resolutions;  // decimal numbers
};

// A DEVMODE the service asked a driver for, in a buffer of its own: the size the driver announced
// plus a spare, so that a driver that writes more than it said stays inside.
class CDevModeBuffer {
public:
    CDevModeBuffer() = default;
    // Zeroed; false when the buffer cannot be had.
    bool Allocate(size_t bytes);
    DEVMODEW* Get() const { return reinterpret_cast<DEVMODEW*>(m_bytes.get()); }
    size_t Size() const { return m_size; }
    explicit operator bool() const { return m_bytes != nullptr; }

private:
    std::unique_ptr<BYTE[]> m_bytes;
    size_t m_size = 0;
};

// The printer's settings as its driver gives them (DocumentPropertiesW with DM_OUT_BUFFER, behind
// the crash guard), in a buffer of the size the driver announced plus a spare. The size is believed
// from 1 to PrinterPropLimits::kMaxDevModeBytes and checked before anything is allocated.
struct DriverDevModeRead {
    enum Status { Ok, BadSize, NoMemory, Failed };
    Status status = Failed;
    LONG size = 0;     // the driver's answer to the size query
    LONG result = 0;   // its answer to the read
    DWORD error = 0;   // the last error after the failing call
};
DriverDevModeRead ReadDriverDevMode(HANDLE printer, LPCWSTR printerName, CDevModeBuffer& devMode);

// Limits on what a driver or the spooler reports.
namespace PrinterPropLimits {
// Spare bytes after a PRINTER_INFO_2 or DEVMODE of the size the spooler or driver reported.
constexpr DWORD kInfoSpareBytes = 131072;
// A PRINTER_INFO_2 of 1 to this many bytes is believed.
constexpr DWORD kMaxPrinterInfoBytes = 1000000;
// A DEVMODE of 1 to this many bytes is believed.
constexpr LONG kMaxDevModeBytes = 999999;
// A list a driver reports (trays, papers, resolutions) of 1 to this many entries is believed. Real
// drivers report dozens; the bound keeps the name buffers (64 characters an entry) near a megabyte.
constexpr int kMaxDriverEntries = 10000;
// Spare entries after the entries a driver announced.
constexpr int kSpareEntries = 256;
}  // namespace PrinterPropLimits

class CQVPrinterProps {
public:
    explicit CQVPrinterProps(LPCWSTR printerName = nullptr);
    CQVPrinterProps(const CQVPrinterProps&) = delete;
    CQVPrinterProps& operator=(const CQVPrinterProps&) = delete;
    virtual ~CQVPrinterProps();

    // The supported trays, papers and resolutions and whether the printer prints on both sides. A
    // null list is not gathered. FALSE when the printer cannot be opened or read, or duplex cannot
    // be asked; empty lists are no failure.
    BOOL GetPrinterProps(LPCWSTR printerName, std::vector<TrayInfo>* trays, CQVPaperInfoList* papers,
                         std::vector<CString>* resolutions, DWORD* duplexCapable);
    // The default paper, tray and resolution (one entry each) and the duplex mode: 1 one-sided or
    // unknown, 4 two-sided flipping on the short edge, 8 on the long edge.
    BOOL GetPrinterDefaultProps(LPCWSTR printerName, std::vector<TrayInfo>* trays, CQVPaperInfoList* papers,
                                std::vector<CString>* resolutions, DWORD* duplexMode);

    BOOL GetTrays(std::vector<TrayInfo>* trays, LPCWSTR printerName, LPCWSTR port);
    BOOL GetPapers(CQVPaperInfoList* papers, LPCWSTR printerName, LPCWSTR port);
    BOOL GetResolutions(std::vector<CString>* resolutions, LPCWSTR printerName, LPCWSTR port);
    // With no port the printer is asked for its port first.
    BOOL GetDuplexCapability(DWORD* duplexCapable, LPCWSTR printerName, LPCWSTR port);

    // Sets the printable area of every paper from a device context made for it; a paper whose
    // context gives no usable figures gets -1 in all four fields.
    virtual BOOL AddPapersMargins(CQVPaperInfoList* papers, LPCWSTR printerName);
    // The printer's default settings from its driver; empty when the driver gives none.
    CDevModeBuffer GetDevModeByDocProp(HANDLE printer, LPCWSTR printerName);
    // DeviceCapabilitiesW behind the crash guard, with the driver's answer traced when it is a
    // failure or beyond belief; the answer is returned unchanged.
    virtual int MyDeviceCapabilities(LPCWSTR device, LPCWSTR port, WORD capability, LPWSTR output,
                                     const DEVMODEW* devMode);
    virtual int MyGetDeviceCaps(HDC dc, int index);

private:
    // A count the driver reports for a list: its first answer, believed from 1 to kMaxDriverEntries.
    int AskCount(LPCWSTR printerName, LPCWSTR port, WORD capability);

    CString m_strPrinterName;
};
