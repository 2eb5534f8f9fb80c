/*
 * Turns registry keys into printer, connection and driver records and writes settings back. Raw
 * value bytes come from an open RegKey, one query per value, or from a ValuesRead that holds a
 * whole key read at once; the same conversion templates serve both. Local printers and driver
 * lookups go through two process-wide caches, which note a change number and a state generation
 * before reading and ask the registry's change log before answering from memory. The writers go
 * straight to the registry and leave the caches alone, relying on that log to make the next lookup
 * read again. FindPrinter splits a full name and sends it to the local printers, with the print
 * system's queues behind them, or to the user's connections.
 */
#include "platform/linux/SpoolerStore.h"

#include <algorithm>

#include "platform/linux/CupsQueues.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/System.h"
#include "platform/Text.h"
#include "platform/linux/RegistryState.h"
#include "platform/linux/SharedRead.h"
#include "platform/linux/DriverProfile.h"

namespace platform::spooler::detail {
namespace {

// A string_view need not end in a NUL, while the registry calls take C strings. Callers keep this
// copy in a local variable so that its c_str() lives through the call.
std::u16string Terminated(std::u16string_view text) { return std::u16string(text); }

// UTF-16LE bytes of a REG_SZ or REG_MULTI_SZ value, read byte by byte; an odd last byte is dropped.
std::u16string FromBytes(const std::vector<BYTE>& data)
{
    std::u16string text;
    text.reserve(data.size() / 2);
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        // The low byte comes first whatever the machine's own order is: the bytes 0xAC 0x20 give
        // 0x20AC.
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return text;
}

// An ordering for std::sort. Two names that differ in case alone count as equal, so their order
// among themselves is not fixed.
bool LessNoCase(const std::u16string& a, const std::u16string& b) { return CompareNoCase(a, b) < 0; }

// A key's values as one read gave them, answering as RegKey's getters do.
class ValuesRead {
public:
    explicit ValuesRead(std::vector<platform::registry::StoredValue> values) : m_values(std::move(values)) {}
    // The first value whose name matches without regard to case wins. When none does, type and
    // data keep what the caller had in them.
    bool Raw(std::u16string_view name, DWORD& type, std::vector<BYTE>& data) const
    {
        for (const auto& v : m_values) {
            if (CompareNoCase(v.name, name) == 0) {
                type = v.type;
                data = v.data;
                return true;
            }
        }
        return false;
    }
    // The four getters are defined further down, after the conversion templates they share with
    // RegKey.
    std::optional<std::u16string> String(std::u16string_view name) const;
    std::optional<DWORD> Dword(std::u16string_view name) const;
    std::optional<std::vector<BYTE>> Binary(std::u16string_view name) const;
    std::vector<std::u16string> MultiString(std::u16string_view name) const;

private:
    std::vector<platform::registry::StoredValue> m_values;
};

// Works on an open RegKey and on a ValuesRead alike, since both offer the same getters. A value
// that is missing or of the wrong type gives the field's default instead of an error. The name,
// the server and the connection flag do not come from values, so the callers fill them in.
template <typename Key>
PrinterRecord ReadPrinterValues(const Key& key)
{
    PrinterRecord r;
    r.objectId = key.String(u"Object Id").value_or(u"");
    r.shareName = key.String(u"Share Name").value_or(u"");
    r.portName = key.String(u"Port").value_or(u"");
    r.driverName = key.String(u"Printer Driver").value_or(u"");
    r.comment = key.String(u"Description").value_or(u"");
    r.location = key.String(u"Location").value_or(u"");
    r.sepFile = key.String(u"Separator File").value_or(u"");
    r.printProcessor = key.String(u"Print Processor").value_or(u"");
    r.datatype = key.String(u"Datatype").value_or(u"");
    r.parameters = key.String(u"Parameters").value_or(u"");
    r.attributes = key.Dword(u"Attributes").value_or(0);
    // Falls back to 1, not 0 like the other numbers: in the Windows print API 1 is the lowest
    // priority and 0 means none.
    r.priority = key.Dword(u"Priority").value_or(1);
    r.defaultPriority = key.Dword(u"Default Priority").value_or(0);
    r.startTime = key.Dword(u"StartTime").value_or(0);
    r.untilTime = key.Dword(u"UntilTime").value_or(0);
    r.status = key.Dword(u"Status").value_or(0);
    r.defaultDevMode = key.Binary(u"Default DevMode").value_or(std::vector<BYTE>());
    return r;
}

// The name is the key's own, and the local and network bits are forced to fit the place the record
// was found in, whatever the stored attributes say.
PrinterRecord LocalPrinterFrom(const ValuesRead& values, const std::u16string& keyName)
{
    PrinterRecord r = ReadPrinterValues(values);
    r.name = keyName;
    r.attributes |= PRINTER_ATTRIBUTE_LOCAL;
    r.attributes &= ~PRINTER_ATTRIBUTE_NETWORK;
    return r;
}

// Gives nothing for a key whose name does not parse as a connection or that can no longer be
// opened; ReadAll then leaves it out of the list.
std::optional<PrinterRecord> ReadConnectionKey(const RegKey& connections, const std::u16string& keyName)
{
    PrinterRecord r;
    if (!ParseConnectionKeyName(keyName, r.server, r.name)) return std::nullopt;
    RegKey key;
    if (key.Open(connections.Get(), keyName) != ERROR_SUCCESS) return std::nullopt;
    // The next statement replaces the whole record, so the names parsed from the key are moved
    // aside first and put back after it.
    std::u16string server = std::move(r.server), name = std::move(r.name);
    r = ReadPrinterValues(key);
    r.connection = true;
    r.server = std::move(server);
    r.name = std::move(name);
    r.objectId.clear();
    r.defaultDevMode.clear();  // a connection's own settings are the server's, not kept here
    r.attributes |= PRINTER_ATTRIBUTE_NETWORK;
    r.attributes &= ~PRINTER_ATTRIBUTE_LOCAL;
    return r;
}

// The key's own spelling of a sub-key matched without regard to case: one lookup, however many
// sub-keys there are.
std::optional<std::u16string> SubKeySpelling(const RegKey& parent, std::u16string_view name)
{
    // In the registry API an empty name opens the parent itself and a backslash leads further
    // down, so neither can name a direct sub-key.
    if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return std::nullopt;
    RegKey sub;
    std::u16string spelled;
    if (sub.Open(parent.Get(), name) != ERROR_SUCCESS ||
        platform::registry::KeyName(sub.Get(), spelled) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return spelled;
}

}  // namespace

// The stored form of a REG_SZ: low byte first, with the closing NUL counted in the size. "A4"
// gives the six bytes 41 00 34 00 00 00.
std::vector<BYTE> StringBytes(std::u16string_view value)
{
    std::vector<BYTE> data;
    data.reserve((value.size() + 1) * 2);
    for (char16_t c : value) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

// Each cast keeps the low eight bits of what is left after the shift, so 0x12345678 is stored as
// 78 56 34 12. DwordOf puts them together again.
std::vector<BYTE> DwordBytes(DWORD value)
{
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

// Each string gets its own NUL and StringBytes adds one more: "a" and "b" become a, NUL, b, NUL,
// NUL. An empty string inside the list would read back as its end, so the strings after it would
// be lost to MultiStringOf.
std::vector<BYTE> MultiStringBytes(const std::vector<std::u16string>& values)
{
    std::u16string text;
    for (auto& v : values) {
        text += v;
        text.push_back(u'\0');
    }
    // Without this an empty list would be stored as a single NUL; with it the value has the usual
    // two.
    if (values.empty()) text.push_back(u'\0');
    return StringBytes(text);  // adds the list's closing NUL
}

// Making a BatchKey already asks the batch to create the key, even if no value is set afterwards.
// The object refers to the caller's batch, which must outlive it and every key made from it by
// Sub.
BatchKey::BatchKey(platform::registry::Batch& batch, HKEY root, std::u16string path)
    : m_batch(batch), m_root(root), m_path(std::move(path))
{
    m_batch.CreateKey(m_root, m_path);
}

// Builds the longer path from the same root, and the constructor then asks the batch for that key
// too.
BatchKey BatchKey::Sub(std::u16string_view name) const { return BatchKey(m_batch, m_root, m_path + u"\\" + std::u16string(name)); }

// The typed setters use the same byte encoders as RegKey's setters, so a value has the same bytes
// whether it goes through a batch or an open key.
void BatchKey::String(std::u16string_view name, std::u16string_view value) const { Raw(name, REG_SZ, StringBytes(value)); }

void BatchKey::Dword(std::u16string_view name, DWORD value) const { Raw(name, REG_DWORD, DwordBytes(value)); }

void BatchKey::MultiString(std::u16string_view name, const std::vector<std::u16string>& values) const
{
    Raw(name, REG_MULTI_SZ, MultiStringBytes(values));
}

void BatchKey::Raw(std::u16string_view name, DWORD type, std::vector<BYTE> data) const
{
    m_batch.SetValue(m_root, m_path, name, type, std::move(data));
}

// A RegKey is the one owner of its handle; null means that nothing is open.
RegKey::~RegKey()
{
    if (m_key != nullptr) RegCloseKey(m_key);
}

// The source is left null, so that its destructor does not close the handle that has moved here.
RegKey::RegKey(RegKey&& other) noexcept : m_key(other.m_key) { other.m_key = nullptr; }

RegKey& RegKey::operator=(RegKey&& other) noexcept
{
    // Without this test, moving a key onto itself would close its handle and leave the object
    // empty.
    if (this != &other) {
        if (m_key != nullptr) RegCloseKey(m_key);
        m_key = other.m_key;
        other.m_key = nullptr;
    }
    return *this;
}

// The handle held before is closed first, so one object can be opened again and again, as
// OpenDriverKey does. For the same reason root must not be this object's own handle: it would be
// closed before it is used.
LSTATUS RegKey::Open(HKEY root, std::u16string_view path, REGSAM access)
{
    if (m_key != nullptr) RegCloseKey(m_key);
    m_key = nullptr;
    std::u16string p = Terminated(path);
    return RegOpenKeyExW(root, p.c_str(), 0, access, &m_key);
}

// Opens the key if it exists and makes it otherwise; the caller is not told which of the two
// happened. As in Open, the old handle is closed first.
LSTATUS RegKey::Create(HKEY root, std::u16string_view path, REGSAM access)
{
    if (m_key != nullptr) RegCloseKey(m_key);
    m_key = nullptr;
    std::u16string p = Terminated(path);
    return RegCreateKeyExW(root, p.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &m_key, nullptr);
}

// Asks for the size, makes room, then asks for the bytes. The getters build on this, so on a
// RegKey that was never opened they answer as if the value were missing. When the result is false,
// type and data may already have been overwritten.
bool RegKey::Raw(std::u16string_view name, DWORD& type, std::vector<BYTE>& data) const
{
    if (m_key == nullptr) return false;
    std::u16string n = Terminated(name);
    // A value may change size between the two calls when another process writes it: ask again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Starts from zero in each round, as the calls below write the size back into it.
        DWORD size = 0;
        LSTATUS rc = RegQueryValueExW(m_key, n.c_str(), nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) return false;
        data.assign(size, 0);
        rc = RegQueryValueExW(m_key, n.c_str(), nullptr, &type, data.empty() ? nullptr : data.data(), &size);
        // The value grew after its size was asked, so the next round begins with the new size.
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) return false;
        // The second call reports what it really wrote, which is less than the room made if the
        // value shrank in between.
        data.resize(size);
        return true;
    }
    // A value that outgrew its buffer in all eight rounds is reported like a missing one.
    return false;
}

namespace {

// The conversions of RegKey's getters, for any source of raw values.
template <typename Source>
std::optional<std::u16string> StringOf(const Source& source, std::u16string_view name)
{
    DWORD type = 0;
    std::vector<BYTE> data;
    // A value of another type counts as missing, so callers fall back to their default. A
    // REG_EXPAND_SZ is given as stored, with its %NAME% parts not replaced.
    if (!source.Raw(name, type, data) || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    std::u16string text = FromBytes(data);
    // Cuts at the first NUL, which drops the stored terminator; text stored without one is taken
    // whole.
    auto nul = text.find(u'\0');
    if (nul != std::u16string::npos) text.resize(nul);
    return text;
}

template <typename Source>
std::optional<DWORD> DwordOf(const Source& source, std::u16string_view name)
{
    DWORD type = 0;
    std::vector<BYTE> data;
    // The length test also keeps the four indexes below within the data.
    if (!source.Raw(name, type, data) || type != REG_DWORD || data.size() != 4) return std::nullopt;
    // The top byte is widened before its shift, because from 0x80 up it would not fit a signed
    // int. The bytes 01 02 00 80 give 0x80000201.
    return static_cast<DWORD>(data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24));
}

template <typename Source>
std::optional<std::vector<BYTE>> BinaryOf(const Source& source, std::u16string_view name)
{
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!source.Raw(name, type, data) || type != REG_BINARY) return std::nullopt;
    return data;
}

template <typename Source>
std::vector<std::u16string> MultiStringOf(const Source& source, std::u16string_view name)
{
    DWORD type = 0;
    std::vector<BYTE> data;
    std::vector<std::u16string> out;
    // A plain REG_SZ is read as a list of one string. A missing value and an empty list both give
    // an empty result, so callers cannot tell them apart.
    if (!source.Raw(name, type, data) || (type != REG_MULTI_SZ && type != REG_SZ)) return out;
    std::u16string text = FromBytes(data);
    size_t start = 0;
    // For a, NUL, b, NUL, NUL the first pass takes 0 to 1, the second 2 to 3, and the third finds
    // a NUL right at 4 and stops.
    while (start < text.size()) {
        size_t end = text.find(u'\0', start);
        // The last string may lack its NUL; it is still taken, and start then lies past the end,
        // which stops the loop.
        if (end == std::u16string::npos) end = text.size();
        if (end == start) break;  // the empty string ends the list
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<std::u16string> ValuesRead::String(std::u16string_view name) const { return StringOf(*this, name); }
std::optional<DWORD> ValuesRead::Dword(std::u16string_view name) const { return DwordOf(*this, name); }
std::optional<std::vector<BYTE>> ValuesRead::Binary(std::u16string_view name) const { return BinaryOf(*this, name); }
std::vector<std::u16string> ValuesRead::MultiString(std::u16string_view name) const { return MultiStringOf(*this, name); }

}  // namespace

std::optional<std::u16string> RegKey::String(std::u16string_view name) const { return StringOf(*this, name); }

std::optional<DWORD> RegKey::Dword(std::u16string_view name) const { return DwordOf(*this, name); }

// Eight bytes stored as REG_BINARY are accepted as well as a true REG_QWORD; any other length
// counts as missing.
std::optional<ULONGLONG> RegKey::Qword(std::u16string_view name) const
{
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!Raw(name, type, data) || (type != REG_QWORD && type != REG_BINARY) || data.size() != 8) return std::nullopt;
    ULONGLONG v = 0;
    // Goes from the last byte to the first, so data[0] ends up lowest: 01 followed by 02 and six
    // zeros gives 0x0201.
    for (int i = 7; i >= 0; --i) v = (v << 8) | data[static_cast<size_t>(i)];
    return v;
}

std::optional<std::vector<BYTE>> RegKey::Binary(std::u16string_view name) const { return BinaryOf(*this, name); }

std::vector<std::u16string> RegKey::MultiString(std::u16string_view name) const { return MultiStringOf(*this, name); }

// Unlike the getters, the setters and DeleteValue do not test for a null key. Call them after Open
// or Create has succeeded with write access, and check the status they return.
LSTATUS RegKey::SetString(std::u16string_view name, std::u16string_view value)
{
    std::vector<BYTE> data = StringBytes(value);
    std::u16string n = Terminated(name);
    return RegSetValueExW(m_key, n.c_str(), 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
}

LSTATUS RegKey::SetDword(std::u16string_view name, DWORD value)
{
    std::vector<BYTE> data = DwordBytes(value);
    std::u16string n = Terminated(name);
    return RegSetValueExW(m_key, n.c_str(), 0, REG_DWORD, data.data(), 4);
}

// The registry takes a 32-bit size, so size must fit a DWORD.
LSTATUS RegKey::SetBinary(std::u16string_view name, const void* data, size_t size)
{
    std::u16string n = Terminated(name);
    return RegSetValueExW(m_key, n.c_str(), 0, REG_BINARY, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
}

LSTATUS RegKey::SetMultiString(std::u16string_view name, const std::vector<std::u16string>& values)
{
    std::vector<BYTE> data = MultiStringBytes(values);
    std::u16string n = Terminated(name);
    return RegSetValueExW(m_key, n.c_str(), 0, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
}

LSTATUS RegKey::DeleteValue(std::u16string_view name)
{
    std::u16string n = Terminated(name);
    return RegDeleteValueW(m_key, n.c_str());
}

namespace {

// The names `enumAt` gives for index 0, 1, ... in a buffer of `room` characters, up to the first
// failure: ERROR_NO_MORE_ITEMS, or the key went away meanwhile.
template <typename EnumAt>
std::vector<std::u16string> EnumNames(DWORD room, EnumAt&& enumAt)
{
    std::vector<std::u16string> names;
    std::vector<char16_t> name(room);
    for (DWORD index = 0;; ++index) {
        // Goes in as the room in the buffer and comes back as the length of the name, so it has to
        // be set anew for each index.
        DWORD cch = room;
        if (enumAt(index, name.data(), &cch) != ERROR_SUCCESS) return names;
        // The length that comes back leaves out the closing NUL, so it is the length of the
        // string.
        names.emplace_back(name.data(), cch);
    }
}

}  // namespace

std::vector<std::u16string> RegKey::SubKeys() const
{
    if (m_key == nullptr) return {};
    // A registry key name has at most 255 characters; the buffer adds one for the NUL.
    return EnumNames(256, [&](DWORD index, LPWSTR name, LPDWORD cch) {
        return RegEnumKeyExW(m_key, index, name, cch, nullptr, nullptr, nullptr, nullptr);
    });
}

std::vector<std::u16string> RegKey::ValueNames() const
{
    if (m_key == nullptr) return {};
    // Value names may be far longer than key names, up to 16383 characters and the NUL.
    return EnumNames(16384, [&](DWORD index, LPWSTR name, LPDWORD cch) {
        return RegEnumValueW(m_key, index, name, cch, nullptr, nullptr, nullptr, nullptr);
    });
}

// A connection to "Laser" on "srv" gives \\srv\Laser, the form FindPrinter takes apart again; a
// local printer has its bare name.
std::u16string PrinterRecord::FullName() const
{
    if (!connection) return name;
    return u"\\\\" + server + u"\\" + name;
}

std::u16string PrinterRecord::ServerName() const { return connection ? u"\\\\" + server : std::u16string(); }

namespace {

// Every sub-key of the key read as a printer, in name order.
template <typename Read>
std::vector<PrinterRecord> ReadAll(HKEY root, std::u16string_view path, Read&& read)
{
    std::vector<PrinterRecord> out;
    RegKey parent;
    if (parent.Open(root, path) != ERROR_SUCCESS) return out;
    auto names = parent.SubKeys();
    // Sorts the key names, not the printers' names. For connections the key name begins with the
    // server, so the list runs by server first.
    std::sort(names.begin(), names.end(), LessNoCase);
    for (auto& name : names) {
        // A printer deleted between the listing and the read is simply not there.
        if (auto r = read(parent, name)) out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace

namespace {

// Whether what was read under HKLM `path` at change number `seq` in the state directory of
// `generation` still stands; `seq` then moves past the changes elsewhere that came since.
bool StillFresh(std::u16string_view path, std::int64_t& seq, unsigned generation)
{
    // Starts as true so that the kept answer is used only after the log has clearly said that
    // nothing changed.
    bool changed = true;
    std::int64_t last = 0;
    // Cheap tests come first: 0 means the read was never to be kept, and change numbers taken
    // under another state directory cannot be compared with this one's.
    if (seq == 0 || generation != platform::StateGeneration() ||
        platform::registry::ChangedBelow(HKEY_LOCAL_MACHINE, path, seq, changed, last) != ERROR_SUCCESS || changed) {
        return false;
    }
    // If a list was kept at 40 and the log has reached 55 without touching the path, the next
    // check starts from 55 and has less to look through.
    seq = last;
    return true;
}

// Before a read to keep: the state directory's generation, and in `seq` the change number the read
// will at least see (0 when unknown: the read is then not kept).
unsigned ReadStarts(std::int64_t& seq)
{
    // Both numbers must be taken before the read begins. A change that lands during the read then
    // counts as newer than the kept answer, and the next check finds it; numbers taken afterwards
    // would hide it.
    const unsigned generation = platform::StateGeneration();
    if (platform::registry::KeepableChange(seq) != ERROR_SUCCESS) seq = 0;
    return generation;
}

// The local printers as one read gave them, kept while nothing below the printers' key changes (by
// any process: the registry's change log tells), so lookups cost a check of the log, not a read of
// every printer. What a lookup returns is always as fresh as a read of its own would be.
struct LocalPrinters {
    std::vector<PrinterRecord> inOrder;                 // by name, without regard to case
    // The indexes hold because a list is no longer altered once it is shared; a change in the
    // registry leads to a new LocalPrinters.
    std::map<std::u16string, std::size_t> byUpperName;  // index into inOrder
};

// Holds one finished list together with the change number and generation it was read at. The lock
// covers just the copying of these three fields in and out, while the log check and the registry
// read run without it. Callers get a shared pointer, so a list they hold survives its replacement.
class LocalPrinterCache {
public:
    // Lookups from many threads at once share their checks and reads.
    std::shared_ptr<const LocalPrinters> Get()
    {
        return m_shared.Get([this] { return GetOwn(); });
    }

private:
    std::shared_ptr<const LocalPrinters> GetOwn()
    {
        std::shared_ptr<const LocalPrinters> kept;
        std::int64_t seq = 0;
        unsigned generation = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            kept = m_kept;
            seq = m_seq;
            generation = m_generation;
        }
        if (kept && StillFresh(kPrintersPath, seq, generation)) {
            std::lock_guard<std::mutex> guard(m_lock);
            // Another thread may have put in a newer list meanwhile, with its own number; this
            // number belongs to the old list and must not be set on that one.
            if (m_kept == kept) m_seq = seq;
            return kept;
        }
        // Read without the lock: the registry may be another thread's for a while (a transaction).
        std::int64_t before = 0;
        generation = ReadStarts(before);
        auto fresh = std::make_shared<LocalPrinters>();
        RegKey printers;
        std::vector<platform::registry::StoredKey> keys;
        // If either step fails the caller gets an empty list, not an error.
        if (printers.Open(HKEY_LOCAL_MACHINE, kPrintersPath) == ERROR_SUCCESS &&
            platform::registry::ReadSubKeys(printers.Get(), keys) == ERROR_SUCCESS) {
            for (auto& key : keys) fresh->inOrder.push_back(LocalPrinterFrom(ValuesRead(std::move(key.values)), key.name));
            // Must come before the index is built, as the index stores positions.
            std::sort(fresh->inOrder.begin(), fresh->inOrder.end(),
                      [](const PrinterRecord& a, const PrinterRecord& b) { return LessNoCase(a.name, b.name); });
            for (std::size_t i = 0; i < fresh->inOrder.size(); ++i) {
                // Keyed in upper case, so lookups have to pass their name through ToUpper too.
                // Should two names be equal that way, the first in the list keeps the entry.
                fresh->byUpperName.emplace(ToUpper(fresh->inOrder[i].name), i);
            }
        } else {
            before = 0;  // nothing to keep: the next lookup reads again
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // The last thread to finish wins, even if its read began earlier. Its own number is stored
        // with its list, so an outdated list fails the next check.
        m_kept = fresh;
        m_seq = before;
        m_generation = generation;
        return fresh;
    }

    SharedRead<std::shared_ptr<const LocalPrinters>> m_shared;
    std::mutex m_lock;
    std::shared_ptr<const LocalPrinters> m_kept;
    std::int64_t m_seq = 0;  // the change number the read saw; 0: do not keep
    unsigned m_generation = 0;
};

// Never destroyed: lookups may run while the process ends.
LocalPrinterCache& ThePrinterCache()
{
    static LocalPrinterCache& cache = *new LocalPrinterCache;
    return cache;
}

}  // namespace

// Gives a copy, which the caller may change freely. The print system's queues are not among these.
std::vector<PrinterRecord> ReadRegistryPrinters() { return ThePrinterCache().Get()->inOrder; }

std::vector<PrinterRecord> ReadLocalPrinters()
{
    std::vector<PrinterRecord> printers = ReadRegistryPrinters();
    // The count is taken before queues are added, so each queue is compared with the registry's
    // printers and not with queues already added. The begin iterator is fetched anew on each pass
    // because push_back may move the elements.
    const size_t registered = printers.size();
    for (PrinterRecord& queue : CupsPrinters()) {
        // A registry printer of the same name wins over the print system's queue.
        const bool shadowed = std::any_of(printers.begin(), printers.begin() + static_cast<std::ptrdiff_t>(registered),
                                          [&](const PrinterRecord& r) { return platform::CompareNoCase(r.name, queue.name) == 0; });
        if (!shadowed) printers.push_back(std::move(queue));
    }
    return printers;
}

// Asks the registry first, the same precedence that ReadLocalPrinters gives on equal names.
std::optional<PrinterRecord> ReadLocalPrinter(std::u16string_view name)
{
    if (auto printer = ReadRegistryPrinter(name)) return printer;
    return CupsPrinter(name);
}

std::optional<PrinterRecord> ReadRegistryPrinter(std::u16string_view name)
{
    if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return std::nullopt;
    // Holding the pointer keeps the list, and the iterator into it, alive if another thread
    // replaces the cache's list meanwhile.
    const auto printers = ThePrinterCache().Get();
    auto it = printers->byUpperName.find(ToUpper(name));
    if (it == printers->byUpperName.end()) return std::nullopt;
    return printers->inOrder[it->second];
}

// Connections belong to the user and are read from the registry on each call; the printer cache
// covers the machine's printers alone.
std::vector<PrinterRecord> ReadConnections() { return ReadAll(HKEY_CURRENT_USER, kConnectionsPath, ReadConnectionKey); }

std::optional<PrinterRecord> ReadConnection(std::u16string_view server, std::u16string_view printer)
{
    RegKey connections;
    if (connections.Open(HKEY_CURRENT_USER, kConnectionsPath) != ERROR_SUCCESS) return std::nullopt;
    // The record takes its server and printer names from the key name, so the registry's spelling
    // is fetched first; otherwise the caller's use of case would end up in it.
    auto spelling = SubKeySpelling(connections, ConnectionKeyName(server, printer));
    if (!spelling) return std::nullopt;
    return ReadConnectionKey(connections, *spelling);
}

// Takes \\server\printer or a bare local name. For \\srv\Laser the rest is "srv\Laser" with its
// backslash at 3, which gives "srv" and "Laser". A missing server, a missing printer or a further
// backslash finds nothing.
std::optional<PrinterRecord> FindPrinter(std::u16string_view fullName)
{
    if (fullName.size() > 2 && fullName[0] == u'\\' && fullName[1] == u'\\') {
        auto rest = fullName.substr(2);
        auto slash = rest.find(u'\\');
        if (slash == std::u16string_view::npos || slash == 0 || slash + 1 >= rest.size()) return std::nullopt;
        auto server = rest.substr(0, slash);
        auto printer = rest.substr(slash + 1);
        if (printer.find(u'\\') != std::u16string_view::npos) return std::nullopt;
        // This computer named as the server means its own printers, so such a name finds the same
        // record as the bare one.
        if (IsLocalServer(server)) return ReadLocalPrinter(printer);
        return ReadConnection(server, printer);
    }
    return ReadLocalPrinter(fullName);
}

std::optional<PrinterRecord> FindPrinterByObjectId(std::u16string_view objectId)
{
    // Records without an id hold an empty one, so an empty search would match the first of them.
    if (objectId.empty()) return std::nullopt;
    for (auto& r : ReadLocalPrinters()) {
        // Compared exactly, with regard to case, unlike printer names. Connections are not
        // searched.
        if (r.objectId == objectId) return r;
    }
    return std::nullopt;
}

std::u16string LocalComputerName()
{
    char host[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so the last one stays zero and the name is
    // terminated even when it was cut short.
    if (gethostname(host, sizeof host - 1) != 0) return u"LOCALHOST";
    std::string name(host);
    // Keeps the first label of a dotted host name: "pc7.lan" becomes PC7.
    auto dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    return ToUpper(Utf8ToUtf16(name));
}

bool IsLocalServer(std::u16string_view serverName)
{
    return CompareNoCase(serverName, LocalComputerName()) == 0 || CompareNoCase(serverName, u"localhost") == 0;
}

// Backslashes separate keys in a registry path, so commas stand in for them: \\srv\Laser becomes
// ",,srv,Laser". ParseConnectionKeyName is the way back, and it refuses a printer name with a
// comma in it.
std::u16string ConnectionKeyName(std::u16string_view server, std::u16string_view printer)
{
    return u",," + std::u16string(server) + u"," + std::u16string(printer);
}

bool ParseConnectionKeyName(std::u16string_view keyName, std::u16string& server, std::u16string& printer)
{
    // The shortest name that can pass has five characters, as in ",,s,p".
    if (keyName.size() < 5 || keyName.substr(0, 2) != u",,") return false;
    auto rest = keyName.substr(2);
    auto comma = rest.find(u',');
    if (comma == std::u16string_view::npos || comma == 0 || comma + 1 >= rest.size()) return false;
    server.assign(rest.substr(0, comma));
    printer.assign(rest.substr(comma + 1));
    // A further comma would leave open where the server ends. The outputs are already written at
    // this point, so callers must not use them when the result is false.
    return printer.find(u',') == std::u16string::npos;
}

std::optional<std::u16string> ReadDefaultPrinter()
{
    // The print system's default queue stands in when the user has named none.
    RegKey key;
    if (key.Open(HKEY_CURRENT_USER, kWindowsPath) != ERROR_SUCCESS) return CupsDefaultPrinter();
    // The value holds the printer's name with driver and port after it; from
    // "Laser,winspool,Ne00:" the part before the first comma is kept.
    auto device = key.String(u"Device");
    if (!device) return CupsDefaultPrinter();
    auto comma = device->find(u',');
    if (comma != std::u16string::npos) device->resize(comma);
    // A value that is there but names no printer gives no default at all; the print system's queue
    // stands in just when the key or the value is missing.
    if (device->empty()) return std::nullopt;
    return device;
}

LSTATUS WriteDefaultPrinter(std::u16string_view name)
{
    RegKey key;
    LSTATUS rc = key.Create(HKEY_CURRENT_USER, kWindowsPath);
    if (rc != ERROR_SUCCESS) return rc;
    // "Laser" is stored as "Laser,winspool,Ne00:". An empty name leaves the comma in front, which
    // ReadDefaultPrinter answers with no printer.
    return key.SetString(u"Device", std::u16string(name) + u",winspool,Ne00:");
}

// A connection keeps the user's settings in a value of its own key, while local printers share one
// key with a value named after each printer. An empty result means that nothing could be read.
std::vector<BYTE> ReadUserDevMode(const PrinterRecord& printer)
{
    RegKey key;
    if (printer.connection) {
        if (key.Open(HKEY_CURRENT_USER, std::u16string(kConnectionsPath) + u"\\" +
                                             ConnectionKeyName(printer.server, printer.name)) != ERROR_SUCCESS) {
            return {};
        }
        return key.Binary(u"DevMode").value_or(std::vector<BYTE>());
    }
    if (key.Open(HKEY_CURRENT_USER, kDevModePerUserPath) != ERROR_SUCCESS) return {};
    return key.Binary(printer.name).value_or(std::vector<BYTE>());
}

LSTATUS WriteUserDevMode(const PrinterRecord& printer, const void* devMode, size_t size)
{
    RegKey key;
    if (printer.connection) {
        // Opened and not created, so that saving settings does not bring back a connection removed
        // meanwhile. The shared key for local printers below is created when needed.
        LSTATUS rc = key.Open(HKEY_CURRENT_USER,
                              std::u16string(kConnectionsPath) + u"\\" + ConnectionKeyName(printer.server, printer.name),
                              KEY_READ | KEY_WRITE);
        if (rc != ERROR_SUCCESS) return rc;
        return key.SetBinary(u"DevMode", devMode, size);
    }
    LSTATUS rc = key.Create(HKEY_CURRENT_USER, kDevModePerUserPath);
    if (rc != ERROR_SUCCESS) return rc;
    return key.SetBinary(printer.name, devMode, size);
}

LSTATUS WriteDefaultDevMode(const PrinterRecord& printer, const void* devMode, size_t size)
{
    // A connection's default settings belong to its server, so they cannot be set from here.
    if (printer.connection) return ERROR_ACCESS_DENIED;
    RegKey key;
    LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, std::u16string(kPrintersPath) + u"\\" + printer.name, KEY_READ | KEY_WRITE);
    // The printer's key is not created either: a printer that has gone is reported as an invalid
    // name, and other errors pass through.
    if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PRINTER_NAME : rc;
    return key.SetBinary(u"Default DevMode", devMode, size);
}

// Version 3 and name "Laser" end the path in \Drivers\Version-3\Laser; an empty name stops at the
// version's key. An empty environment stands for kLocalEnvironment.
std::u16string DriverKeyPath(std::u16string_view environment, DWORD version, std::u16string_view name)
{
    std::u16string env(environment.empty() ? std::u16string_view(kLocalEnvironment) : environment);
    std::u16string path = std::u16string(kEnvironmentsPath) + u"\\" + env + u"\\Drivers\\Version-" +
                          Utf8ToUtf16(std::to_string(version));
    if (!name.empty()) path += u"\\" + std::u16string(name);
    return path;
}

namespace {

// The driver's key: the asked version, else the highest installed one.
DWORD OpenDriverKey(std::u16string_view name, std::u16string_view environment, DWORD version, RegKey& key,
                    DWORD& foundVersion)
{
    // An empty name would make DriverKeyPath point at the version's key, which would then pass for
    // a driver.
    if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return ERROR_UNKNOWN_PRINTER_DRIVER;
    std::vector<DWORD> versions;
    // A version other than 0 is tried alone, with no fallback to another one.
    if (version != 0) {
        versions.push_back(version);
    } else {
        RegKey drivers;
        std::u16string env(environment.empty() ? std::u16string_view(kLocalEnvironment) : environment);
        if (drivers.Open(HKEY_LOCAL_MACHINE, std::u16string(kEnvironmentsPath) + u"\\" + env + u"\\Drivers") ==
            ERROR_SUCCESS) {
            for (auto& sub : drivers.SubKeys()) {
                // "Version-" has eight characters, so a longer name has something after the dash
                // to read as a number.
                if (sub.size() > 8 && CompareNoCase(sub.substr(0, 8), u"Version-") == 0) {
                    std::string digits = Utf16ToUtf8(sub.substr(8));
                    // At most three digits are accepted, so stoul can neither fail nor overflow; a
                    // key such as "Version-x" is passed over.
                    if (!digits.empty() && digits.size() < 4 &&
                        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                        versions.push_back(static_cast<DWORD>(std::stoul(digits)));
                    }
                }
            }
        }
        // Sorting through reverse iterators puts the highest number first. They are compared as
        // numbers, so 10 comes before 3.
        std::sort(versions.rbegin(), versions.rend());
    }
    // The highest version that has this driver wins, which need not be the highest one present.
    for (DWORD v : versions) {
        if (key.Open(HKEY_LOCAL_MACHINE, DriverKeyPath(environment, v, name)) == ERROR_SUCCESS) {
            foundVersion = v;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_UNKNOWN_PRINTER_DRIVER;
}

}  // namespace

namespace {

// Drivers as reads gave them, by what was asked, kept while nothing below the environments' key
// changes: every printer of a driver asks for the same.
class DriverCache {
public:
    // The same driver can be asked for with its plain values or with its profile as well; the
    // letter at the end of the cache key keeps the two answers apart.
    enum class Part { Values, Whole };
    // The kept answer, or the one `read` gives now (kept for the next).
    template <typename Read>
    DWORD Get(Part part, std::u16string_view name, std::u16string_view environment, DWORD version, DriverProfile& out,
              Read&& read)
    {
        // Name "Laser" in version 3 gives the environment in capitals, a newline, LASER, a newline
        // and 3v. Spellings that differ in case therefore share an entry.
        std::u16string key = ToUpper(environment) + u'\n' + ToUpper(name) + u'\n' +
                             Utf8ToUtf16(std::to_string(version)) + (part == Part::Whole ? u"w" : u"v");
        {
            // Here the lock is held during the log check too, because the check may empty the map
            // or move its number.
            std::lock_guard<std::mutex> guard(m_lock);
            std::int64_t seq = m_seq;
            if (!StillFresh(kEnvironmentsPath, seq, m_generation)) {
                // There is one number for the whole map, so a change to one driver drops the
                // answers for all of them.
                m_kept.clear();
                m_seq = 0;
            } else {
                m_seq = seq;
                auto it = m_kept.find(key);
                if (it != m_kept.end()) {
                    out = it->second.second;
                    // Failures are kept like successes: a driver that was not found gives the same
                    // error from memory until something below the key changes.
                    return it->second.first;
                }
            }
        }
        std::int64_t before = 0;
        const unsigned generation = ReadStarts(before);
        DriverProfile fresh;
        // Must run without the lock: ReadWholeDriverNow comes back into this cache through
        // ReadDriverValues, and std::mutex cannot be locked twice by one thread.
        const DWORD rc = read(fresh);
        std::lock_guard<std::mutex> guard(m_lock);
        // Kept under the oldest number of what is kept: the next check looks at every change since.
        if (before != 0 && (m_kept.empty() || m_generation == generation)) {
            if (m_kept.empty()) {
                m_seq = before;
                m_generation = generation;
            }
            // The profile is copied, as it still has to be moved to the caller below. If another
            // thread has stored the same key first, its entry stays.
            m_kept.emplace(std::move(key), std::make_pair(rc, fresh));
        }
        out = std::move(fresh);
        return rc;
    }

private:
    std::mutex m_lock;
    std::map<std::u16string, std::pair<DWORD, DriverProfile>> m_kept;
    std::int64_t m_seq = 0;
    unsigned m_generation = 0;
};

DriverCache& TheDriverCache()
{
    static DriverCache& cache = *new DriverCache;
    return cache;
}

// Declared ahead because the public functions below pass these readers to the cache, while
// ReadWholeDriverNow in turn calls the public ReadDriverValues.
DWORD ReadDriverValuesNow(std::u16string_view name, std::u16string_view environment, DriverProfile& profile,
                          DWORD version);
DWORD ReadWholeDriverNow(std::u16string_view name, std::u16string_view environment, DriverProfile& profile);

}  // namespace

DWORD ReadDriverValues(std::u16string_view name, std::u16string_view environment, DriverProfile& profile,
                       DWORD version)
{
    return TheDriverCache().Get(DriverCache::Part::Values, name, environment, version, profile,
                                [&](DriverProfile& out) { return ReadDriverValuesNow(name, environment, out, version); });
}

DWORD ReadWholeDriver(std::u16string_view name, std::u16string_view environment, DriverProfile& profile)
{
    // Version 0 is passed on, so the whole driver is looked up in the highest version that has it.
    return TheDriverCache().Get(DriverCache::Part::Whole, name, environment, 0, profile,
                                [&](DriverProfile& out) { return ReadWholeDriverNow(name, environment, out); });
}

namespace {

DWORD ReadDriverValuesNow(std::u16string_view name, std::u16string_view environment, DriverProfile& profile,
                          DWORD version)
{
    RegKey key;
    DWORD found = 0;
    DWORD rc = OpenDriverKey(name, environment, version, key, found);
    if (rc != ERROR_SUCCESS) return rc;
    // The name as the registry spells it.
    std::u16string spelled(name);
    static_cast<void>(platform::registry::KeyName(key.Get(), spelled));
    // All of the driver's values in one read.
    std::vector<platform::registry::StoredValue> stored;
    static_cast<void>(platform::registry::ReadValues(key.Get(), stored));
    const ValuesRead values(std::move(stored));
    profile.name = spelled;
    profile.environment = environment.empty() ? std::u16string(kLocalEnvironment) : std::u16string(environment);
    // The stored value goes before the number in the key's name, which serves when there is no
    // such value.
    profile.version = values.Dword(u"Version").value_or(found);
    profile.driverPath = values.String(u"Driver").value_or(u"");
    profile.dataFile = values.String(u"Data File").value_or(u"");
    profile.configFile = values.String(u"Configuration File").value_or(u"");
    profile.helpFile = values.String(u"Help File").value_or(u"");
    profile.dependentFiles = values.MultiString(u"Dependent Files");
    profile.monitor = values.String(u"Monitor").value_or(u"");
    profile.defaultDatatype = values.String(u"Datatype").value_or(u"");
    profile.previousNames = values.MultiString(u"Previous Names");
    profile.manufacturer = values.String(u"Manufacturer").value_or(u"");
    profile.oemUrl = values.String(u"OEM URL").value_or(u"");
    profile.hardwareId = values.String(u"HardwareID").value_or(u"");
    profile.provider = values.String(u"Provider").value_or(u"");
    profile.printProcessor = values.String(u"Print Processor").value_or(u"");
    return ERROR_SUCCESS;
}

}  // namespace

// Looks up the driver's key again, with no version asked, and is not cached itself. A driver that
// is missing is an error, while a driver whose "Profile" key cannot be opened still gives
// ERROR_SUCCESS.
DWORD ReadDriverProfile(std::u16string_view name, std::u16string_view environment, DriverProfile& profile)
{
    RegKey key;
    DWORD found = 0;
    DWORD rc = OpenDriverKey(name, environment, 0, key, found);
    if (rc != ERROR_SUCCESS) return rc;
    RegKey profileKey;
    if (profileKey.Open(key.Get(), u"Profile") != ERROR_SUCCESS) {
        // A driver without a profile answers like one that offers nothing.
        DriverProfile empty;
        CopyProfilePart(empty, profile);
        return ERROR_SUCCESS;
    }
    return ParseProfile(profileKey, profile);
}

namespace {

DWORD ReadWholeDriverNow(std::u16string_view name, std::u16string_view environment, DriverProfile& profile)
{
    // Both steps fill this local profile, and the caller's is replaced once both have succeeded,
    // so a half-filled one is not handed out.
    DriverProfile p;
    // Goes through the cache, so values already kept for this driver are used again here.
    DWORD rc = ReadDriverValues(name, environment, p);
    if (rc == ERROR_SUCCESS) rc = ReadDriverProfile(name, environment, p);
    if (rc == ERROR_SUCCESS) profile = std::move(p);
    return rc;
}

}  // namespace

}  // namespace platform::spooler::detail
