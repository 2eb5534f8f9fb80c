// The print spooler and printer drivers. Each device name can be given a driver hook that answers
// DocumentPropertiesW; without one the printer's driver profile answers.
//
// A driver that crashes inside a call throws platform::DriverCrash out of it, as a structured
// exception leaves a driver on Windows; the code calling the driver catches it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/MessageBox.h"
#include "platform/WinTypes.h"

constexpr int CCHDEVICENAME = 32;
constexpr int CCHFORMNAME = 32;

struct POINTL {
    LONG x;
    LONG y;
};

struct DEVMODEW {
    WCHAR dmDeviceName[CCHDEVICENAME];
    WORD dmSpecVersion;
    WORD dmDriverVersion;
    WORD dmSize;
    WORD dmDriverExtra;  // bytes of driver data that follow the structure
    DWORD dmFields;
    union {
        struct {
            short dmOrientation;
            short dmPaperSize;
            short dmPaperLength;
            short dmPaperWidth;
            short dmScale;
            short dmCopies;
            short dmDefaultSource;
            short dmPrintQuality;
        };
        struct {
            POINTL dmPosition;
            DWORD dmDisplayOrientation;
            DWORD dmDisplayFixedOutput;
        };
    };
    short dmColor;
    short dmDuplex;
    short dmYResolution;
    short dmTTOption;
    short dmCollate;
    WCHAR dmFormName[CCHFORMNAME];
    WORD dmLogPixels;
    DWORD dmBitsPerPel;
    DWORD dmPelsWidth;
    DWORD dmPelsHeight;
    union {
        DWORD dmDisplayFlags;
        DWORD dmNup;
    };
    DWORD dmDisplayFrequency;
    DWORD dmICMMethod;
    DWORD dmICMIntent;
    DWORD dmMediaType;
    DWORD dmDitherType;
    DWORD dmReserved1;
    DWORD dmReserved2;
    DWORD dmPanningWidth;
    DWORD dmPanningHeight;
};
using PDEVMODEW = DEVMODEW*;
using LPDEVMODEW = DEVMODEW*;
static_assert(sizeof(DEVMODEW) == 220, "DEVMODEW keeps the Windows layout");

constexpr WORD DM_SPECVERSION = 0x0401;

// dmFields
constexpr DWORD DM_ORIENTATION = 0x00000001;
constexpr DWORD DM_PAPERSIZE = 0x00000002;
constexpr DWORD DM_PAPERLENGTH = 0x00000004;
constexpr DWORD DM_PAPERWIDTH = 0x00000008;
constexpr DWORD DM_SCALE = 0x00000010;
constexpr DWORD DM_POSITION = 0x00000020;
constexpr DWORD DM_NUP = 0x00000040;
constexpr DWORD DM_DISPLAYORIENTATION = 0x00000080;
constexpr DWORD DM_COPIES = 0x00000100;
constexpr DWORD DM_DEFAULTSOURCE = 0x00000200;
constexpr DWORD DM_PRINTQUALITY = 0x00000400;
constexpr DWORD DM_COLOR = 0x00000800;
constexpr DWORD DM_DUPLEX = 0x00001000;
constexpr DWORD DM_YRESOLUTION = 0x00002000;
constexpr DWORD DM_TTOPTION = 0x00004000;
constexpr DWORD DM_COLLATE = 0x00008000;
constexpr DWORD DM_FORMNAME = 0x00010000;
constexpr DWORD DM_LOGPIXELS = 0x00020000;
constexpr DWORD DM_BITSPERPEL = 0x00040000;
constexpr DWORD DM_PELSWIDTH = 0x00080000;
constexpr DWORD DM_PELSHEIGHT = 0x00100000;
constexpr DWORD DM_DISPLAYFLAGS = 0x00200000;
constexpr DWORD DM_DISPLAYFREQUENCY = 0x00400000;
constexpr DWORD DM_ICMMETHOD = 0x00800000;
constexpr DWORD DM_ICMINTENT = 0x01000000;
constexpr DWORD DM_MEDIATYPE = 0x02000000;
constexpr DWORD DM_DITHERTYPE = 0x04000000;
constexpr DWORD DM_PANNINGWIDTH = 0x08000000;
constexpr DWORD DM_PANNINGHEIGHT = 0x10000000;
constexpr DWORD DM_DISPLAYFIXEDOUTPUT = 0x20000000;

// DocumentPropertiesW modes. With mode 0 the result is the size the output buffer needs.
constexpr DWORD DM_UPDATE = 1;
constexpr DWORD DM_COPY = 2;
constexpr DWORD DM_PROMPT = 4;
constexpr DWORD DM_MODIFY = 8;
constexpr DWORD DM_OUT_DEFAULT = DM_UPDATE;
constexpr DWORD DM_OUT_BUFFER = DM_COPY;
constexpr DWORD DM_IN_PROMPT = DM_PROMPT;
constexpr DWORD DM_IN_BUFFER = DM_MODIFY;

// IDOK and IDCANCEL, the driver's answers to a prompt, are the message boxes' (platform/MessageBox.h).

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;

// The answer of the device's driver (IDOK, or the size asked for with mode 0); < 0 on failure. Without
// a hook the printer handle's driver profile answers: DM_OUT_BUFFER gives the printer's current
// settings (the driver's defaults, then the printer's, then the calling user's), with DM_IN_BUFFER
// merged with the fields of the input that the driver accepts; DM_OUT_DEFAULT keeps the result as the
// user's settings. No handle, or one that is no printer's: -1 with ERROR_INVALID_HANDLE.
LONG DocumentPropertiesW(HWND window, HANDLE printer, LPWSTR deviceName, PDEVMODEW devModeOutput,
                         PDEVMODEW devModeInput, DWORD mode);

namespace platform {

// A printer driver's crash inside a call: the structured exception's code, such as
// EXCEPTION_ACCESS_VIOLATION.
struct DriverCrash {
    DWORD code;
};

namespace drivers {

using DocumentPropertiesHook = std::function<LONG(HWND window, HANDLE printer, LPWSTR deviceName,
                                                  PDEVMODEW devModeOutput, PDEVMODEW devModeInput, DWORD mode)>;

// The driver of the device (matched without regard to case); an empty hook removes it.
void SetDocumentPropertiesHook(const std::u16string& deviceName, DocumentPropertiesHook hook);
void ClearDriverHooks();

}  // namespace drivers
}  // namespace platform

// The spooler's printers, drivers and driver profiles live in the registry in the Windows layout
// (see docs/architecture.md): every call reads it anew, so a printer that another process adds is
// seen by the next call. Printer handles are values of the kernel-object table; ClosePrinter frees them.

using ACCESS_MASK = DWORD;
using PSECURITY_DESCRIPTOR = void*;

struct PRINTER_INFO_1W {
    DWORD Flags;
    LPWSTR pDescription;  // "name,driver,location"
    LPWSTR pName;
    LPWSTR pComment;
};

struct PRINTER_INFO_2W {
    LPWSTR pServerName;  // null for a local printer, "\\server" for a connection
    LPWSTR pPrinterName;
    LPWSTR pShareName;
    LPWSTR pPortName;
    LPWSTR pDriverName;
    LPWSTR pComment;
    LPWSTR pLocation;
    LPDEVMODEW pDevMode;  // the printer's default settings; null when its driver has no profile
    LPWSTR pSepFile;
    LPWSTR pPrintProcessor;
    LPWSTR pDatatype;
    LPWSTR pParameters;
    PSECURITY_DESCRIPTOR pSecurityDescriptor;
    DWORD Attributes;
    DWORD Priority;
    DWORD DefaultPriority;
    DWORD StartTime;
    DWORD UntilTime;
    DWORD Status;
    DWORD cJobs;
    DWORD AveragePPM;
};

struct PRINTER_INFO_4W {
    LPWSTR pPrinterName;
    LPWSTR pServerName;
    DWORD Attributes;
};

struct PRINTER_INFO_5W {
    LPWSTR pPrinterName;
    LPWSTR pPortName;
    DWORD Attributes;
    DWORD DeviceNotSelectedTimeout;
    DWORD TransmissionRetryTimeout;
};

struct PRINTER_INFO_6 {
    DWORD dwStatus;
};

// Level 8: the printer's default settings for every user; level 9: the calling user's own (null when
// the user has none).
struct PRINTER_INFO_8W {
    LPDEVMODEW pDevMode;
};
struct PRINTER_INFO_9W {
    LPDEVMODEW pDevMode;
};

struct PRINTER_DEFAULTSW {
    LPWSTR pDatatype;
    LPDEVMODEW pDevMode;
    ACCESS_MASK DesiredAccess;
};
using LPPRINTER_DEFAULTSW = PRINTER_DEFAULTSW*;

struct PRINTER_OPTIONSW {
    UINT cbSize;
    DWORD dwFlags;
};

struct DRIVER_INFO_1W {
    LPWSTR pName;
};

struct DRIVER_INFO_2W {
    DWORD cVersion;
    LPWSTR pName;
    LPWSTR pEnvironment;
    LPWSTR pDriverPath;
    LPWSTR pDataFile;
    LPWSTR pConfigFile;
};

struct DRIVER_INFO_3W {
    DWORD cVersion;
    LPWSTR pName;
    LPWSTR pEnvironment;
    LPWSTR pDriverPath;
    LPWSTR pDataFile;
    LPWSTR pConfigFile;
    LPWSTR pHelpFile;
    LPWSTR pDependentFiles;  // NUL-separated, ending with two NULs
    LPWSTR pMonitorName;
    LPWSTR pDefaultDataType;
};

struct DRIVER_INFO_4W {
    DWORD cVersion;
    LPWSTR pName;
    LPWSTR pEnvironment;
    LPWSTR pDriverPath;
    LPWSTR pDataFile;
    LPWSTR pConfigFile;
    LPWSTR pHelpFile;
    LPWSTR pDependentFiles;
    LPWSTR pMonitorName;
    LPWSTR pDefaultDataType;
    LPWSTR pszzPreviousNames;
};

struct DRIVER_INFO_6W {
    DWORD cVersion;
    LPWSTR pName;
    LPWSTR pEnvironment;
    LPWSTR pDriverPath;
    LPWSTR pDataFile;
    LPWSTR pConfigFile;
    LPWSTR pHelpFile;
    LPWSTR pDependentFiles;
    LPWSTR pMonitorName;
    LPWSTR pDefaultDataType;
    LPWSTR pszzPreviousNames;
    FILETIME ftDriverDate;
    ULONGLONG dwlDriverVersion;
    LPWSTR pszMfgName;
    LPWSTR pszOEMUrl;
    LPWSTR pszHardwareID;
    LPWSTR pszProvider;
};

struct DRIVER_INFO_8W {
    DWORD cVersion;
    LPWSTR pName;
    LPWSTR pEnvironment;
    LPWSTR pDriverPath;
    LPWSTR pDataFile;
    LPWSTR pConfigFile;
    LPWSTR pHelpFile;
    LPWSTR pDependentFiles;
    LPWSTR pMonitorName;
    LPWSTR pDefaultDataType;
    LPWSTR pszzPreviousNames;
    FILETIME ftDriverDate;
    ULONGLONG dwlDriverVersion;
    LPWSTR pszMfgName;
    LPWSTR pszOEMUrl;
    LPWSTR pszHardwareID;
    LPWSTR pszProvider;
    LPWSTR pszPrintProcessor;
    LPWSTR pszVendorSetup;
    LPWSTR pszzColorProfiles;
    LPWSTR pszInfPath;
    DWORD dwPrinterDriverAttributes;
    LPWSTR pszzCoreDriverDependencies;
    FILETIME ftMinInboxDriverVerDate;
    ULONGLONG dwlMinInboxDriverVerVersion;
};

// EnumPrintersW flags. PRINTER_ENUM_LOCAL ignores the name unless PRINTER_ENUM_NAME is given too.
constexpr DWORD PRINTER_ENUM_DEFAULT = 0x00000001;
constexpr DWORD PRINTER_ENUM_LOCAL = 0x00000002;
constexpr DWORD PRINTER_ENUM_CONNECTIONS = 0x00000004;
constexpr DWORD PRINTER_ENUM_FAVORITE = 0x00000004;
constexpr DWORD PRINTER_ENUM_NAME = 0x00000008;
constexpr DWORD PRINTER_ENUM_REMOTE = 0x00000010;
constexpr DWORD PRINTER_ENUM_SHARED = 0x00000020;
constexpr DWORD PRINTER_ENUM_NETWORK = 0x00000040;
constexpr DWORD PRINTER_ENUM_ICON8 = 0x00800000;

constexpr DWORD PRINTER_ATTRIBUTE_QUEUED = 0x00000001;
constexpr DWORD PRINTER_ATTRIBUTE_DIRECT = 0x00000002;
constexpr DWORD PRINTER_ATTRIBUTE_DEFAULT = 0x00000004;
constexpr DWORD PRINTER_ATTRIBUTE_SHARED = 0x00000008;
constexpr DWORD PRINTER_ATTRIBUTE_NETWORK = 0x00000010;
constexpr DWORD PRINTER_ATTRIBUTE_HIDDEN = 0x00000020;
constexpr DWORD PRINTER_ATTRIBUTE_LOCAL = 0x00000040;
constexpr DWORD PRINTER_ATTRIBUTE_ENABLE_DEVQ = 0x00000080;
constexpr DWORD PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS = 0x00000100;
constexpr DWORD PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST = 0x00000200;
constexpr DWORD PRINTER_ATTRIBUTE_WORK_OFFLINE = 0x00000400;
constexpr DWORD PRINTER_ATTRIBUTE_ENABLE_BIDI = 0x00000800;
constexpr DWORD PRINTER_ATTRIBUTE_RAW_ONLY = 0x00001000;
constexpr DWORD PRINTER_ATTRIBUTE_PUBLISHED = 0x00002000;

constexpr DWORD PRINTER_STATUS_PAUSED = 0x00000001;
constexpr DWORD PRINTER_STATUS_ERROR = 0x00000002;
constexpr DWORD PRINTER_STATUS_PENDING_DELETION = 0x00000004;
constexpr DWORD PRINTER_STATUS_PAPER_JAM = 0x00000008;
constexpr DWORD PRINTER_STATUS_PAPER_OUT = 0x00000010;
constexpr DWORD PRINTER_STATUS_MANUAL_FEED = 0x00000020;
constexpr DWORD PRINTER_STATUS_PAPER_PROBLEM = 0x00000040;
constexpr DWORD PRINTER_STATUS_OFFLINE = 0x00000080;
constexpr DWORD PRINTER_STATUS_IO_ACTIVE = 0x00000100;
constexpr DWORD PRINTER_STATUS_BUSY = 0x00000200;
constexpr DWORD PRINTER_STATUS_PRINTING = 0x00000400;
constexpr DWORD PRINTER_STATUS_OUTPUT_BIN_FULL = 0x00000800;
constexpr DWORD PRINTER_STATUS_NOT_AVAILABLE = 0x00001000;
constexpr DWORD PRINTER_STATUS_WAITING = 0x00002000;
constexpr DWORD PRINTER_STATUS_PROCESSING = 0x00004000;
constexpr DWORD PRINTER_STATUS_INITIALIZING = 0x00008000;
constexpr DWORD PRINTER_STATUS_WARMING_UP = 0x00010000;
constexpr DWORD PRINTER_STATUS_TONER_LOW = 0x00020000;
constexpr DWORD PRINTER_STATUS_NO_TONER = 0x00040000;
constexpr DWORD PRINTER_STATUS_PAGE_PUNT = 0x00080000;
constexpr DWORD PRINTER_STATUS_USER_INTERVENTION = 0x00100000;
constexpr DWORD PRINTER_STATUS_OUT_OF_MEMORY = 0x00200000;
constexpr DWORD PRINTER_STATUS_DOOR_OPEN = 0x00400000;
constexpr DWORD PRINTER_STATUS_SERVER_UNKNOWN = 0x00800000;
constexpr DWORD PRINTER_STATUS_POWER_SAVE = 0x01000000;

// SetPrinterW level 0 commands.
constexpr DWORD PRINTER_CONTROL_PAUSE = 1;
constexpr DWORD PRINTER_CONTROL_RESUME = 2;
constexpr DWORD PRINTER_CONTROL_PURGE = 3;
constexpr DWORD PRINTER_CONTROL_SET_STATUS = 4;

constexpr ACCESS_MASK SERVER_ACCESS_ADMINISTER = 0x00000001;
constexpr ACCESS_MASK SERVER_ACCESS_ENUMERATE = 0x00000002;
constexpr ACCESS_MASK PRINTER_ACCESS_ADMINISTER = 0x00000004;
constexpr ACCESS_MASK PRINTER_ACCESS_USE = 0x00000008;
constexpr ACCESS_MASK PRINTER_ALL_ACCESS = 0x000F000C;
constexpr ACCESS_MASK PRINTER_READ = 0x00020008;
constexpr ACCESS_MASK PRINTER_WRITE = 0x00020008;
constexpr ACCESS_MASK PRINTER_EXECUTE = 0x00020008;

constexpr DWORD PRINTER_OPTION_NO_CACHE = 1;
constexpr DWORD PRINTER_OPTION_CACHE = 2;
constexpr DWORD PRINTER_OPTION_CLIENT_CHANGE = 4;

// DeviceCapabilitiesW capabilities.
constexpr WORD DC_FIELDS = 1;
constexpr WORD DC_PAPERS = 2;
constexpr WORD DC_PAPERSIZE = 3;
constexpr WORD DC_MINEXTENT = 4;
constexpr WORD DC_MAXEXTENT = 5;
constexpr WORD DC_BINS = 6;
constexpr WORD DC_DUPLEX = 7;
constexpr WORD DC_SIZE = 8;
constexpr WORD DC_EXTRA = 9;
constexpr WORD DC_VERSION = 10;
constexpr WORD DC_DRIVER = 11;
constexpr WORD DC_BINNAMES = 12;
constexpr WORD DC_ENUMRESOLUTIONS = 13;
constexpr WORD DC_FILEDEPENDENCIES = 14;
constexpr WORD DC_TRUETYPE = 15;
constexpr WORD DC_PAPERNAMES = 16;
constexpr WORD DC_ORIENTATION = 17;
constexpr WORD DC_COPIES = 18;
constexpr WORD DC_BINADJUST = 19;
constexpr WORD DC_EMF_COMPLIANT = 20;
constexpr WORD DC_DATATYPE_PRODUCED = 21;
constexpr WORD DC_COLLATE = 22;
constexpr WORD DC_MANUFACTURER = 23;
constexpr WORD DC_MODEL = 24;
constexpr WORD DC_PERSONALITY = 25;
constexpr WORD DC_PRINTRATE = 26;
constexpr WORD DC_PRINTRATEUNIT = 27;
constexpr WORD DC_PRINTERMEM = 28;
constexpr WORD DC_MEDIAREADY = 29;
constexpr WORD DC_STAPLE = 30;
constexpr WORD DC_PRINTRATEPPM = 31;
constexpr WORD DC_COLORDEVICE = 32;
constexpr WORD DC_NUP = 33;
constexpr WORD DC_MEDIATYPENAMES = 34;
constexpr WORD DC_MEDIATYPES = 35;

// Widths of the fixed text fields DeviceCapabilitiesW fills, in characters.
constexpr int CCHBINNAME = 24;
constexpr int CCHPAPERNAME = 64;
constexpr int CCHMEDIATYPENAME = 64;
constexpr int CCHPERSONALITY = 32;

constexpr short DMORIENT_PORTRAIT = 1;
constexpr short DMORIENT_LANDSCAPE = 2;
constexpr short DMCOLOR_MONOCHROME = 1;
constexpr short DMCOLOR_COLOR = 2;
constexpr short DMDUP_SIMPLEX = 1;
constexpr short DMDUP_VERTICAL = 2;
constexpr short DMDUP_HORIZONTAL = 3;
constexpr short DMCOLLATE_FALSE = 0;
constexpr short DMCOLLATE_TRUE = 1;

constexpr short DMPAPER_LETTER = 1;
constexpr short DMPAPER_LEGAL = 5;
constexpr short DMPAPER_A3 = 8;
constexpr short DMPAPER_A4 = 9;
constexpr short DMPAPER_A5 = 11;
constexpr short DMPAPER_ENV_DL = 27;
constexpr short DMPAPER_USER = 256;

constexpr short DMBIN_UPPER = 1;
constexpr short DMBIN_LOWER = 2;
constexpr short DMBIN_MANUAL = 4;
constexpr short DMBIN_ENVELOPE = 5;
constexpr short DMBIN_AUTO = 7;
constexpr short DMBIN_USER = 256;

// EnumPrintersW: the two-call size protocol. With no buffer or too small a one: FALSE,
// ERROR_INSUFFICIENT_BUFFER and the bytes needed; with no printers: TRUE and 0 entries. Levels 1, 2,
// 4 and 5. The buffer holds the array of structures, then the texts and device modes they point to.
BOOL EnumPrintersW(DWORD flags, LPWSTR name, DWORD level, LPBYTE printerEnum, DWORD cbBuf, LPDWORD pcbNeeded,
                   LPDWORD pcReturned);
// A null name opens the local print server. A local printer is named by its name, or "\\computer\name";
// a connection by "\\server\name". Unknown names: ERROR_INVALID_PRINTER_NAME.
BOOL OpenPrinterW(LPWSTR printerName, HANDLE* printer, LPPRINTER_DEFAULTSW defaults);
// The options ask for no cache or a cache; the spooler here has no client-side cache, so both open the
// server's current state.
BOOL OpenPrinter2W(LPCWSTR printerName, HANDLE* printer, LPPRINTER_DEFAULTSW defaults, PRINTER_OPTIONSW* options);
BOOL ClosePrinter(HANDLE printer);
// Levels 1, 2, 4, 5, 6, 8 and 9, with the two-call size protocol.
BOOL GetPrinterW(HANDLE printer, DWORD level, LPBYTE printerInfo, DWORD cbBuf, LPDWORD pcbNeeded);
// Level 0 with a PRINTER_CONTROL_* command (PRINTER_ACCESS_ADMINISTER), 8 (the same) and 9.
BOOL SetPrinterW(HANDLE printer, DWORD level, LPBYTE printerInfo, DWORD command);
// Levels 1, 2, 3, 4, 6 and 8 of the printer's driver in the environment (null: this computer's).
// A printer whose driver is not installed: ERROR_UNKNOWN_PRINTER_DRIVER.
BOOL GetPrinterDriverW(HANDLE printer, LPWSTR environment, DWORD level, LPBYTE driverInfo, DWORD cbBuf,
                       LPDWORD pcbNeeded);
// ---- Printer data: named values of a printer for its driver, kept with the printer (its key's
// "PrinterDriverData" sub-key), so they go with it when it is renamed or removed. The results are
// Windows error numbers. Setting and deleting need PRINTER_ACCESS_ADMINISTER on a local printer
// (ERROR_ACCESS_DENIED otherwise, and for a connection, whose data lives on its server); a value name
// must not be empty (ERROR_INVALID_PARAMETER).
DWORD SetPrinterDataW(HANDLE printer, LPWSTR valueName, DWORD type, LPBYTE data, DWORD cbData);
// The two-call size protocol: too small a buffer (or none) gives ERROR_MORE_DATA and the size in
// *pcbNeeded; a value that is not there ERROR_FILE_NOT_FOUND. pType may be null.
DWORD GetPrinterDataW(HANDLE printer, LPWSTR valueName, LPDWORD pType, LPBYTE data, DWORD nSize, LPDWORD pcbNeeded);
// A value that is not there: ERROR_FILE_NOT_FOUND.
DWORD DeletePrinterDataW(HANDLE printer, LPWSTR valueName);

// The calling user's default printer (HKCU "Software\Microsoft\Windows NT\CurrentVersion\Windows",
// value "Device" = "name,winspool,Ne00:"). The count is in characters with the NUL, in and out.
// None set: ERROR_FILE_NOT_FOUND.
BOOL GetDefaultPrinterW(LPWSTR buffer, LPDWORD pcchBuffer);
// A null or empty name keeps a default that exists, else makes the first printer the default.
BOOL SetDefaultPrinterW(LPCWSTR printer);

// The driver's answer for the device (a printer name); -1 with the last error on failure. With no
// output buffer the count of entries. The port is not checked. DC_PAPERSIZE fills POINT records (x and
// y as LONGs: width and length in tenths of a millimetre); DC_ENUMRESOLUTIONS pairs of LONGs.
int DeviceCapabilitiesW(LPCWSTR device, LPCWSTR port, WORD capability, LPWSTR output, const DEVMODEW* devMode);

// ---- Change notifications. A change handle is a kernel object that can be waited on with the other
// handles; it stays signalled from a change until FindNextPrinterChangeNotification takes the change
// bits. The local printers' registry keys are watched (by this process or another): on the print
// server's handle a printer added, deleted or changed; on a printer's handle that printer changed
// (also renamed) or deleted. Connections are not watched here (the user's connection keys are).
constexpr DWORD PRINTER_CHANGE_ADD_PRINTER = 0x00000001;
constexpr DWORD PRINTER_CHANGE_SET_PRINTER = 0x00000002;
constexpr DWORD PRINTER_CHANGE_DELETE_PRINTER = 0x00000004;
constexpr DWORD PRINTER_CHANGE_FAILED_CONNECTION_PRINTER = 0x00000008;
constexpr DWORD PRINTER_CHANGE_PRINTER = 0x000000FF;

constexpr WORD PRINTER_NOTIFY_TYPE = 0x00;
constexpr WORD JOB_NOTIFY_TYPE = 0x01;
constexpr WORD PRINTER_NOTIFY_FIELD_PRINTER_NAME = 0x01;
constexpr WORD PRINTER_NOTIFY_FIELD_DEVMODE = 0x07;
constexpr DWORD PRINTER_NOTIFY_OPTIONS_REFRESH = 0x01;
constexpr DWORD PRINTER_NOTIFY_INFO_DISCARDED = 0x01;

struct PRINTER_NOTIFY_OPTIONS_TYPE {
    WORD Type;
    WORD Reserved0;
    DWORD Reserved1;
    DWORD Reserved2;
    DWORD Count;
    WORD* pFields;
};

struct PRINTER_NOTIFY_OPTIONS {
    DWORD Version;  // 2
    DWORD Flags;
    DWORD Count;
    PRINTER_NOTIFY_OPTIONS_TYPE* pTypes;
};

struct PRINTER_NOTIFY_INFO_DATA {
    WORD Type;
    WORD Field;
    DWORD Reserved;
    DWORD Id;
    union {
        DWORD adwData[2];
        struct {
            DWORD cbBuf;
            LPVOID pBuf;
        } Data;
    } NotifyData;
};

struct PRINTER_NOTIFY_INFO {
    DWORD Version;
    DWORD Flags;
    DWORD Count;
    PRINTER_NOTIFY_INFO_DATA aData[1];
};

// INVALID_HANDLE_VALUE with the last error on failure. With options that ask for
// PRINTER_NOTIFY_FIELD_DEVMODE of PRINTER_NOTIFY_TYPE, a change of the printer's settings for every
// user comes with that field's entry (the stored DEVMODE) in the information.
HANDLE FindFirstPrinterChangeNotification(HANDLE printer, DWORD filter, DWORD options, LPVOID notifyOptions);
// The change bits since the last call (0 when none), and the information when the handle was opened
// with options (free it with FreePrinterNotifyInfo); the handle is then no longer signalled.
BOOL FindNextPrinterChangeNotification(HANDLE change, LPDWORD changeBits, LPVOID notifyOptions, LPVOID* notifyInfo);
BOOL FreePrinterNotifyInfo(PRINTER_NOTIFY_INFO* info);
BOOL FindClosePrinterChangeNotification(HANDLE change);

// ---- Print jobs. A printer's port says where its jobs go (see platform::spooler::DirectoryPort):
//   "NUL:"          nowhere: the data is counted and dropped;
//   "DIR:<path>"    a directory (absolute path): each job becomes one file there, complete or not at
//                   all. The data is spooled to a hidden file (".spool-<pid>-<job>.tmp", mode 0600)
//                   that EndDocPrinter flushes to disk and renames to "job-<date>-<time>-<pid>-<job>.prn";
//                   AbortPrinter, ClosePrinter with a document still open and a cancelled job delete it.
//                   Deleting the hidden file while the job is being written cancels the job: the next
//                   WritePrinter fails with ERROR_PRINT_CANCELLED.
// Any other port refuses jobs with ERROR_NOT_SUPPORTED (a print system queue is not built). A job's
// owner is the user of the thread that starts the document (its impersonation token, else the
// process's account); SetJobW level 2 may change it on a handle with PRINTER_ACCESS_ADMINISTER.

struct DOC_INFO_1W {
    LPWSTR pDocName;
    LPWSTR pOutputFile;  // must be null: printing to a file of the caller's choice is not offered
    LPWSTR pDatatype;    // null: the handle's datatype, else the printer's
};

struct JOB_INFO_1W {
    DWORD JobId;
    LPWSTR pPrinterName;
    LPWSTR pMachineName;
    LPWSTR pUserName;
    LPWSTR pDocument;
    LPWSTR pDatatype;
    LPWSTR pStatus;
    DWORD Status;
    DWORD Priority;
    DWORD Position;
    DWORD TotalPages;
    DWORD PagesPrinted;
    SYSTEMTIME Submitted;
};

struct JOB_INFO_2W {
    DWORD JobId;
    LPWSTR pPrinterName;
    LPWSTR pMachineName;
    LPWSTR pUserName;
    LPWSTR pDocument;
    LPWSTR pNotifyName;
    LPWSTR pDatatype;
    LPWSTR pPrintProcessor;
    LPWSTR pParameters;
    LPWSTR pDriverName;
    LPDEVMODEW pDevMode;
    LPWSTR pStatus;
    PSECURITY_DESCRIPTOR pSecurityDescriptor;
    DWORD Status;
    DWORD Priority;
    DWORD Position;
    DWORD StartTime;
    DWORD UntilTime;
    DWORD TotalPages;
    DWORD Size;
    SYSTEMTIME Submitted;
    DWORD Time;
    DWORD PagesPrinted;
};

constexpr DWORD JOB_STATUS_PAUSED = 0x00000001;
constexpr DWORD JOB_STATUS_ERROR = 0x00000002;
constexpr DWORD JOB_STATUS_DELETING = 0x00000004;
constexpr DWORD JOB_STATUS_SPOOLING = 0x00000008;
constexpr DWORD JOB_STATUS_PRINTING = 0x00000010;
constexpr DWORD JOB_STATUS_PRINTED = 0x00000080;
constexpr DWORD JOB_STATUS_DELETED = 0x00000100;
constexpr DWORD JOB_STATUS_COMPLETE = 0x00001000;

constexpr DWORD JOB_POSITION_UNSPECIFIED = 0;

// SetJobW commands.
constexpr DWORD JOB_CONTROL_PAUSE = 1;
constexpr DWORD JOB_CONTROL_RESUME = 2;
constexpr DWORD JOB_CONTROL_CANCEL = 3;
constexpr DWORD JOB_CONTROL_RESTART = 4;
constexpr DWORD JOB_CONTROL_DELETE = 5;

// Level 1 only. The job's ID, or 0 with the last error: ERROR_INVALID_DATATYPE for a datatype the
// print processor does not know, ERROR_INVALID_PRINTER_STATE while the handle has a document open,
// ERROR_NOT_SUPPORTED for a port that takes no jobs, the port's own error (a missing directory:
// ERROR_PATH_NOT_FOUND).
DWORD StartDocPrinterW(HANDLE printer, DWORD level, LPBYTE docInfo);
BOOL StartPagePrinter(HANDLE printer);
BOOL EndPagePrinter(HANDLE printer);
// Writes all bytes or fails: ERROR_PRINT_CANCELLED when the job was cancelled, ERROR_DISK_FULL, ...
// Without a document: ERROR_SPL_NO_STARTDOC.
BOOL WritePrinter(HANDLE printer, LPVOID buffer, DWORD cbBuf, LPDWORD pcWritten);
// The job is complete: its file is in the port's directory. A cancelled job leaves nothing and gives
// ERROR_PRINT_CANCELLED. The document ends either way.
BOOL EndDocPrinter(HANDLE printer);
// The job is deleted with everything written so far; the document ends.
BOOL AbortPrinter(HANDLE printer);
// Levels 1 and 2, with the two-call size protocol, for jobs of this process that are still in the
// queue (started, not yet ended); others give ERROR_INVALID_PARAMETER.
BOOL GetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE job, DWORD cbBuf, LPDWORD pcbNeeded);
// Level 0 with a JOB_CONTROL_* command (cancel and delete make later writes fail with
// ERROR_PRINT_CANCELLED; pause, resume and restart change nothing here), or levels 1 and 2 without
// a command: the user and notify names, the document name, the priority and, unless
// JOB_POSITION_UNSPECIFIED, the position. A change of the user needs PRINTER_ACCESS_ADMINISTER.
BOOL SetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE job, DWORD command);

namespace platform::spooler {

// Where the spooler's own trace lines go (the print system's answers, its coming and going): the
// service points it at its trace. Without a sink they go nowhere.
void SetTraceSink(void (*sink)(const char* line));

// Whether WritePrinter of `size` bytes on the printer handle's current job returns now, without
// waiting for a print system: true only for a job of the machine's print system whose buffer toward
// the server has that much room (the buffer fills only through WritePrinter of this handle); false
// for other ports (a file's write may wait for its disk), before the server's job exists, and for a
// handle without a job. A caller that must not block can write on its own thread when it is true.
bool WriteTakenAtOnce(HANDLE printer, DWORD size);

// ---- The machine's printers and drivers, for tests and scripts. Each writes the registry only, as
// an installer would; the result is ERROR_SUCCESS or a Windows error number.

// This computer's driver environment.
inline constexpr char16_t kLocalEnvironment[] = u"Windows x64";

// Lengths in tenths of a millimetre.
struct Paper {
    WORD id = 0;  // DMPAPER_* number
    std::u16string name{};
    LONG width = 0;
    LONG height = 0;
    LONG left = 0;  // unprintable margins at the left and at the top
    LONG top = 0;
    LONG printableWidth = 0;
    LONG printableHeight = 0;
};

struct Tray {
    WORD bin = 0;  // DMBIN_* number
    std::u16string name{};
};

struct Resolution {
    LONG x = 0;  // dots per inch
    LONG y = 0;
};

struct MediaType {
    DWORD id = 0;  // DMMEDIA_* number
    std::u16string name{};
};

// What the driver's default DEVMODE holds. A zero paper, tray, resolution or media type stands for the
// profile's first one.
struct DevModeDefaults {
    WORD paper = 0;
    WORD tray = 0;
    Resolution resolution{};
    short orientation = DMORIENT_PORTRAIT;
    short color = DMCOLOR_COLOR;  // taken as monochrome on a device without colour
    short duplex = DMDUP_SIMPLEX;
    short copies = 1;
    short collate = DMCOLLATE_FALSE;
    DWORD mediaType = 0;
};

struct DriverProfile {
    std::u16string name{};
    std::u16string environment{};  // empty: kLocalEnvironment
    DWORD version = 3;           // 4 for a driver of the newer model
    // The driver key's own values.
    std::u16string driverPath{};
    std::u16string dataFile{};
    std::u16string configFile{};
    std::u16string helpFile{};
    std::vector<std::u16string> dependentFiles{};
    std::u16string monitor{};
    std::u16string defaultDatatype{};
    std::vector<std::u16string> previousNames{};
    std::u16string manufacturer{};
    std::u16string oemUrl{};
    std::u16string hardwareId{};
    std::u16string provider{};
    std::u16string printProcessor{};
    // The profile: what the driver answers for the device.
    std::vector<Paper> papers{};
    std::vector<Tray> trays{};
    std::vector<Resolution> resolutions{};
    std::vector<MediaType> mediaTypes{};
    std::vector<std::u16string> personalities{};  // printer languages, such as "PostScript", "PCL"
    std::vector<DWORD> nup{};                    // pages per sheet offered
    bool duplex = false;
    bool color = false;
    bool collate = false;
    bool staple = false;
    DWORD maxCopies = 1;
    DWORD landscapeAngle = 90;  // 0 without landscape
    DevModeDefaults defaults{};
    WORD driverExtra = 0;     // bytes of private data after the DEVMODE
    WORD driverVersion = 0;   // dmDriverVersion
    std::u16string ppdFile{};            // a PostScript driver's PPD file
    std::u16string printCapabilities{};  // print capabilities XML, kept as text
};

// A laser printer's profile with A4, Letter, Legal, A5 and an envelope, three trays, 300/600/1200 dpi,
// duplex and colour as asked: a ready driver for tests and the example configuration.
DriverProfile ExampleProfile(const std::u16string& driverName, bool color = true, bool duplex = true);

// Installs or replaces a driver. A profile that breaks its own rules (a paper without size, a
// printable area outside its paper, a default that is none of its entries): ERROR_INVALID_PARAMETER.
DWORD AddDriver(const DriverProfile& profile);
// ERROR_PRINTER_DRIVER_IN_USE while a printer uses it; ERROR_UNKNOWN_PRINTER_DRIVER when absent.
DWORD RemoveDriver(const std::u16string& name, const std::u16string& environment = {}, DWORD version = 0);
// The driver as the registry holds it; an unreadable profile gives ERROR_INVALID_DATA.
DWORD ReadDriver(const std::u16string& name, DriverProfile& profile, const std::u16string& environment = {});

struct PrinterSettings {
    std::u16string name{};
    std::u16string driver{};
    std::u16string port = u"NUL:";
    std::u16string shareName{};
    std::u16string location{};
    std::u16string comment{};
    std::u16string datatype = u"RAW";
    std::u16string printProcessor = u"winprint";
    std::u16string parameters{};
    std::u16string sepFile{};
    DWORD attributes = PRINTER_ATTRIBUTE_LOCAL | PRINTER_ATTRIBUTE_QUEUED;
    DWORD status = 0;
    DWORD priority = 1;
    DWORD defaultPriority = 0;
};

// A name with "\" or "," or longer than 220 characters: ERROR_INVALID_PRINTER_NAME; an existing one:
// ERROR_PRINTER_ALREADY_EXISTS; a driver that is not installed: ERROR_UNKNOWN_PRINTER_DRIVER.
DWORD AddPrinter(const PrinterSettings& settings);
DWORD RemovePrinter(const std::u16string& name);
// Open handles follow the printer to its new name.
DWORD RenamePrinter(const std::u16string& name, const std::u16string& newName);
DWORD SetPrinterStatus(const std::u16string& name, DWORD status);

// ---- Ports and jobs, for tests and scripts.

inline constexpr char16_t kNullPort[] = u"NUL:";
// The port of a directory printer: "DIR:" followed by the absolute path of the directory.
inline std::u16string DirectoryPort(const std::u16string& directory) { return u"DIR:" + directory; }

// A job of this process as the spooler saw it, kept after it ended (until the state directory changes).
struct JobRecord {
    DWORD id = 0;
    std::u16string printer{};
    std::u16string document{};
    std::u16string datatype{};
    std::u16string user{};        // the owner
    std::u16string notifyName{};
    DWORD status = 0;             // JOB_STATUS_*: PRINTED|COMPLETE once ended, DELETED once aborted
    DWORD pages = 0;              // StartPagePrinter calls
    ULONGLONG bytes = 0;          // written so far
    std::u16string outputPath{};  // the file a directory port made of the complete job
};

// Every job of this process, oldest first (at most the last 1000).
std::vector<JobRecord> Jobs();

// What the print server of a connection tells about its printer; kept in the connection's key.
struct ConnectionSettings {
    std::u16string driver{};
    std::u16string port{};
    std::u16string shareName{};
    std::u16string location{};
    std::u16string comment{};
    DWORD status = 0;
    DWORD attributes = 0;
};

// A connection of a user (a hive of HKEY_USERS; empty: the calling thread's user) to the printer of a
// print server: HKCU "Printers\Connections\,,server,printer".
DWORD AddConnection(const std::u16string& userHive, const std::u16string& server, const std::u16string& printer,
                    const ConnectionSettings& settings = {});
DWORD RemoveConnection(const std::u16string& userHive, const std::u16string& server, const std::u16string& printer);

}  // namespace platform::spooler
