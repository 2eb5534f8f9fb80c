/*
 * Serves the program's open dialogs, its shown menu and its notification icons as a web page on a
 * loopback port, and turns what the person does there into window messages. StartDesktopPage
 * creates the Server, whose single thread accepts connections and runs their sessions. Answer
 * checks host, origin and token of a request and then returns the page, the current state from
 * StateJson, or the result of PostInput. Most inputs are posted, so that thread does not wait for
 * a dialog to handle them. The running server, its address and the permission to start it are
 * shared under g_lock.
 */
#include "platform/DesktopPage.h"

#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/CommonControls.h"
#include "platform/Dialog.h"
#include "platform/ShellNotify.h"
#include "platform/linux/DesktopPageHtml.h"
#include "platform/Text.h"

namespace platform::ui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Sixteen random bytes give 32 hexadecimal characters, for example 0xA7 becomes "a7". The text is
// new for each server started.
std::string RandomToken()
{
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it
        // stopped. A failure throws, and StartDesktopPage then reports that there is no page.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) throw std::runtime_error("no random bytes for the page's token");
        got += static_cast<std::size_t>(n);
    }
    static const char* const hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(hex[b >> 4]);
        token.push_back(hex[b & 15]);
    }
    return token;
}

bool SameSecret(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    // The loop runs to the end even after a difference, so the time it takes does not tell how
    // many leading characters were right. Only a wrong length ends the comparison early.
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// Sent as decimal text, not as a JSON number: a script's numbers are exact only up to 2^53, and a
// handle with a pid of 2097152 or more in its upper half goes beyond that.
std::string HandleText(HWND hwnd) { return std::to_string(reinterpret_cast<std::uintptr_t>(hwnd)); }

HWND HandleOf(const json::value& value)
{
    if (!value.is_string()) return nullptr;
    const std::string text(value.as_string());
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    // strtoull accepts an empty text as 0 with nothing left over, hence the separate test. "12x"
    // is refused because the x remains.
    if (text.empty() || *end != 0) return nullptr;
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(parsed));
}

std::string StateJson()
{
    json::array dialogs;
    for (const auto& view : dialogs::VisibleDialogs()) {
        json::array controls;
        for (const auto& control : view.controls) {
            // The password mark also looks at the class, because the bit of ES_PASSWORD (0x20) has
            // another meaning in other classes, such as BS_LEFTTEXT for a button.
            controls.push_back(json::object{
                {"hwnd", HandleText(control.hwnd)},
                {"id", control.id},
                {"kind", platform::Utf16ToUtf8(control.className)},
                {"text", platform::Utf16ToUtf8(control.text)},
                {"style", control.style},
                {"checked", control.checked},
                {"enabled", control.enabled},
                {"visible", control.visible},
                {"focused", control.focused},
                {"password", (control.style & ES_PASSWORD) != 0 && control.className == u"Edit"},
                {"length", control.passwordLength},
                {"items", [&control] {
                     json::array items;
                     for (const auto& item : control.items) items.push_back(json::string(platform::Utf16ToUtf8(item)));
                     return items;
                 }()},
                {"selection", control.selection},
                {"columns", [&control] {
                     json::array columns;
                     for (const auto& column : control.columns) {
                         columns.push_back(json::object{{"text", platform::Utf16ToUtf8(column.text)}, {"width", column.width}});
                     }
                     return columns;
                 }()},
                {"rows", [&control] {
                     json::array rows;
                     // A row's check box is state image 2 in bits 12 to 15. The state 0x2003 gives
                     // 0x2000 >> 12 = 2, so checked, and its low bits 2 and 1 make it selected and
                     // focused too.
                     for (const auto& row : control.rows) {
                         json::array texts;
                         for (const auto& text : row.texts) texts.push_back(json::string(platform::Utf16ToUtf8(text)));
                         rows.push_back(json::object{{"texts", std::move(texts)},
                                                     {"checked", ((row.state & LVIS_STATEIMAGEMASK) >> 12) == 2},
                                                     {"selected", (row.state & LVIS_SELECTED) != 0},
                                                     {"focused", (row.state & LVIS_FOCUSED) != 0}});
                     }
                     return rows;
                 }()},
                {"checkboxes", (control.extendedStyle & LVS_EX_CHECKBOXES) != 0},
                {"background", control.background},
                {"tip", platform::Utf16ToUtf8(control.tip)},
                {"hasTip", control.hasTip},
                {"x", control.x},
                {"y", control.y},
                {"cx", control.cx},
                {"cy", control.cy},
            });
        }
        dialogs.push_back(json::object{{"hwnd", HandleText(view.hwnd)},
                                       {"caption", platform::Utf16ToUtf8(view.caption)},
                                       {"topmost", view.topmost},
                                       {"x", view.x},
                                       {"y", view.y},
                                       {"cx", view.cx},
                                       {"cy", view.cy},
                                       {"controls", std::move(controls)}});
    }
    // Stays null in the answer while no menu is open, which differs from a menu without items.
    json::value menu = nullptr;
    if (const auto shown = notifyicons::ShownMenu()) {
        json::array items;
        for (const auto& item : shown->items) {
            items.push_back(json::object{{"id", item.id},
                                         {"text", platform::Utf16ToUtf8(item.text)},
                                         {"separator", item.separator},
                                         {"disabled", item.disabled},
                                         {"default", item.isDefault}});
        }
        menu = json::object{{"items", std::move(items)}, {"x", shown->x}, {"y", shown->y}};
    }
    json::array tray;
    for (const auto& icon : notifyicons::Icons()) {
        tray.push_back(json::object{{"window", HandleText(icon.window)}, {"id", icon.id}, {"tip", platform::Utf16ToUtf8(icon.tip)}});
    }
    return json::serialize(json::object{{"dialogs", std::move(dialogs)}, {"menu", std::move(menu)}, {"tray", std::move(tray)}});
}

// A right click (flags 0) or a double click (flags 1) on an icon of the notification area, as the
// icon's callback message; only icons that are there are reached.
bool PostTrayClick(const json::value& target, const json::value& code, const json::object& input)
{
    const HWND window = HandleOf(target);
    if (window == nullptr || !code.is_int64()) return false;
    const json::value* held = input.if_contains("flags");
    // Missing flags, or any value but the integer 1, count as a right click.
    const bool twice = held != nullptr && held->is_int64() && held->as_int64() == 1;
    for (const auto& icon : notifyicons::Icons()) {
        // An icon is found by window and id together, as two windows may use the same id. One
        // without a callback message has nobody to tell and is passed over.
        if (icon.window != window || static_cast<std::int64_t>(icon.id) != code.as_int64() || icon.callbackMessage == 0) continue;
        // Icons of version 4 and later expect WM_CONTEXTMENU for a right click, older ones the raw
        // button message; a double click is the same for both.
        const UINT event = twice ? WM_LBUTTONDBLCLK : (icon.version >= NOTIFYICON_VERSION_4 ? WM_CONTEXTMENU : WM_RBUTTONUP);
        if (icon.version >= NOTIFYICON_VERSION_4) {
            // The newer form packs the event into the low word of lParam and the icon's id into
            // the high word: WM_CONTEXTMENU (0x007B) on icon 5 gives 0x0005007B. The position that
            // belongs in wParam is sent as 0.
            return PostMessageW(window, icon.callbackMessage, 0, static_cast<LPARAM>(MAKELONG(static_cast<WORD>(event), static_cast<WORD>(icon.id)))) != FALSE;
        }
        // The older form has the whole id in wParam and the event alone in lParam.
        return PostMessageW(window, icon.callbackMessage, icon.id, static_cast<LPARAM>(event)) != FALSE;
    }
    return false;
}

// One input of the person as the messages the control's thread gets. False: not a control of a
// live dialog, or not an input this page knows.
bool PostInput(const std::string& body)
{
    boost::system::error_code error;
    // Parsing with an error code instead of an exception lets malformed text end as an ordinary
    // refusal, which Answer reports as a bad request.
    const json::value parsed = json::parse(body, error);
    if (error || !parsed.is_object()) return false;
    const json::object& input = parsed.as_object();
    // if_contains gives null for a missing member; each use below has to test for that, because
    // not every action carries all three.
    const json::value* target = input.if_contains("hwnd");
    const json::value* action = input.if_contains("action");
    const json::value* code = input.if_contains("code");
    if (action == nullptr || !action->is_string()) return false;
    // The open menu's choice (0: none) and a click on an icon of the notification area need no control.
    if (action->as_string() == "menu") {
        // The range is checked before the cast to UINT, where a negative or larger number would
        // turn into some other id.
        return code != nullptr && code->is_int64() && code->as_int64() >= 0 && code->as_int64() <= 0xFFFF &&
               notifyicons::ChooseFromShownMenu(static_cast<UINT>(code->as_int64()));
    }
    if (action->as_string() == "tray") return target != nullptr && code != nullptr && PostTrayClick(*target, *code, input);
    if (target == nullptr) return false;
    const HWND hwnd = HandleOf(*target);
    // A number from the page is used as a window only if it belongs to a dialog's control right
    // now; the dialog may have closed since the page last asked for the state.
    if (hwnd == nullptr || !dialogs::IsDialogControl(hwnd)) return false;
    const std::string_view what = action->as_string();
    // Handled before the code is demanded, since a click and a hover carry none.
    if (what == "click") return PostMessageW(hwnd, BM_CLICK, 0, 0) != FALSE;
    if (what == "hover") {
        std::u16string tip;
        const HWND toolTip = dialogs::ToolTipOf(hwnd, tip);
        // A control without a tip is a success with nothing to do, so hovering over it gives the
        // page no error.
        return toolTip == nullptr || PostMessageW(toolTip, dialogs::kToolTipAsk, reinterpret_cast<WPARAM>(hwnd), 0) != FALSE;
    }
    if (code == nullptr || !code->is_int64()) return false;
    const std::int64_t value = code->as_int64();
    const json::value* held = input.if_contains("flags");
    const std::int64_t flags = held != nullptr && held->is_int64() ? held->as_int64() : 0;
    // Four bits are accepted. Of the flags 6, for example, SetHeldKeys gets 6 & 3 = 2 for a key or
    // a list click, while the list click itself carries all of 6.
    if (flags < 0 || flags > 15) return false;
    // Ctrl and Shift as held with this input, for GetKeyState while the control handles it.
    dialogs::SetHeldKeys(what == "key" || what == "lvclick" ? static_cast<int>(flags & 3) : 0);
    // The one action that admits -1. The cast turns it into a WPARAM with all bits set, which the
    // receiver must convert back to a signed value.
    if (what == "lvclick" && value >= -1 && value <= 0xFFFF) {
        return PostMessageW(hwnd, dialogs::kListClick, static_cast<WPARAM>(value), static_cast<LPARAM>(flags)) != FALSE;
    }
    if (what == "lvcheck" && value >= 0 && value <= 0xFFFF) return PostMessageW(hwnd, dialogs::kListCheck, static_cast<WPARAM>(value), 0) != FALSE;
    if (what == "tab" && value >= 0 && value <= 0xFFFF) return PostMessageW(hwnd, dialogs::kTabChoose, static_cast<WPARAM>(value), 0) != FALSE;
    if (what == "select" && value >= 0 && value <= 0xFFFF) return PostMessageW(hwnd, dialogs::kComboChoose, static_cast<WPARAM>(value), 0) != FALSE;
    // One UTF-16 unit per input, so a character beyond 0xFFFF takes two of them. Zero is refused.
    if (what == "char" && value > 0 && value <= 0xFFFF) return PostMessageW(hwnd, WM_CHAR, static_cast<WPARAM>(value), 0) != FALSE;
    // Enter, Escape, and for a list view Space, the arrows up and down and a letter with Ctrl.
    const bool letterWithControl = value >= 'A' && value <= 'Z' && (flags & dialogs::kHeldControl) != 0;
    // The codes of the letter keys equal the capital letters 'A' to 'Z'. A letter without Ctrl is
    // refused here and has to come as "char".
    if (what == "key" && (value == VK_RETURN || value == VK_ESCAPE || value == 0x20 || value == 0x26 || value == 0x28 || letterWithControl)) {
        return PostMessageW(hwnd, WM_KEYDOWN, static_cast<WPARAM>(value), 0) != FALSE;
    }
    // Reached by an unknown action and by a known one whose value is out of range.
    return false;
}

// Filled in before the server's thread starts and constant from then on, so sessions read it
// without a lock.
struct Settings {
    std::string token;
    std::string host;    // "127.0.0.1:<port>"
    std::string origin;  // "http://127.0.0.1:<port>"
};

// The common headers are set first, so refusals carry them too. Host, origin and token are checked
// before the path is looked at, so even an unknown path answers "forbidden" without the token.
http::response<http::string_body> Answer(const Settings& settings, const http::request<http::string_body>& request)
{
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(false);
    response.set(http::field::cache_control, "no-store");
    response.set(http::field::pragma, "no-cache");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    // Works on the response above and returns a copy of it, complete with length.
    const auto refuse = [&](http::status status, const char* why) {
        response.result(status);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = why;
        response.prepare_payload();
        return response;
    };
    const std::string_view target = request.target();
    const std::size_t query = target.find('?');
    // Without a query, find gives npos and the whole target is the path.
    const std::string_view path = target.substr(0, query);
    std::string_view tokenGiven;
    if (const auto header = request.find("X-Token"); header != request.end()) tokenGiven = header->value();
    // A browser opening the address cannot add a header, so the start page alone takes its token
    // from the query, where it replaces any X-Token. State and input requests must send the
    // header.
    if (path == "/" && query != std::string_view::npos && target.substr(query + 1).rfind("token=", 0) == 0) {
        // Skips '?' and "token=", seven characters. For "/?token=ab" the mark is at 1 and the
        // token starts at 8. Everything to the end counts as token, so a further parameter would
        // make it wrong.
        tokenGiven = target.substr(query + 7);
    }
    // A page of another site may send requests here; neither its Origin nor a rebound host name passes.
    if (request[http::field::host] != settings.host) return refuse(http::status::forbidden, "forbidden");
    // A missing Origin passes, as browsers send none when an address is simply opened; the token
    // is still required.
    if (const auto origin = request.find(http::field::origin); origin != request.end() && origin->value() != settings.origin) {
        return refuse(http::status::forbidden, "forbidden");
    }
    if (!SameSecret(tokenGiven, settings.token)) return refuse(http::status::forbidden, "forbidden");
    if (request.method() == http::verb::get && path == "/") {
        response.result(http::status::ok);
        response.set(http::field::content_type, "text/html; charset=utf-8");
        // Everything is forbidden except what the page needs: its own inline script and style, and
        // requests back to this server for state and input.
        response.set("Content-Security-Policy",
                     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                     "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
        std::string page = kDesktopPageHtml;
        // The token is hexadecimal: it cannot break out of the attribute it stands in.
        page.replace(page.find("@TOKEN@"), 7, settings.token);
        response.body() = std::move(page);
    } else if (request.method() == http::verb::get && path == "/state") {
        response.result(http::status::ok);
        response.set(http::field::content_type, "application/json");
        response.body() = StateJson();
    } else if (request.method() == http::verb::post && path == "/input") {
        if (!PostInput(request.body())) return refuse(http::status::bad_request, "no such control or input");
        response.result(http::status::ok);
        response.set(http::field::content_type, "application/json");
        response.body() = "{}";
    } else {
        return refuse(http::status::not_found, "not found");
    }
    // Sets Content-Length from the body, so it has to come after the body is complete.
    response.prepare_payload();
    return response;
}

// One connection: one request, one answer, then closed (the page's requests are small and few).
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<const Settings> settings)
        : m_stream(std::move(socket)), m_settings(std::move(settings))
    {
    }
    void Run()
    {
        // Set once and not renewed, so reading the request and writing the answer share these 20
        // seconds.
        m_stream.expires_after(std::chrono::seconds(20));
        // Must be set before reading starts. A longer body ends the read with an error, and the
        // connection closes without an answer.
        m_parser.body_limit(64 * 1024);
        http::async_read(m_stream, m_buffer, m_parser,
                         [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRead(error); });
    }

private:
    void OnRead(beast::error_code error)
    {
        if (error) return;  // the peer went, timed out or sent what is not HTTP: nothing to answer
        // Kept in a member because async_write only refers to the response and needs it until its
        // handler runs.
        m_response = Answer(*m_settings, m_parser.get());
        http::async_write(m_stream, m_response, [self = shared_from_this()](beast::error_code, std::size_t) {
            beast::error_code ignored;
            // Tells the peer that the answer is complete; the socket itself closes with the
            // session.
            self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    http::request_parser<http::string_body> m_parser;
    http::response<http::string_body> m_response;
    std::shared_ptr<const Settings> m_settings;
};

class Server {
public:
    Server() : m_acceptor(m_io) {}
    ~Server() { Stop(); }

    // May throw while opening, binding or listening. The thread does not exist yet at that point,
    // so the destructor's Stop returns at once.
    std::string Start()
    {
        // Port 0 lets the system choose a free port, which is why the number is read back after
        // binding.
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        m_acceptor.open(endpoint.protocol());
        m_acceptor.bind(endpoint);
        m_acceptor.listen();
        const auto port = m_acceptor.local_endpoint().port();
        auto settings = std::make_shared<Settings>();
        settings->token = RandomToken();
        settings->host = "127.0.0.1:" + std::to_string(port);
        settings->origin = "http://" + settings->host;
        m_settings = settings;
        // The first accept has to be pending before run is called, as run returns at once when
        // there is no work.
        Accept();
        m_thread = std::thread([this] { m_io.run(); });
        return settings->origin + "/?token=" + settings->token;
    }
    void Stop()
    {
        if (!m_thread.joinable()) return;
        // Closing is handed to the server's thread because the acceptor is in use there and must
        // not be touched from two threads at once.
        asio::post(m_io, [this] {
            beast::error_code ignored;
            m_acceptor.close(ignored);
            // Makes run return even while sessions are still open; without it the join would wait
            // for them.
            m_io.stop();
        });
        m_thread.join();
    }

private:
    void Accept()
    {
        m_acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            // The acceptor was closed by Stop, so no further accept is started. After any other
            // error the server goes on accepting.
            if (error == asio::error::operation_aborted) return;
            if (!error) std::make_shared<Session>(std::move(socket), m_settings)->Run();
            Accept();
        });
    }

    // Declared first, so it is built before the acceptor that uses it and destroyed after it.
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::shared_ptr<const Settings> m_settings;
    std::thread m_thread;
};

// Guards the three variables below. g_server is set only after a successful start, and g_url
// belongs to it.
std::mutex g_lock;
bool g_allowed = false;
std::unique_ptr<Server> g_server;
std::string g_url;

void OpenInBrowser(const std::string& url)
{
    // Without a graphical session there is no browser to open; the address printed to stderr is
    // then the way in.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return;
    // Twice forked, so the opener belongs to init and this process has no child to wait for.
    const pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) {
            execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
            // Reached only if xdg-open could not be run. _exit, unlike exit, skips the exit
            // handlers and static destructors this copy inherited from the program.
            _exit(127);
        }
        _exit(0);
    }
    // Returns quickly, since the first child ends right after its own fork. A failed fork gives -1
    // and there is nothing to wait for.
    if (child > 0) waitpid(child, nullptr, 0);
}

}  // namespace

// Returns the page's address, the same one while a server is running, or an empty text when none
// can be started.
std::string StartDesktopPage()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_server) return g_url;
    auto server = std::make_unique<Server>();
    try {
        g_url = server->Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "The dialogs' page cannot be served: %s\n", e.what());
        return {};
    }
    // Taken over only now, so after a failed start g_server stays empty and the next call tries
    // again.
    g_server = std::move(server);
    std::fprintf(stderr, "Open the dialogs of this program at %s\n", g_url.c_str());
    std::fflush(stderr);
    OpenInBrowser(g_url);
    return g_url;
}

// Affects later calls of StartDesktopPageIfAllowed only; a page already running goes on.
void AllowDesktopPage(bool allow)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_allowed = allow;
}

bool DesktopPageAllowed()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_allowed;
}

void StartDesktopPageIfAllowed()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The lock must be released before StartDesktopPage, which takes it again and would
        // otherwise block forever. If another thread starts the page in between, that function
        // sees g_server and returns its address.
        if (!g_allowed || g_server) return;
    }
    StartDesktopPage();
}

void StopDesktopPage()
{
    std::unique_ptr<Server> server;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        server = std::move(g_server);
        // The address dies with its server: a later start chooses a new token and asks the system
        // for a port again.
        g_url.clear();
    }
    server.reset();  // joins the page's thread outside the lock
}

bool DesktopPageRunning()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_server != nullptr;
}

}  // namespace platform::ui
