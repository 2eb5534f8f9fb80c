/*
 * Supplies the program's message texts by id and turns system error codes into text. The built-in
 * English table serves twice: RegisterProgramStrings hands it to the resource layer, and
 * ProgramString falls back on it when loading the string gives nothing. A text is therefore
 * available even if the registration hasn't run yet.
 */
#include "shell/OrvclntStrings.h"

#include <map>
#include <string>

#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/Resources.h"

namespace {

const std::map<UINT, std::u16string>& Texts()
{
    // Built on the first call, which C++ guards against several threads at once, and kept until
    // the program ends, so references to it stay valid. With a duplicate id the first entry would
    // win without any message.
    static const std::map<UINT, std::u16string> texts = {
        {IDS_CONFIGURATION, u"Configuration"},
        {IDS_ABOUT, u"About..."},
        {IDS_COULD_NOT_WRITE_CONFIG, u"Could not write configuration."},
        {IDS_ERROR, u"Error"},
        {IDS_CLIENT_CAPTION, u"Orvalis Client"},
        {IDS_PORT_IN_USE, u"The specified TCP port is already occupied by an application. Port number: %lu"},
        {IDS_SOCKET_INIT_FAILED, u"Socket initialization failed"},
        {IDS_NOT_ALLOWED, u"Operation is not allowed."},
        {IDS_INSTALL_ERROR_CAPTION, u"Error"},
        {IDS_SERVICE_MUST_BE_STOPPED, u"Service must be stopped before remove."},
        {IDS_SERVICE_REMOVED, u"Service removed successfully."},
        {IDS_CANNOT_REMOVE_SERVICE, u"Cannot remove service:"},
        {IDS_SERVICE_NOT_FOUND, u"Service Orvclnt32 not found:"},
        {IDS_CANNOT_OPEN_SERVICE_MANAGER, u"Cannot open service manager:"},
        {IDS_SERVICE_REGISTERED, u"Service registered successfully."},
        {IDS_SERVICE_REGISTRATION_FAILED, u"Service registration failed:"},
        {IDS_INVALID_LOGON, u"Invalid user name and/or password"},
        {IDS_PASSWORDS_DIFFER, u"Passwords do not match"},
        {IDS_INSTALLATION_ABORTED, u"The service installation was aborted."},
        {IDS_LOGON_RIGHT_GRANTED, u"The account %1 has been granted the \"Log On As A Service\" right."},
        {IDS_LOGON_RIGHT_NOT_GRANTED, u"Couldn't grant the right \"Log On As A Service\" to the account %1."},
        {IDS_SERVICE_DESCRIPTION, u"Orvalis Client component that receives, decompresses and decrypts print jobs and "
                                  u"forwards them to the respective printer."},
        {IDS_SERVICE_DISPLAY_NAME, u"QV Client Service Windows"},
        {IDS_SERVICE_START_FAILED, u"Service start failed"},
        {IDS_SHEET_CAPTION, u"Orvalis Client Windows"},
        {IDS_FOR, u"for"},
        {IDS_STATUS_SERVICE_NOT_RUNNING, u"Service is not running"},
        {IDS_PRINTER_LIST_FAILED, u"Orvalis Client could not initialize printer list. Client is terminated."},
        {IDS_WINDOW_TITLE, u".glydex Client [Hidden]"},
        {IDS_SERVICE_NOT_RUNNING,
         u"Orvalis Client is not running on the specified computer, therefore configuration is not possible."},
        {IDS_COULD_NOT_SAVE_CONFIG, u"Could not save configuration."},
        {IDS_CONNSVC_REJECTED, u"The server rejected the connection."},
        {IDS_INVALID_PORT, u"The given port is invalid."},
        {IDS_RELOAD_PRINTERS_FAILED, u"Could not refresh printer list."},
        {IDS_DEVICE_PASSWORD_ATTEMPT, u"(%ld/%ld)."},
        {IDS_CONNSVC_UNKNOWN_ANSWER, u"Unknown response from server."},
        {IDS_USAGE,
         u"Orv32svc /h\n\n"
         u"Orv32svc /install [/e0] [/e1] [/q] [/username <username> [/password <password>]]\n\n"
         u"Orv32svc /uninstall [/q]\n\n"
         u"Orv32svc /config [/cs <client ID>:<authentication key>@<hostname>[:<TCP port>]] [/e0] [/e1] [/q] [/rr]\n\n"
         u"Orv32svc /GUI [<IP address>] [/cs <client ID>:<authentication key>@<hostname>[:<TCP port>]] [/e0] [/e1] "
         u"[/p <TCP port>] [/q] [/rr]\n\n"
         u"Orv32svc /clearCache [/q]"},
        {IDS_USAGE_CAPTION, u"Syntax"},
        {IDS_SERVICE_NAME, u"Orv32svc"},
        {IDS_CHOOSE_DIRECTORY, u"Please choose a directory:"},
        {IDS_ENTER_VALID_NAME, u"Please enter a valid name"},
        {IDS_CREATE_DIRECTORY, u"The given directory does not exist. Should it be created?"},
        {IDS_DIRECTORY_NOT_CREATED, u"The directory could not be created"},
        {IDS_ADD_FILE_PRINTER, u"Add new virtual file printer"},
        {IDS_CHANGE_FILE_PRINTER, u"Change virtual file printer"},
    };
    return texts;
}

}  // namespace

void RegisterProgramStrings() { platform::resources::RegisterStringTable(nullptr, Texts()); }

// Gives a text for every code, so callers such as DoService can append it to a message without
// testing it.
CString SystemErrorText(DWORD error)
{
    char16_t text[512] = {};
    // Inserts have to be ignored: system texts may contain placeholders such as %1, and no
    // arguments are passed for them here.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        text, 512, nullptr);
    // No text was found or the call failed, so the number itself is shown, for example "Error
    // 1234".
    if (length == 0) return platform::WSprintf("Error %u", error);
    CString result(text);
    // System messages usually end in a line break, which would leave blank space at the end of a
    // message box.
    result.TrimRight();
    return result;
}

// Placeholders come back unfilled, such as %1 in the logon right texts or %lu in the port text.
// The caller replaces them, so a changed or translated text has to keep the same ones.
CString ProgramString(UINT id)
{
    CString text;
    // A loaded string wins, which lets a language module override the table; an empty one counts
    // as missing.
    if (text.LoadString(id) && !text.IsEmpty()) return text;
    const auto found = Texts().find(id);
    // An unknown id gives an empty string, so a forgotten table entry shows up as a blank message
    // and not as an error.
    return found != Texts().end() ? CString(found->second) : CString();
}
