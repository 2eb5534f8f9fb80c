// The print ticket API of "prntvpt.dll" in its Windows shape: a provider per printer, which gives the
// printer's print capabilities and converts between device modes and print tickets (XML documents
// carried in streams). Callers bind it at run time (LoadLibraryW("prntvpt.dll"), GetProcAddress) as
// on a system where it may be missing; the platform offers it as a built-in module.
//
// The provider answers from the printer's driver profile (platform/Spooler.h): the capabilities are the
// profile's "PrintCapabilities" document (a minimal empty one when it has none), and a ticket carries
// the device mode's copies, orientation, duplex and collation under their public keywords. A driver
// fault injected for PrintCapabilities (platform/SpoolerFaults.h) fails or crashes that call as the
// driver would. A merge takes the base ticket's settings (the root's child elements) with those of the
// delta ticket in place of the same element and name, and the delta's others behind them; then it is
// validated: a text parameter longer than the psf:MaxLength of its ParameterDef in the printer's
// capabilities is reset to that definition's psf:DefaultValue (S_PT_CONFLICT_RESOLVED).
#pragma once

#include "platform/Ole.h"
#include "platform/Spooler.h"
#include "platform/Stream.h"
#include "platform/WinTypes.h"

using HPTPROVIDER = HANDLE;

enum EDefaultDevmodeType { kUserDefaultDevmode = 0, kPrinterDefaultDevmode = 1 };
enum EPrintTicketScope { kPTPageScope = 0, kPTDocumentScope = 1, kPTJobScope = 2 };

constexpr HRESULT S_PT_NO_CONFLICT = MakeHresult(0x00040001);
constexpr HRESULT S_PT_CONFLICT_RESOLVED = MakeHresult(0x00040002);
constexpr HRESULT E_PRINTTICKET_FORMAT = MakeHresult(0x80040003);
constexpr HRESULT E_PRINTCAPABILITIES_FORMAT = MakeHresult(0x80040004);
constexpr HRESULT E_DELTA_PRINTTICKET_FORMAT = MakeHresult(0x80040005);

// Only version 1 is known (E_INVALIDARG otherwise); a printer that does not open gives its error as an
// HRESULT. Provider handles are never reused; a closed one gives HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE).
HRESULT PTOpenProvider(LPCWSTR printerName, DWORD version, HPTPROVIDER* provider);
HRESULT PTCloseProvider(HPTPROVIDER provider);
// Writes the capabilities document (UTF-8) at the stream's position. The ticket may be null.
HRESULT PTGetPrintCapabilities(HPTPROVIDER provider, IStream* printTicket, IStream* capabilities,
                               BSTR* errorMessage);
// Writes the ticket (UTF-8) for the device mode's fields; a device mode whose dmSize and dmDriverExtra
// lie beyond `devModeSize` is E_INVALIDARG.
HRESULT PTConvertDevModeToPrintTicket(HPTPROVIDER provider, ULONG devModeSize, PDEVMODEW devMode,
                                      EPrintTicketScope scope, IStream* printTicket);
// The base settings (the user's or the printer's) with what the ticket (read from its position) says
// applied; the device mode is freed with PTReleaseMemory. A ticket that is no PrintTicket document:
// E_PRINTTICKET_FORMAT.
HRESULT PTConvertPrintTicketToDevMode(HPTPROVIDER provider, IStream* printTicket, EDefaultDevmodeType baseType,
                                      EPrintTicketScope scope, ULONG* devModeSize, PDEVMODEW* devMode,
                                      BSTR* errorMessage);
HRESULT PTMergeAndValidatePrintTicket(HPTPROVIDER provider, IStream* baseTicket, IStream* deltaTicket,
                                      EPrintTicketScope scope, IStream* resultTicket, BSTR* errorMessage);
// Frees what the API allocated; null is allowed.
HRESULT PTReleaseMemory(LPVOID buffer);
