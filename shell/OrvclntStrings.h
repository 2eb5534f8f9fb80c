// The program's string table: the texts of the application shell and of the service's messages, by
// number. The program registers it at start; each text is also read from here when no table is
// registered (as in tests), so the program always has its words.
#pragma once

#include "classlib/String.h"
#include "platform/WinTypes.h"

constexpr UINT IDS_CONFIGURATION = 3;
constexpr UINT IDS_ABOUT = 4;
constexpr UINT IDS_COULD_NOT_WRITE_CONFIG = 5;
constexpr UINT IDS_ERROR = 6;
constexpr UINT IDS_CLIENT_CAPTION = 10;
constexpr UINT IDS_PORT_IN_USE = 13;
constexpr UINT IDS_SOCKET_INIT_FAILED = 14;
constexpr UINT IDS_NOT_ALLOWED = 19;
constexpr UINT IDS_INSTALL_ERROR_CAPTION = 20;
constexpr UINT IDS_SERVICE_MUST_BE_STOPPED = 21;
constexpr UINT IDS_SERVICE_REMOVED = 22;
constexpr UINT IDS_CANNOT_REMOVE_SERVICE = 23;
constexpr UINT IDS_SERVICE_NOT_FOUND = 24;
constexpr UINT IDS_CANNOT_OPEN_SERVICE_MANAGER = 25;
constexpr UINT IDS_SERVICE_REGISTERED = 26;
constexpr UINT IDS_SERVICE_REGISTRATION_FAILED = 27;
constexpr UINT IDS_INVALID_LOGON = 70;
constexpr UINT IDS_PASSWORDS_DIFFER = 1061;
constexpr UINT IDS_INSTALLATION_ABORTED = 1063;
constexpr UINT IDS_LOGON_RIGHT_GRANTED = 1064;
constexpr UINT IDS_LOGON_RIGHT_NOT_GRANTED = 1065;
constexpr UINT IDS_SERVICE_DESCRIPTION = 57675;
constexpr UINT IDS_SERVICE_DISPLAY_NAME = 57696;
constexpr UINT IDS_SERVICE_START_FAILED = 30;
constexpr UINT IDS_SHEET_CAPTION = 42;
constexpr UINT IDS_FOR = 68;
constexpr UINT IDS_STATUS_SERVICE_NOT_RUNNING = 90;
constexpr UINT IDS_PRINTER_LIST_FAILED = 69;
constexpr UINT IDS_WINDOW_TITLE = 103;
constexpr UINT IDS_SERVICE_NOT_RUNNING = 1066;
constexpr UINT IDS_COULD_NOT_SAVE_CONFIG = 1067;
constexpr UINT IDS_CONNSVC_REJECTED = 57682;
constexpr UINT IDS_INVALID_PORT = 57684;
constexpr UINT IDS_RELOAD_PRINTERS_FAILED = 57688;
constexpr UINT IDS_DEVICE_PASSWORD_ATTEMPT = 57692;
constexpr UINT IDS_CONNSVC_UNKNOWN_ANSWER = 57689;
constexpr UINT IDS_USAGE = 57690;
constexpr UINT IDS_USAGE_CAPTION = 57691;
constexpr UINT IDS_SERVICE_NAME = 57695;
// The Advanced and Connection Service pages and the file printer dialog.
constexpr UINT IDS_CHOOSE_DIRECTORY = 57676;
constexpr UINT IDS_ENTER_VALID_NAME = 57677;
constexpr UINT IDS_CREATE_DIRECTORY = 57678;
constexpr UINT IDS_DIRECTORY_NOT_CREATED = 57679;
constexpr UINT IDS_ADD_FILE_PRINTER = 57680;
constexpr UINT IDS_CHANGE_FILE_PRINTER = 57681;

// Gives the executable its string table.
void RegisterProgramStrings();

// The text of the registered table, else the program's own text of that number (empty for an
// unknown one).
CString ProgramString(UINT id);

// The system's text of an error number, or "Error <n>" when it has none.
CString SystemErrorText(DWORD error);
