/*
 * Presents the queues of a CUPS server as printer records, turns their capabilities into driver
 * profiles and sends print data to them as jobs. The list, default queue, capability and job state
 * requests take a connection from Connect, which holds off for a moment after a failure, and go
 * out through Ask, which notes whether the server answered. Answers are kept for a few seconds
 * under locks that are released while a request runs, and are tied to the server they came from. A
 * CupsJob makes its server job at the first Write or Finish, streams the data through a
 * BoundedWriter, and is cancelled when destroyed without having ended.
 */
#include "platform/linux/CupsQueues.h"

#include <cups/cups.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/Text.h"
#include "platform/linux/BoundedWriter.h"
#include "platform/linux/CupsProfile.h"

namespace platform::spooler {

namespace {
// Atomic because the sink may be replaced on one thread while another is tracing.
std::atomic<void (*)(const char*)> g_traceSink{nullptr};
}

// A null sink turns tracing off. A call that has already loaded the old sink may still use it
// after this returns, so the old function must remain callable.
void SetTraceSink(void (*sink)(const char* line)) { g_traceSink.store(sink); }

}  // namespace platform::spooler

namespace platform::spooler::detail {

// Formats one line and hands it to the sink. Text beyond 1023 characters is cut, and the sink gets
// a pointer into this call's stack, so it must copy what it wants to keep.
void SpoolerTrace(const char* format, ...)
{
    // Loaded once, so that the pointer tested for null is the one called, even if SetTraceSink
    // runs in between.
    auto sink = g_traceSink.load();
    if (sink == nullptr) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    sink(line);
}

namespace {

using Clock = std::chrono::steady_clock;

// A connection attempt to a server that is away waits at most this long.
constexpr int kConnectMs = 3000;
// How long a server that did not answer is left alone before it is asked again.
constexpr auto kRetryPause = std::chrono::seconds(2);
// Capabilities are asked again after this long even when the queue reports no change.
constexpr auto kProfileLife = std::chrono::seconds(5);
// The most queues taken from one answer.
constexpr size_t kMaxQueues = 4096;

// unique_ptr calls its deleter for non-null pointers, so an empty Http closes nothing.
struct HttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

// Meant for answers. A request is not held in an Ipp, because cupsDoRequest frees the request it
// is given, and a second owner would free it twice.
struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// Its equality decides whether the remembered reachability and the kept answers still apply. A
// change of host or port makes them those of another server.
struct ServerTarget {
    std::string host;  // a host name or address, or a socket path
    int port = 631;
    bool operator==(const ServerTarget&) const = default;
};

// The server a caller means now: CUPS_SERVER when set (read each time, so a test or a script may
// point a running process elsewhere), else libcups's own choice.
ServerTarget CurrentTarget()
{
    ServerTarget t;
    const char* env = std::getenv("CUPS_SERVER");
    // An empty variable counts as unset.
    std::string text = env != nullptr && *env != '\0' ? env : cupsServer();
    t.port = ippPort();
    // A leading slash means a socket path, which is taken whole: a colon in it is not a port
    // separator.
    if (!text.empty() && text[0] == '/') {
        t.host = text;
        return t;
    }
    const size_t close = text.rfind(']');
    const size_t colon = text.rfind(':');
    // A port is split off here when the text has a single colon and it stands after any bracket.
    // "printhost:8631" gives "printhost" and 8631. A bare IPv6 address such as "::1" has several
    // colons and stays whole, with the default port.
    if (colon != std::string::npos && (close == std::string::npos || colon > close) &&
        text.find(':') == colon) {
        const std::string port = text.substr(colon + 1);
        // At most five digits are converted, so atoi cannot overflow. With anything else behind
        // the colon the text is left as it was and the default port stays.
        if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
            t.port = std::atoi(port.c_str());
            text.resize(colon);
        }
    } else if (close != std::string::npos && colon != std::string::npos && colon > close) {
        // The bracketed IPv6 form: in "[::1]:8631" the last colon follows the bracket, so the port
        // is 8631 and "[::1]" remains.
        t.port = std::atoi(text.c_str() + colon + 1);
        text.resize(colon);
    }
    // The brackets belong to the written form and not to the address, so "[::1]" becomes "::1"
    // before it is used to connect.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    t.host = text;
    return t;
}

// What was last learnt about one server. Connect reads it to skip attempts during the pause, and
// NoteReachable writes it; both hold the lock for all fields but do no network work under it.
struct ServerState {
    std::mutex lock;
    ServerTarget target;
    bool known = false;      // whether reachable has been learnt for this target
    bool reachable = false;
    Clock::time_point retryAt{};
};

ServerState& Server()
{
    // Allocated once and not freed, so a thread still running while the process destroys its
    // statics can go on using the lock.
    static ServerState& state = *new ServerState;
    return state;
}

// The name used in traces and as the first part of a profile's cache key. A socket path has no
// port to show.
std::string Describe(const ServerTarget& t)
{
    return t.host.empty() || t.host[0] == '/' ? t.host : t.host + ":" + std::to_string(t.port);
}

// Set at the first answer from any server and not cleared later, so it tells whether a server has
// been seen at all, not whether one is there now.
std::atomic<bool> g_serverSeen{false};

// Records whether the server answered; a change is one trace line.
void NoteReachable(const ServerTarget& target, bool reachable, const char* why)
{
    if (reachable) g_serverSeen.store(true);
    ServerState& s = Server();
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // Another server than last time: what was known is dropped, so its first result counts as
        // a change and is traced.
        if (!(s.target == target)) {
            s.target = target;
            s.known = false;
        }
        // Compared before the fields are overwritten. Ten failures in a row thus give one trace
        // line, while a failure after an answer gives a new one.
        changed = !s.known || s.reachable != reachable;
        s.known = true;
        s.reachable = reachable;
        // Every further failure moves the pause on from now, so a server that stays away is tried
        // about once per kRetryPause.
        if (!reachable) s.retryAt = Clock::now() + kRetryPause;
    }
    // Tracing happens after the lock is released, so a sink that is slow or calls back into the
    // spooler does not block on it.
    if (!changed) return;
    if (reachable) {
        SpoolerTrace("Print system server %s answers: its queues are shown as printers", Describe(target).c_str());
    } else {
        SpoolerTrace("Print system server %s does not answer (%s): only the registry's printers are shown",
                     Describe(target).c_str(), why);
    }
}

// A connection to the server, or null when it is away (or was a moment ago).
Http Connect()
{
    const ServerTarget target = CurrentTarget();
    {
        ServerState& s = Server();
        std::lock_guard<std::mutex> guard(s.lock);
        // Within the pause the caller gets null at once, without a new attempt or trace. Otherwise
        // each enumeration could wait the full kConnectMs. The pause holds for the same server
        // only; pointing CUPS_SERVER elsewhere is tried immediately.
        if (s.target == target && s.known && !s.reachable && Clock::now() < s.retryAt) return nullptr;
    }
    if (target.host.empty()) {
        NoteReachable(target, false, "no server is configured");
        return nullptr;
    }
    // AF_UNSPEC lets the host resolve to IPv4 or IPv6, and the 1 asks for a blocking connection.
    // Success is not recorded here, since an open connection is not yet an answer; Ask does that.
    http_t* http = httpConnect2(target.host.c_str(), target.port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                kConnectMs, nullptr);
    if (http == nullptr) {
        NoteReachable(target, false, "no connection");
        return nullptr;
    }
    // With no callback to extend it, a read or write that gets nowhere for 30 seconds fails
    // instead of hanging the caller.
    httpSetTimeout(http, 30.0, nullptr, nullptr);
    return Http(http);
}

// Sends the request; the answer when the server took it, else null with the server's text traced.
Ipp Ask(http_t* http, ipp_t* request, const char* what)
{
    // The request is consumed here whether or not it succeeds, so callers must not touch it
    // afterwards.
    ipp_t* answer = cupsDoRequest(http, request, "/");
    // libcups keeps the last error per thread. Callers read it again after a null result to tell
    // "not found" from a failure, so nothing in between may send another request on this thread.
    const ipp_status_t status = cupsLastError();
    // The successful status codes are the lowest ones, up to this constant. An answer may exist
    // and still carry a refusal, which is why it is deleted below.
    if (answer == nullptr || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
        // These two count as the server being away and start the retry pause. Other errors come
        // from a server that is there, so they are traced as failures of the request. "Not found"
        // is left silent because it can be an ordinary reply, such as having no default queue.
        if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL) {
            NoteReachable(CurrentTarget(), false, cupsLastErrorString());
        } else if (status != IPP_STATUS_ERROR_NOT_FOUND) {
            SpoolerTrace("Print system: %s failed: %s", what, cupsLastErrorString());
        }
        ippDelete(answer);
        return nullptr;
    }
    NoteReachable(CurrentTarget(), true, "");
    return Ipp(answer);
}

// A missing attribute or a value without text gives an empty string, so callers can pass the
// result of ippFindAttribute unchecked. The text is cut to kMaxIppText bytes.
std::string Text(ipp_attribute_t* attr, int index = 0)
{
    if (attr == nullptr) return {};
    const char* value = ippGetString(attr, index, nullptr);
    if (value == nullptr) return {};
    std::string text(value, ::strnlen(value, kMaxIppText));
    return text;
}

// Empty values are left out, so positions in the result need not match those in the attribute.
std::vector<std::string> Texts(ipp_attribute_t* attr)
{
    std::vector<std::string> out;
    if (attr == nullptr) return out;
    const int count = std::min(ippGetCount(attr), static_cast<int>(kMaxIppEntries));
    for (int i = 0; i < count; ++i) {
        std::string value = Text(attr, i);
        if (!value.empty()) out.push_back(std::move(value));
    }
    return out;
}

// A queue name that can be a printer name: printable, without the characters printer names cannot
// hold, at most 220 characters.
bool UsableName(const std::string& name, std::u16string& out)
{
    // The limit is counted in UTF-8 bytes, so a name with multi-byte characters reaches it sooner
    // than one in ASCII.
    if (name.empty() || name.size() > 220) return false;
    std::u16string wide;
    // Malformed UTF-8 is refused instead of repaired. A repaired name would no longer lead back to
    // the queue when CupsQueueOfPort converts it to UTF-8.
    if (!platform::Utf8ToUtf16Strict(name, wide)) return false;
    for (char16_t c : wide) {
        if (c < 0x20 || c == 0x7F || c == u'\\' || c == u',' || c == u'!') return false;
    }
    // Written on success only; a refused name leaves the caller's string as it was.
    out = std::move(wide);
    return true;
}

// One queue as read from the server: the record for callers, the queue's name in the server's
// UTF-8, and a text that differs when something shown about the queue has changed.
struct QueueInfo {
    PrinterRecord record;
    std::string queue;
    std::string stamp;  // state, acceptance and change times
};

// The bits combine: a stopped queue that also refuses jobs is both PAUSED and NOT_AVAILABLE, and
// an idle one that accepts them is 0.
DWORD StatusOf(int state, bool accepting)
{
    DWORD status = 0;
    if (state == IPP_PSTATE_STOPPED) status |= PRINTER_STATUS_PAUSED;
    if (state == IPP_PSTATE_PROCESSING) status |= PRINTER_STATUS_PRINTING;
    if (!accepting) status |= PRINTER_STATUS_NOT_AVAILABLE;
    return status;
}

// The attributes asked for in a listing. One that ReadQueues compares by name must also stand
// here, or the server need not send it.
const char* const kQueueAttributes[] = {
    "printer-name",          "printer-info",          "printer-location",           "printer-make-and-model",
    "printer-state",         "printer-is-accepting-jobs", "printer-state-change-time", "printer-config-change-time",
    "printer-uuid",          "printer-type",
};

// Reads the list from the server and makes a record of each usable queue. `answered` separates an
// empty list from no answer, which look the same in the result; callers keep or report the list
// only when it is true.
std::vector<QueueInfo> ReadQueues(bool& answered)
{
    answered = false;
    std::vector<QueueInfo> out;
    Http http = Connect();
    if (!http) return out;
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kQueueAttributes)), nullptr, kQueueAttributes);
    Ipp answer = Ask(http.get(), request, "listing the queues");
    if (!answer) {
        // Must follow Ask directly, as it relies on the thread's last error. "Not found" means the
        // server is there and has no queues, so it counts as a valid empty list and as reachable.
        answered = cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;  // a server without queues
        if (answered) NoteReachable(CurrentTarget(), true, "");
        return out;
    }
    answered = true;
    // The answer is one flat run of attributes in which the queues are separated by entries of
    // another group. The loop skips to the next printer group, and the inner loop then reads up to
    // its end, which makes one queue.
    for (ipp_attribute_t* attr = ippFirstAttribute(answer.get()); attr != nullptr;) {
        while (attr != nullptr && ippGetGroupTag(attr) != IPP_TAG_PRINTER) attr = ippNextAttribute(answer.get());
        if (attr == nullptr) break;
        std::string name, info, location, model, uuid;
        int state = IPP_PSTATE_IDLE;
        bool accepting = true;
        int stateTime = 0, configTime = 0;
        for (; attr != nullptr && ippGetGroupTag(attr) == IPP_TAG_PRINTER; attr = ippNextAttribute(answer.get())) {
            const char* n = ippGetName(attr);
            // Separator entries have no name, and strcmp must not see a null pointer.
            if (n == nullptr) continue;
            if (!std::strcmp(n, "printer-name")) name = Text(attr);
            else if (!std::strcmp(n, "printer-info")) info = Text(attr);
            else if (!std::strcmp(n, "printer-location")) location = Text(attr);
            else if (!std::strcmp(n, "printer-make-and-model")) model = Text(attr);
            else if (!std::strcmp(n, "printer-uuid")) uuid = Text(attr);
            else if (!std::strcmp(n, "printer-state")) state = ippGetInteger(attr, 0);
            else if (!std::strcmp(n, "printer-is-accepting-jobs")) accepting = ippGetBoolean(attr, 0) != 0;
            else if (!std::strcmp(n, "printer-state-change-time")) stateTime = ippGetInteger(attr, 0);
            else if (!std::strcmp(n, "printer-config-change-time")) configTime = ippGetInteger(attr, 0);
        }
        if (name.empty()) continue;
        // Checked before a queue is added, so the list holds at most kMaxQueues and the trace
        // appears only if another named queue follows.
        if (out.size() >= kMaxQueues) {
            SpoolerTrace("Print system: more than %zu queues; the rest are not shown", kMaxQueues);
            break;
        }
        QueueInfo q;
        if (!UsableName(name, q.record.name)) {
            SpoolerTrace("Print system queue \"%.64s\" is not shown: its name cannot be a printer name", name.c_str());
            continue;
        }
        q.queue = name;
        // The port name carries the queue name; CupsQueueOfPort takes it off again when a profile
        // or a job is wanted.
        q.record.portName = kCupsPortPrefix + q.record.name;
        std::u16string driver;
        // The model text comes from the server and need not be a valid name, so a fixed name
        // stands in when it is empty or refused.
        q.record.driverName = model.empty() || !UsableName(model, driver) ? u"Print system queue" : driver;
        q.record.comment = platform::Utf8ToUtf16(info);
        q.record.location = platform::Utf8ToUtf16(location);
        // The UUID is preferred because the name can be given to another queue later; the name
        // serves when the server sends no UUID.
        q.record.objectId = u"cups:" + platform::Utf8ToUtf16(uuid.empty() ? name : uuid);
        q.record.printProcessor = u"winprint";
        q.record.datatype = u"RAW";
        q.record.attributes = PRINTER_ATTRIBUTE_LOCAL;
        q.record.priority = 1;
        q.record.defaultPriority = 1;
        q.record.status = StatusOf(state, accepting);
        // Any shown text, state or time that changes alters the stamp. For example, a queue "Lab"
        // in state 3 that accepts jobs, with times 100 and 90, begins "Lab", newline, "3a100/90".
        // The separators keep neighbouring values from running together.
        q.stamp = name + '\n' + std::to_string(state) + (accepting ? "a" : "n") + std::to_string(stateTime) + "/" +
                  std::to_string(configTime) + '\n' + info + '\n' + location + '\n' + model + '\n';
        out.push_back(std::move(q));
    }
    return out;
}

// The queue list and the default queue, kept a moment: the printer list asks for them at every
// enumeration and lookup, which would otherwise be a round trip to the server each. The change
// watcher reads the list afresh and its answer replaces the kept one, so a change it reports is what
// the callers it wakes read.
constexpr auto kListLife = std::chrono::seconds(1);

// The list and the default queue are asked for separately, so each has its own expiry. Both belong
// to `target`, and the lock covers all fields.
struct KeptAnswers {
    std::mutex lock;
    ServerTarget target;
    std::vector<QueueInfo> queues;
    Clock::time_point queuesUntil{};
    std::optional<std::u16string> defaultName;
    Clock::time_point defaultUntil{};
};

// Hands out the one shared object, which is not freed, for the same reason as in Server. The
// caller must take its lock before reading or changing it.
KeptAnswers& Kept()
{
    static KeptAnswers& kept = *new KeptAnswers;
    return kept;
}

// The kept answers of `target`; those of another server are dropped. Caller holds the lock.
KeptAnswers& KeptFor(const ServerTarget& target)
{
    KeptAnswers& k = Kept();
    if (!(k.target == target)) {
        k.target = target;
        // Expiry times at the clock's epoch lie in the past, so the old values stay in memory but
        // are no longer given out.
        k.queuesUntil = k.defaultUntil = Clock::time_point{};
    }
    return k;
}

// Asks the server even when a kept list is still good, and replaces the kept one. Without an
// answer the kept list is left alone and the caller gets an empty one. The lock is taken only
// after the round trip, so other callers are not held up by it.
std::vector<QueueInfo> FreshQueues(bool& answered)
{
    const ServerTarget target = CurrentTarget();
    std::vector<QueueInfo> queues = ReadQueues(answered);
    if (answered) {
        std::lock_guard<std::mutex> guard(Kept().lock);
        KeptAnswers& k = KeptFor(target);
        k.queues = queues;
        k.queuesUntil = Clock::now() + kListLife;
    }
    return queues;
}

// Gives the kept list while it is fresh, else reads a new one. An unanswered read is not kept;
// repeated calls stay cheap then because Connect returns at once during its pause.
std::vector<QueueInfo> Queues()
{
    {
        std::lock_guard<std::mutex> guard(Kept().lock);
        KeptAnswers& k = KeptFor(CurrentTarget());
        if (Clock::now() < k.queuesUntil) return k.queues;
    }
    bool answered = false;
    return FreshQueues(answered);
}

// -- capabilities ----------------------------------------------------------------------------------

const char* const kCapabilityAttributes[] = {
    "media-col-database",        "media-supported",           "media-default",
    "media-source-supported",    "media-col-default",         "media-type-supported",
    "printer-resolution-supported", "printer-resolution-default", "sides-supported",
    "sides-default",             "print-color-mode-supported", "print-color-mode-default",
    "copies-supported",          "finishings-supported",      "number-up-supported",
    "document-format-supported", "printer-make-and-model",    "media-bottom-margin-supported",
    "media-left-margin-supported", "media-right-margin-supported", "media-top-margin-supported",
    "printer-config-change-time",
};

// The first value of an integer member, or 0 when it is missing or of another type. A custom size
// given as a range therefore reads as 0, which CapabilitiesOf uses to skip it.
int Integer(ipp_t* collection, const char* name)
{
    ipp_attribute_t* a = ippFindAttribute(collection, name, IPP_TAG_INTEGER);
    return a != nullptr ? ippGetInteger(a, 0) : 0;
}

// The smallest margin offered (the printer's best), or 0.
int SmallestMargin(ipp_t* answer, const char* name)
{
    ipp_attribute_t* a = ippFindAttribute(answer, name, IPP_TAG_INTEGER);
    if (a == nullptr) return 0;
    // -1 marks "none yet", so that 0, the margin of a borderless printer, can win. Offered 423, 0
    // and 300, the result is 0; negative values are passed over.
    int best = -1;
    for (int i = 0; i < std::min(ippGetCount(a), 64); ++i) {
        const int v = ippGetInteger(a, i);
        if (v >= 0 && (best < 0 || v < best)) best = v;
    }
    return best < 0 ? 0 : best;
}

// A resolution of the answer in dots per inch, whatever unit it came in.
Resolution ResolutionOf(ipp_attribute_t* attr, int index)
{
    ipp_res_t units;
    int y = 0;
    int x = ippGetResolution(attr, index, &y, &units);
    if (units == IPP_RES_PER_CM) {
        // One inch is 2.54 cm, and adding 0.5 rounds to the nearest whole: 118 dots per cm is
        // 299.72 and becomes 300.
        x = static_cast<int>(x * 2.54 + 0.5);
        y = static_cast<int>(y * 2.54 + 0.5);
    }
    return Resolution{x, y};
}

// Copies the attributes into plain values, with no libcups pointers left in them, so the answer
// can be freed afterwards. Attributes the server did not send leave the defaults of
// IppCapabilities.
IppCapabilities CapabilitiesOf(ipp_t* answer)
{
    IppCapabilities caps;
    if (ipp_attribute_t* db = ippFindAttribute(answer, "media-col-database", IPP_TAG_BEGIN_COLLECTION)) {
        // Up to 1024 entries are read, four times the usual bound, because one size can be listed
        // several times with different margins. ProfileFromIpp folds such duplicates.
        const int count = std::min(ippGetCount(db), static_cast<int>(kMaxIppEntries) * 4);
        for (int i = 0; i < count; ++i) {
            ipp_t* col = ippGetCollection(db, i);
            if (col == nullptr) continue;
            IppMedia m;
            if (ipp_attribute_t* size = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION)) {
                ipp_t* s = ippGetCollection(size, 0);
                m.width = Integer(s, "x-dimension");
                m.length = Integer(s, "y-dimension");
            }
            // Entries without a fixed width and length would otherwise reach the profile as size
            // 0, which there means "take the size from the name".
            if (m.width <= 0 || m.length <= 0) continue;  // a range of custom sizes
            m.left = Integer(col, "media-left-margin");
            m.right = Integer(col, "media-right-margin");
            m.top = Integer(col, "media-top-margin");
            m.bottom = Integer(col, "media-bottom-margin");
            m.name = Text(ippFindAttribute(col, "media-size-name", IPP_TAG_ZERO));
            if (m.name.empty()) m.name = Text(ippFindAttribute(col, "media-key", IPP_TAG_ZERO));
            // Plain names such as "na_letter_8.5x11in" contain a dot too; looking them up by size
            // does no harm, as 21590 by 27940 leads back to that name. The borderless variant gets
            // the same name and so can be folded into it. If the lookup finds nothing, the name
            // stays.
            if (m.name.empty() || m.name.find('.') != std::string::npos) {
                // "media-key" of a borderless variant ("na_letter_8.5x11in.Borderless"): by its size.
                if (const pwg_media_t* known = pwgMediaForSize(m.width, m.length)) m.name = known->pwg;
            }
            if (!m.name.empty()) caps.media.push_back(std::move(m));
        }
    }
    // Also reached when a database was sent but none of its entries could be used.
    if (caps.media.empty()) {
        // In this form the margins are not tied to a size, so the smallest of each side is applied
        // to all papers.
        const int left = SmallestMargin(answer, "media-left-margin-supported");
        const int right = SmallestMargin(answer, "media-right-margin-supported");
        const int top = SmallestMargin(answer, "media-top-margin-supported");
        const int bottom = SmallestMargin(answer, "media-bottom-margin-supported");
        // Width and length stay 0 here, since a bare name is all the server gave.
        for (std::string& name : Texts(ippFindAttribute(answer, "media-supported", IPP_TAG_ZERO))) {
            IppMedia m;
            m.name = std::move(name);
            m.left = left;
            m.right = right;
            m.top = top;
            m.bottom = bottom;
            caps.media.push_back(std::move(m));
        }
    }
    caps.defaultMedia = Text(ippFindAttribute(answer, "media-default", IPP_TAG_ZERO));
    caps.sources = Texts(ippFindAttribute(answer, "media-source-supported", IPP_TAG_ZERO));
    // The default source has no attribute of its own in the request; it is a member of the default
    // media collection.
    if (ipp_attribute_t* d = ippFindAttribute(answer, "media-col-default", IPP_TAG_BEGIN_COLLECTION)) {
        caps.defaultSource = Text(ippFindAttribute(ippGetCollection(d, 0), "media-source", IPP_TAG_ZERO));
    }
    caps.mediaTypes = Texts(ippFindAttribute(answer, "media-type-supported", IPP_TAG_ZERO));
    if (ipp_attribute_t* r = ippFindAttribute(answer, "printer-resolution-supported", IPP_TAG_RESOLUTION)) {
        for (int i = 0; i < std::min(ippGetCount(r), static_cast<int>(kMaxIppEntries)); ++i) {
            caps.resolutions.push_back(ResolutionOf(r, i));
        }
    }
    if (ipp_attribute_t* r = ippFindAttribute(answer, "printer-resolution-default", IPP_TAG_RESOLUTION)) {
        caps.defaultResolution = ResolutionOf(r, 0);
    }
    caps.sides = Texts(ippFindAttribute(answer, "sides-supported", IPP_TAG_ZERO));
    caps.defaultSides = Text(ippFindAttribute(answer, "sides-default", IPP_TAG_ZERO));
    caps.colorModes = Texts(ippFindAttribute(answer, "print-color-mode-supported", IPP_TAG_ZERO));
    caps.defaultColorMode = Text(ippFindAttribute(answer, "print-color-mode-default", IPP_TAG_ZERO));
    if (ipp_attribute_t* c = ippFindAttribute(answer, "copies-supported", IPP_TAG_ZERO)) {
        int upper = 1;
        // The lower bound is the return value and is not needed; the upper one is written through
        // the pointer. A range of 1 to 9999 gives 9999. With any other value type the limit stays
        // 1.
        if (ippGetValueTag(c) == IPP_TAG_RANGE) ippGetRange(c, 0, &upper);
        else if (ippGetValueTag(c) == IPP_TAG_INTEGER) upper = ippGetInteger(c, 0);
        caps.maxCopies = upper;
    }
    if (ipp_attribute_t* f = ippFindAttribute(answer, "finishings-supported", IPP_TAG_ENUM)) {
        for (int i = 0; i < std::min(ippGetCount(f), static_cast<int>(kMaxIppEntries)); ++i) {
            caps.finishings.push_back(ippGetInteger(f, i));
        }
    }
    if (ipp_attribute_t* n = ippFindAttribute(answer, "number-up-supported", IPP_TAG_ZERO)) {
        for (int i = 0; i < std::min(ippGetCount(n), static_cast<int>(kMaxIppEntries)); ++i) {
            if (ippGetValueTag(n) == IPP_TAG_RANGE) {
                // A range does not say which layouts lie in it, so the listed common ones inside
                // it are taken: 1 to 4 gives 1, 2 and 4, and 1 to 16 gives all six.
                int upper = 0;
                const int lower = ippGetRange(n, i, &upper);
                for (int v : {1, 2, 4, 6, 9, 16}) {
                    if (v >= lower && v <= upper) caps.numberUp.push_back(v);
                }
            } else {
                caps.numberUp.push_back(ippGetInteger(n, i));
            }
        }
    }
    caps.documentFormats = Texts(ippFindAttribute(answer, "document-format-supported", IPP_TAG_ZERO));
    caps.makeAndModel = Text(ippFindAttribute(answer, "printer-make-and-model", IPP_TAG_ZERO));
    return caps;
}

// An ipp: URI of the server with the resource path (a socket's server is "localhost" to it).
std::string ServerUri(const ServerTarget& target, const std::string& resource)
{
    char uri[HTTP_MAX_URI];
    const char* host = target.host.empty() || target.host[0] == '/' ? "localhost" : target.host.c_str();
    // The coding flag escapes characters a URI cannot hold, so a space becomes "%20". The resource
    // goes through "%s" so that a percent sign in a queue name is not read as a format.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, host, target.port, "%s", resource.c_str());
    return uri;
}

// A finished profile and the time until which it may be given out without asking the server.
struct CachedProfile {
    DriverProfile profile;
    std::string stamp;
    Clock::time_point until{};
};

// Guards ProfileCache. It is held for the lookup and for the store, but not for the request
// between them.
std::mutex& ProfileLock()
{
    static std::mutex& lock = *new std::mutex;
    return lock;
}

// Keyed by server and queue, so queues of the same name on two servers do not share a profile.
// Callers hold ProfileLock while they use the map or an iterator into it.
std::map<std::string, CachedProfile>& ProfileCache()
{
    static auto& cache = *new std::map<std::string, CachedProfile>;
    return cache;
}

// -- jobs ------------------------------------------------------------------------------------------

// The document format a job's data type stands for. Printer-ready data goes as the server's raw
// type, so the server hands the bytes to the printer unchanged instead of guessing a type and
// filtering them.
const char* FormatOf(const std::u16string& datatype)
{
    // The comparison ignores case, as data type names do. A type not named here, RAW among them,
    // falls through to the raw format.
    if (platform::CompareNoCase(datatype, u"TEXT") == 0) return CUPS_FORMAT_TEXT;
    if (platform::CompareNoCase(datatype, u"XPS_PASS") == 0) return "application/oxps";
    return CUPS_FORMAT_RAW;
}

// Translates a server status into the error a spooler caller expects. No case yields
// ERROR_SUCCESS, and even a successful status falls to ERROR_GEN_FAILURE, so a caller that has
// already found a failure cannot report success by mistake.
DWORD ErrorOf(ipp_status_t status)
{
    switch (status) {
    case IPP_STATUS_ERROR_NOT_FOUND: return ERROR_INVALID_PRINTER_NAME;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED: return ERROR_ACCESS_DENIED;
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS: return ERROR_NOT_READY;
    case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED:
    case IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES: return ERROR_NOT_SUPPORTED;
    case IPP_STATUS_ERROR_TOO_MANY_JOBS:
    case IPP_STATUS_ERROR_BUSY: return ERROR_PRINTQ_FULL;
    case IPP_STATUS_ERROR_JOB_CANCELED: return ERROR_PRINT_CANCELLED;
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE: return RPC_S_SERVER_UNAVAILABLE;
    case IPP_STATUS_ERROR_TIMEOUT: return ERROR_TIMEOUT;
    default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace

// The reverse of the port name made in ReadQueues. The prefix matches in any case, but the queue
// part keeps its spelling. A port that is just the prefix names no queue and gives nothing.
std::optional<std::string> CupsQueueOfPort(std::u16string_view port)
{
    const std::u16string_view prefix = kCupsPortPrefix;
    if (port.size() <= prefix.size() || platform::CompareNoCase(port.substr(0, prefix.size()), prefix) != 0) {
        return std::nullopt;
    }
    return platform::Utf16ToUtf8(port.substr(prefix.size()));
}

// Empty both when the server has no queues and when it is away; CupsChangeStamp is the call that
// tells them apart.
std::vector<PrinterRecord> CupsPrinters()
{
    std::vector<PrinterRecord> out;
    for (QueueInfo& q : Queues()) out.push_back(std::move(q.record));
    return out;
}

// Searches the list, kept or fresh, without regard to case. Names with a backslash are refused
// first, as UsableName lets no such queue name into the list, and this saves a request.
std::optional<PrinterRecord> CupsPrinter(std::u16string_view name)
{
    if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return std::nullopt;
    for (QueueInfo& q : Queues()) {
        if (platform::CompareNoCase(q.record.name, name) == 0) return std::move(q.record);
    }
    return std::nullopt;
}

std::optional<std::u16string> CupsDefaultPrinter()
{
    const ServerTarget target = CurrentTarget();
    {
        std::lock_guard<std::mutex> guard(Kept().lock);
        KeptAnswers& k = KeptFor(target);
        if (Clock::now() < k.defaultUntil) return k.defaultName;
    }
    Http http = Connect();
    // A failed attempt is not kept, so the next call may ask again, subject to Connect's pause.
    if (!http) return std::nullopt;
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
    const char* wanted = "printer-name";
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, &wanted);
    Ipp answer = Ask(http.get(), request, "asking for the default queue");
    // A server that has no default answers "not found", which is kept like a name.
    if (!answer && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
    std::optional<std::u16string> name;
    std::u16string usable;
    // A default whose name cannot be a printer name is treated as no default, in line with
    // ReadQueues, which does not show that queue.
    if (answer && UsableName(Text(ippFindAttribute(answer.get(), "printer-name", IPP_TAG_NAME)), usable)) {
        name = std::move(usable);
    }
    // The lock was released during the request, so KeptFor runs again: another caller may have
    // switched the kept answers to a different server meanwhile.
    std::lock_guard<std::mutex> guard(Kept().lock);
    KeptAnswers& k = KeptFor(target);
    k.defaultName = name;
    k.defaultUntil = Clock::now() + kListLife;
    return name;
}

bool CupsServerSeen() { return g_serverSeen.load(); }

// A text that changes when the queues do. It is empty when the server did not answer and "up" with
// a newline when it has no queues, so going away and coming back also show as changes. Reading
// through FreshQueues renews the kept list before anyone is woken.
std::string CupsChangeStamp()
{
    bool answered = false;
    std::string stamp;
    for (const QueueInfo& q : FreshQueues(answered)) stamp += q.stamp;
    return answered ? "up\n" + stamp : std::string();
}

// Gives the profile of the printer's queue, from the cache or from the server. `profile` is
// written on success only.
DWORD CupsDriverProfile(const PrinterRecord& printer, DriverProfile& profile)
{
    auto queue = CupsQueueOfPort(printer.portName);
    if (!queue) return ERROR_UNKNOWN_PRINTER_DRIVER;
    const ServerTarget target = CurrentTarget();
    const std::string key = Describe(target) + '\n' + *queue;
    {
        std::lock_guard<std::mutex> guard(ProfileLock());
        auto it = ProfileCache().find(key);
        // The name is compared as well, because a queue whose model changed has a new driver name
        // and its old profile no longer fits, even if it has not expired.
        if (it != ProfileCache().end() && Clock::now() < it->second.until && it->second.profile.name == printer.driverName) {
            profile = it->second.profile;
            return ERROR_SUCCESS;
        }
    }
    // No lock is held from here to the store. Two callers may ask for the same queue at once; the
    // later one overwrites the entry.
    Http http = Connect();
    if (!http) return RPC_S_SERVER_UNAVAILABLE;
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    const std::string uri = ServerUri(target, "/printers/" + *queue);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kCapabilityAttributes)), nullptr, kCapabilityAttributes);
    Ipp answer = Ask(http.get(), request, "reading a queue's capabilities");
    if (!answer) {
        return cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ? ERROR_INVALID_PRINTER_NAME : ErrorOf(cupsLastError());
    }
    DriverProfile made = ProfileFromIpp(CapabilitiesOf(answer.get()), printer.driverName);
    {
        std::lock_guard<std::mutex> guard(ProfileLock());
        // Stores a copy, since `made` is still to be moved to the caller.
        ProfileCache()[key] = CachedProfile{made, {}, Clock::now() + kProfileLife};
    }
    profile = std::move(made);
    return ERROR_SUCCESS;
}

// -- CupsJob ---------------------------------------------------------------------------------------

// Job data waiting for the server at most; WritePrinter waits only when this much is still unsent.
constexpr size_t kJobBuffer = 4 << 20;
// The most bytes of one write to the server's connection.
constexpr size_t kJobPiece = 1 << 20;

// What a job holds between calls. Members are destroyed in reverse order of declaration, so
// `writer` must stay below `http`: its callbacks use the raw connection pointer.
struct CupsJob::State {
    std::string queue;
    std::u16string datatype;
    Http http;
    // Streams the document to the server while the caller goes on; it uses the connection alone until
    // drained or stopped, and goes before the connection.
    std::unique_ptr<BoundedWriter> writer;
    cups_dest_t* dest = nullptr;
    cups_dinfo_t* info = nullptr;
    // 0 until the server has given the job a number. Cancel and Status send nothing for a job
    // without one.
    int id = 0;
    // While true, `writer` exists and the document's request is under way on the connection.
    bool documentOpen = false;
    bool ended = false;  // finished or cancelled

    ~State()
    {
        if (info != nullptr) cupsFreeDestInfo(info);
        if (dest != nullptr) cupsFreeDests(1, dest);
    }
};

// Does not contact the server; the job is made by the first Write or Finish, when the user and the
// document name are known.
CupsJob::CupsJob(std::string queue, std::u16string datatype) : m_state(std::make_unique<State>())
{
    m_state->queue = std::move(queue);
    m_state->datatype = std::move(datatype);
}

// Covers a caller that gives up or fails before Finish, so that no half-sent job stays on the
// server.
CupsJob::~CupsJob()
{
    if (!m_state->ended) Cancel();
}

int CupsJob::Id() const { return m_state->id; }

// Looks up the queue, creates the job, opens its document and starts the writer, in that order, as
// each step needs the result of the one before. Success leaves `documentOpen` set and the
// connection in the writer's hands.
DWORD CupsJob::Create(const std::u16string& user, const std::u16string& document)
{
    State& s = *m_state;
    s.http = Connect();
    if (!s.http) return RPC_S_SERVER_UNAVAILABLE;
    s.dest = cupsGetNamedDest(s.http.get(), s.queue.c_str(), nullptr);
    if (s.dest == nullptr) {
        SpoolerTrace("Print system: queue %.64s is not known: %s", s.queue.c_str(), cupsLastErrorString());
        return ERROR_INVALID_PRINTER_NAME;
    }
    s.info = cupsCopyDestInfo(s.http.get(), s.dest);
    if (s.info == nullptr) {
        SpoolerTrace("Print system: queue %.64s gives no information: %s", s.queue.c_str(), cupsLastErrorString());
        return ErrorOf(cupsLastError());
    }
    // The owner the server records is the requesting user of this thread's requests.
    const std::string owner = platform::Utf16ToUtf8(user);
    if (!owner.empty()) cupsSetUser(owner.c_str());
    // Cut to 255, the length IPP allows for a name.
    const std::string title = platform::Utf16ToUtf8(document).substr(0, 255);
    const ipp_status_t created = cupsCreateDestJob(s.http.get(), s.dest, s.info, &s.id,
                                                   title.empty() ? "Document" : title.c_str(), 0, nullptr);
    // Done before the result is examined, so that no return path leaves this thread's later
    // requests running under the job owner's name.
    if (!owner.empty()) cupsSetUser(nullptr);
    // A server that ignored or replaced an attribute has still taken the job, so that status
    // passes. Without a job number there is nothing to send a document to, whatever the status
    // says.
    if (created > IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED || s.id <= 0) {
        SpoolerTrace("Print system: queue %.64s refused a job: %s", s.queue.c_str(), cupsLastErrorString());
        s.id = 0;
        return ErrorOf(created);
    }
    // The final 1 says that this is the job's last document. HTTP_STATUS_CONTINUE means the server
    // is ready for the data.
    const http_status_t started = cupsStartDestDocument(s.http.get(), s.dest, s.info, s.id,
                                                        title.empty() ? "Document" : title.c_str(),
                                                        FormatOf(s.datatype), 0, nullptr, 1);
    if (started != HTTP_STATUS_CONTINUE) {
        SpoolerTrace("Print system: queue %.64s refused job %d's document: %s", s.queue.c_str(), s.id,
                     cupsLastErrorString());
        // Read before Cancel, whose own requests would replace the thread's last error.
        const DWORD error = ErrorOf(cupsLastError());
        Cancel();
        return error;
    }
    // Captured by value, so the callbacks do not reach into State. The pointer stays good because
    // the writer is destroyed before the connection.
    http_t* http = s.http.get();
    const int id = s.id;
    const std::string queue = s.queue;
    s.writer = std::make_unique<BoundedWriter>(
        [http, id, queue](const BYTE* data, size_t size) -> DWORD {
            if (cupsWriteRequestData(http, reinterpret_cast<const char*>(data), size) == HTTP_STATUS_CONTINUE) {
                return ERROR_SUCCESS;
            }
            SpoolerTrace("Print system: job %d on %.64s: writing failed: %s", id, queue.c_str(), cupsLastErrorString());
            return ERROR_PRINT_CANCELLED;
        },
        // A write blocked on a server that reads no more returns once the connection is shut.
        [http] { httpShutdown(http); }, kJobBuffer, kJobPiece);
    // Set last, once the writer exists, because Write, Finish and RoomAtOnce take it as leave to
    // use the writer.
    s.documentOpen = true;
    return ERROR_SUCCESS;
}

// The user and document name matter for the call that creates the job; later calls ignore them.
// Success means the data was taken into the buffer, not that the server has it, so a send that
// fails afterwards is reported by a later Write or by Finish.
DWORD CupsJob::Write(const BYTE* data, size_t size, const std::u16string& user, const std::u16string& document)
{
    State& s = *m_state;
    if (s.ended) return ERROR_PRINT_CANCELLED;
    if (!s.documentOpen) {
        if (const DWORD rc = Create(user, document); rc != ERROR_SUCCESS) return rc;
    }
    // A failure of an earlier write shows here: the job is then cancelled, never finished in part.
    if (s.writer->Write(data, size) != ERROR_SUCCESS) {
        Cancel();
        return ERROR_PRINT_CANCELLED;
    }
    return ERROR_SUCCESS;
}

// The bytes Write can take without waiting. It is 0 before the document is open as well, since the
// first Write must then create the job at the server.
size_t CupsJob::RoomAtOnce() const
{
    const State& s = *m_state;
    if (s.ended || !s.documentOpen || !s.writer) return 0;
    return s.writer->Room();
}

// Sends what is left, closes the document and checks what became of the job. A job without any
// data is created here and sent with an empty document.
DWORD CupsJob::Finish(const std::u16string& user, const std::u16string& document)
{
    State& s = *m_state;
    if (s.ended) return ERROR_PRINT_CANCELLED;
    if (!s.documentOpen) {
        if (const DWORD rc = Create(user, document); rc != ERROR_SUCCESS) return rc;
    }
    // The writer has the connection to itself until it is drained, so closing the document earlier
    // would mix two users of it and cut off unsent data.
    if (s.writer->Drain() != ERROR_SUCCESS) {
        Cancel();
        return ERROR_PRINT_CANCELLED;
    }
    const ipp_status_t finished = cupsFinishDestDocument(s.http.get(), s.dest, s.info);
    s.documentOpen = false;
    if (finished > IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED) {
        // A job the server took only in part is not printed in part: it is cancelled, and the
        // caller learns that it failed.
        SpoolerTrace("Print system: job %d on %.64s was not taken: %s", s.id, s.queue.c_str(), cupsLastErrorString());
        const DWORD error = ErrorOf(finished);
        Cancel();
        return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
    }
    // Set before the status is asked for, so that neither a later Cancel nor the destructor
    // touches a job the server has taken in full.
    s.ended = true;
    // A job the server cancelled while its document came in still takes the document; it did not
    // print, and the caller must hear so.
    if ((Status() & JOB_STATUS_DELETED) != 0) {
        SpoolerTrace("Print system: job %d on %.64s was cancelled on the server", s.id, s.queue.c_str());
        return ERROR_PRINT_CANCELLED;
    }
    return ERROR_SUCCESS;
}

// Stops the writer and cancels the job at the server if it got that far. Calling it again, or
// after a successful Finish, does nothing.
void CupsJob::Cancel()
{
    State& s = *m_state;
    if (s.ended) return;
    // Set first, so the job counts as over even when the server cannot be reached below; further
    // writes are then refused.
    s.ended = true;
    s.documentOpen = false;
    // Must come before the rest: it shuts the connection, which frees a write blocked on it.
    if (s.writer) s.writer->Stop();
    if (s.id <= 0) return;
    // The document's request may be half sent on the job's connection: cancel on a fresh one.
    Http http = Connect();
    if (!http || s.dest == nullptr) return;
    // "Not possible" is the reply for a job that has already ended, which is what was wanted, so
    // it is not traced.
    if (cupsCancelDestJob(http.get(), s.dest, s.id) > IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED &&
        cupsLastError() != IPP_STATUS_ERROR_NOT_POSSIBLE) {
        SpoolerTrace("Print system: job %d on %.64s could not be cancelled: %s", s.id, s.queue.c_str(),
                     cupsLastErrorString());
    }
}

// Asks the server for the job's state on a connection of its own, since the job's connection may
// be busy with the document. 0 also stands for a job not yet created and for a state that could
// not be read.
DWORD CupsJob::Status()
{
    State& s = *m_state;
    if (s.id <= 0) return 0;
    Http http = Connect();
    if (!http) return 0;
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = ServerUri(CurrentTarget(), "/jobs/" + std::to_string(s.id));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    const char* wanted = "job-state";
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, &wanted);
    Ipp answer = Ask(http.get(), request, "reading a job's state");
    if (!answer) return 0;
    ipp_attribute_t* state = ippFindAttribute(answer.get(), "job-state", IPP_TAG_ENUM);
    switch (state != nullptr ? ippGetInteger(state, 0) : 0) {
    case IPP_JSTATE_PENDING: return JOB_STATUS_SPOOLING;
    case IPP_JSTATE_HELD:
    case IPP_JSTATE_STOPPED: return JOB_STATUS_PAUSED;
    case IPP_JSTATE_PROCESSING: return JOB_STATUS_PRINTING;
    case IPP_JSTATE_CANCELED: return JOB_STATUS_DELETED;
    // The DELETED bit is included so that Finish, which tests that bit alone, reports an aborted
    // job as failed too.
    case IPP_JSTATE_ABORTED: return JOB_STATUS_ERROR | JOB_STATUS_DELETED;
    case IPP_JSTATE_COMPLETED: return JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE;
    default: return 0;
    }
}

}  // namespace platform::spooler::detail
