// Certificate stores as directories of PEM files (layout in platform/Crypt.h).
#include "platform/Crypt.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/Error.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/linux/BuiltInModules.h"
#include "platform/linux/CertStoreState.h"

namespace platform::crypt {
namespace {

namespace fs = std::filesystem;

// A certificate file is small; anything larger is not read.
constexpr std::uintmax_t kMaxPemFileSize = 1024 * 1024;

// What one open of a store read, in file name order. It is not changed once it is handed on, so
// handles and contexts share one copy, and an index into `certs` stays right for as long as the
// store is held.
struct Store {
    std::vector<std::shared_ptr<const CertEntry>> certs;
};

// A context handed out; it keeps its entry (and so its bytes) alive after the store is closed.
struct ContextObject {
    CERT_CONTEXT context{};
    CERT_INFO info{};
    std::shared_ptr<const CertEntry> entry;
    // Lets an enumeration go on from this context after the store's handle was closed:
    // NextMatching falls back to it.
    std::shared_ptr<const Store> store;
    std::size_t index = 0;  // position in the store, for the enumeration
    // Starts at one for the caller that receives the context; a duplicate adds one and a free
    // takes one away.
    unsigned references = 1;
};

// The open handles and the contexts handed out, guarded by `lock`. The mutex is not recursive, so
// code that holds it must use the helpers that take a State& and not functions such as EntryOf,
// which lock it themselves.
struct State {
    std::mutex lock;
    std::uintptr_t nextStore = 0x5C00;
    std::map<std::uintptr_t, std::shared_ptr<const Store>> stores;
    // Keyed by the address of the `context` member inside each object, which is the pointer the
    // caller holds. A lookup thus tells a known pointer from an unknown one without reading
    // through it.
    std::map<const CERT_CONTEXT*, std::unique_ptr<ContextObject>> contexts;
};

State& Crypt()
{
    // Allocated once and never destroyed, so calls made while static objects are torn down at exit
    // still find it.
    static State& state = *new State;
    return state;
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Fails when the size cannot be told, is above the limit, or the file does not open. The limit
// also keeps the size within the int that callers pass to BIO_new_mem_buf.
bool ReadSmallFile(const fs::path& path, std::string& out)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > kMaxPemFileSize) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(static_cast<std::size_t>(size), '\0');
    in.read(out.data(), static_cast<std::streamsize>(size));
    // The file may have shrunk since its size was asked for; only the bytes really read are kept,
    // not the zeros behind them.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return true;
}

// A certificate file: the certificate and, after it, its chain. A file without a certificate is passed
// over.
std::shared_ptr<const CertEntry> ReadEntry(const fs::path& path)
{
    std::string text;
    if (!ReadSmallFile(path, text)) return nullptr;
    // The BIO reads straight from `text` without copying it, so `text` is declared first and
    // outlives it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return nullptr;
    auto entry = std::make_shared<CertEntry>();
    // PEM_read_bio_X509 passes over blocks of other kinds and returns null at the end of the text
    // or at a certificate it cannot decode, which ends the chain there. Of three certificates the
    // first becomes `cert` and the other two `chain`, in file order.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (!entry->cert)
            entry->cert.reset(cert);
        else
            entry->chain.emplace_back(cert);
    }
    if (!entry->cert) return nullptr;
    // With a null target i2d_X509 only measures. The second call writes and moves the pointer it
    // is given past the last byte, hence the separate `out`.
    const int length = i2d_X509(entry->cert.get(), nullptr);
    if (length <= 0) return nullptr;
    entry->der.resize(static_cast<std::size_t>(length));
    BYTE* out = entry->der.data();
    i2d_X509(entry->cert.get(), &out);
    // The private key is looked for beside the certificate: `web.pem` goes with `web.key`. Only
    // the path is noted here; LoadPrivateKey looks at the file when a key is asked for.
    fs::path key = path;
    key.replace_extension(".key");
    entry->keyPath = key.string();
    return entry;
}

// What a file was when it was read: one written again (or replaced) since differs.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    // Moves even when a program sets the modification time back, so new content of the same size
    // still shows.
    std::int64_t changed = 0;
    bool operator==(const FileStamp&) const = default;
};

// Joins seconds and nanoseconds into one number, so two writes within the same second can be told
// apart: 5 s and 20 ns give 5000000020.
FileStamp StampOf(const struct stat& info)
{
    return {info.st_dev, info.st_ino, info.st_size,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
            static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

struct EntryCache {
    std::mutex lock;
    std::map<std::string, std::pair<FileStamp, std::shared_ptr<const CertEntry>>> entries;
};

// The entries of the files read before, as long as the files are unchanged: a store is read at every
// open, and every TLS credential reads the trusted roots and its own store, so parsing their files
// again each time costs more than the rest of a connection's start. Certificates only; no key is kept.
std::shared_ptr<const CertEntry> LoadEntry(const fs::path& path)
{
    static EntryCache& cache = *new EntryCache;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return nullptr;
    // Taken before the file is read. If the file is rewritten in between, the new content is kept
    // under the old stamp, so the next call sees a difference and reads it again.
    const FileStamp stamp = StampOf(info);
    const std::string key = path.string();
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        const auto it = cache.entries.find(key);
        if (it != cache.entries.end() && it->second.first == stamp) return it->second.second;
    }
    // Parsed without the lock, so one slow file does not hold up other threads. Two threads may
    // parse the same file at once; the later result stays in the map and both can be used.
    std::shared_ptr<const CertEntry> entry = ReadEntry(path);
    std::lock_guard<std::mutex> hold(cache.lock);
    if (entry) {
        cache.entries[key] = {stamp, entry};
    } else {
        // A file that no longer yields a certificate must not leave its earlier entry behind.
        cache.entries.erase(key);
    }
    return entry;
}

// Upper-casing the name makes `Root` and `ROOT` the same directory. Any location other than the
// local machine falls to the current user, so CertOpenStore checks the location before it calls
// this.
fs::path StoreDirectory(DWORD location, std::u16string_view name)
{
    const char* where = location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? "LocalMachine" : "CurrentUser";
    return fs::path(StateDirectory()) / "certstores" / where / N(ToUpper(name));
}

// Never returns null: a directory that is missing or cannot be listed gives a store without
// certificates. The extension is compared exactly, so `a.PEM` is passed over.
std::shared_ptr<const Store> LoadStore(const fs::path& directory)
{
    auto store = std::make_shared<Store>();
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".pem" && it->is_regular_file(error)) files.push_back(it->path());
    }
    // Directory iteration has no fixed order; sorting makes the enumeration, and which match is
    // found first, the same at each open.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        if (auto entry = LoadEntry(file)) store->certs.push_back(std::move(entry));
    }
    return store;
}

// A time that is missing or cannot be decoded stays zero, the start of 1601. As an end of
// validity, that makes CertVerifyTimeValidity report the certificate as expired.
void ToFileTime(const ASN1_TIME* time, FILETIME& out)
{
    std::tm tm{};
    out = {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return;
    // The broken-down time is in UTC; mktime would shift it by the local time zone.
    const long long seconds = static_cast<long long>(timegm(&tm));
    // FILETIME counts 100 ns from 1601; Unix seconds from 1970.
    const unsigned long long ticks = static_cast<unsigned long long>(seconds + 11644473600LL) * 10000000ULL;
    // Unix second 0 gives 116444736000000000 ticks, split into the high half 0x019DB1DE and the
    // low half 0xD53E8000.
    out.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// A new context for the store's certificate at `index`; under the lock.
PCCERT_CONTEXT HandOut(State& state, const std::shared_ptr<const Store>& store, std::size_t index,
                       HCERTSTORE handle)
{
    // The caller has checked that `index` is within the store. The object starts with one
    // reference, which the receiver gives back through CertFreeCertificateContext or by passing
    // the context as `previous`.
    auto object = std::make_unique<ContextObject>();
    object->entry = store->certs[index];
    object->store = store;
    object->index = index;
    // X.509 counts versions from zero, so a version 3 certificate gives 2.
    object->info.dwVersion = static_cast<DWORD>(X509_get_version(object->entry->cert.get()));
    ToFileTime(X509_get0_notBefore(object->entry->cert.get()), object->info.NotBefore);
    ToFileTime(X509_get0_notAfter(object->entry->cert.get()), object->info.NotAfter);
    object->context.dwCertEncodingType = X509_ASN_ENCODING;
    // The bytes are never written through the context; the field is not const in the system's layout.
    object->context.pbCertEncoded = const_cast<BYTE*>(object->entry->der.data());
    object->context.cbCertEncoded = static_cast<DWORD>(object->entry->der.size());
    // Points into the same heap object, so it stays valid when the unique_ptr is moved into the
    // map.
    object->context.pCertInfo = &object->info;
    object->context.hCertStore = handle;
    // Taken before the move, which leaves `object` null; the object itself keeps its address.
    const CERT_CONTEXT* key = &object->context;
    state.contexts[key] = std::move(object);
    return key;
}

// Needs the lock held. A pointer that is not in the map, null included, is ignored. A context
// duplicated once has the count 2: the first free leaves 1, the second erases it.
void ReleaseLocked(State& state, PCCERT_CONTEXT context)
{
    auto it = state.contexts.find(context);
    if (it == state.contexts.end()) return;
    if (--it->second->references == 0) state.contexts.erase(it);
}

// Null for a handle that was never given out or is already closed; needs the lock held.
std::shared_ptr<const Store> FindStore(State& state, HCERTSTORE store)
{
    auto it = state.stores.find(reinterpret_cast<std::uintptr_t>(store));
    return it == state.stores.end() ? nullptr : it->second;
}

// The next certificate of `store` after `previous` that `matches`; `previous` is freed.
template <typename Match>
PCCERT_CONTEXT NextMatching(HCERTSTORE handle, PCCERT_CONTEXT previous, Match matches)
{
    State& state = Crypt();
    // Held to the end, also while `matches` runs, so a matcher must not call anything that locks
    // the state again.
    std::lock_guard<std::mutex> hold(state.lock);
    std::shared_ptr<const Store> store = FindStore(state, handle);
    std::size_t index = 0;
    if (previous != nullptr) {
        auto it = state.contexts.find(previous);
        if (it == state.contexts.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // The handle is closed, or the context was made from bytes and has no handle; its own
        // store takes over.
        if (!store) store = it->second->store;
        // The position is read before the release, which may destroy the object that `it` refers
        // to.
        index = it->second->index + 1;
        ReleaseLocked(state, previous);
    }
    if (!store) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    for (; index < store->certs.size(); ++index) {
        if (matches(*store->certs[index])) return HandOut(state, store, index, handle);
    }
    // `previous` is released by now, so a loop that runs until null has nothing left to free.
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

// The text of the first entry of kind `nid`, as UTF-8. A missing entry and one that cannot be
// converted both give an empty text, which SimpleDisplayName takes as a sign to try the next kind.
std::string NameEntry(X509_NAME* name, int nid)
{
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return {};
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// `type` must be one whose value is an IA5 string, such as GEN_EMAIL or GEN_DNS, because the union
// is read through `d.ia5`. The loop runs while `text` is empty, so a blank name is passed over for
// the next one.
std::string FirstAltName(X509* cert, int type)
{
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    std::string text;
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && text.empty(); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != type) continue;
        const ASN1_IA5STRING* value = name->d.ia5;
        text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                    static_cast<std::size_t>(ASN1_STRING_length(value)));
    }
    // X509_get_ext_d2i returns a decoded copy that belongs to the caller; freeing null is allowed
    // when the extension is absent.
    GENERAL_NAMES_free(names);
    return text;
}

// Takes the first of common name, unit and organization that is filled in, then an e-mail address,
// then a DNS name. A subject with only the organization `Example` is shown as `Example`.
std::string SimpleDisplayName(X509* cert, bool issuer)
{
    X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
        std::string text = NameEntry(name, nid);
        if (!text.empty()) return text;
    }
    // The alternative names read below belong to the subject and would be wrong for the issuer.
    if (issuer) return {};
    std::string text = FirstAltName(cert, GEN_EMAIL);
    return text.empty() ? FirstAltName(cert, GEN_DNS) : text;
}

std::string OneLineName(X509* cert, bool issuer)
{
    X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    // Gives a form such as `O = Example, CN = host`, with blanks around the equals sign; the
    // subject search compares against this text. Without the ESC_MSB flag, letters outside ASCII
    // stay UTF-8 and are not written as escapes.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

// The result shares ownership, so it stays usable after another thread frees the context. An
// unknown pointer gives null.
std::shared_ptr<const CertEntry> EntryOf(PCCERT_CONTEXT context)
{
    State& state = Crypt();
    std::lock_guard<std::mutex> hold(state.lock);
    auto it = state.contexts.find(context);
    return it == state.contexts.end() ? nullptr : it->second->entry;
}

// Copies the list of shared pointers under the lock, so the caller can walk it after the store is
// closed. On false, `out` is left as it was.
bool StoreCertificates(HCERTSTORE handle, std::vector<std::shared_ptr<const CertEntry>>& out)
{
    State& state = Crypt();
    std::lock_guard<std::mutex> hold(state.lock);
    std::shared_ptr<const Store> store = FindStore(state, handle);
    if (!store) return false;
    out = store->certs;
    return true;
}

// The current user's roots come first, then the machine's. A certificate present in both
// directories appears twice. No handle is opened, and changed files are seen at the next call.
std::vector<std::shared_ptr<const CertEntry>> DefaultRoots()
{
    std::vector<std::shared_ptr<const CertEntry>> roots;
    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        std::shared_ptr<const Store> store = LoadStore(StoreDirectory(location, u"ROOT"));
        roots.insert(roots.end(), store->certs.begin(), store->certs.end());
    }
    return roots;
}

namespace {

// Decoding a PEM key takes OpenSSL's decoders about a millisecond, and every TLS connection asks for
// its client key; so a key file's decoded key is kept while the file stays the same one, unchanged
// (device, inode, size, change and modification times). Only what was read is kept: the file is
// still looked at on every call, so a key made readable to others is refused at once.
struct DecodedKey {
    FileStamp stamp;
    PKeyPtr key;
};

// When a new path comes while 16 are held, DecodeKeyFile empties the whole map; keys already
// handed out live on through their own references.
constexpr std::size_t kMaxDecodedKeys = 16;

struct DecodedKeys {
    std::mutex lock;
    std::map<std::string, DecodedKey> byPath;
};

DecodedKeys& KeyCache()
{
    static DecodedKeys& cache = *new DecodedKeys;
    return cache;
}

// Adds a reference for the new owner, so the cache and each caller can let go of the same key
// independently.
PKeyPtr Shared(EVP_PKEY* key)
{
    if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return nullptr;
    return PKeyPtr(key);
}

// `info` must be the caller's fresh stat of `path`: its stamp decides whether the cached key still
// counts. The lock is not held while the file is read and decoded.
PKeyPtr DecodeKeyFile(const std::string& path, const struct stat& info)
{
    const FileStamp stamp = StampOf(info);
    DecodedKeys& cache = KeyCache();
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        auto it = cache.byPath.find(path);
        if (it != cache.byPath.end() && it->second.stamp == stamp) return Shared(it->second.key.get());
    }
    std::string text;
    if (!ReadSmallFile(path, text)) return nullptr;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The text held the private key in readable form; it is overwritten before its memory is given
    // back.
    OPENSSL_cleanse(text.data(), text.size());
    if (!key) return nullptr;
    // A file rewritten while it was read keeps a stamp other than the one taken before: the next
    // call decodes it again.
    struct stat after {};
    if (::stat(path.c_str(), &after) == 0 && StampOf(after) == stamp) {
        std::lock_guard<std::mutex> hold(cache.lock);
        // Replacing the key of a path already held does not grow the map, so nothing is dropped
        // for it.
        if (cache.byPath.size() >= kMaxDecodedKeys && cache.byPath.find(path) == cache.byPath.end())
            cache.byPath.clear();
        cache.byPath[path] = DecodedKey{stamp, Shared(key.get())};
    }
    return key;
}

}  // namespace

// Null means no usable key; `tooOpen` sets the case of wrong permissions apart from a missing,
// undecodable or mismatched one. Mode 0600 passes, while 0640 has a group bit set and is refused.
PKeyPtr LoadPrivateKey(const CertEntry& entry, bool& tooOpen)
{
    tooOpen = false;
    struct stat info {};
    if (::stat(entry.keyPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    // A key others can read is no secret any more: it is not used, so the administrator notices.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        tooOpen = true;
        return nullptr;
    }
    PKeyPtr key = DecodeKeyFile(entry.keyPath, info);
    // A key that does not belong to the certificate would only fail later, in the handshake. This
    // drops the caller's reference; the cache keeps its own.
    if (key && X509_check_private_key(entry.cert.get(), key.get()) != 1) key.reset();
    return key;
}

namespace {

BOOL FreeContext(PCCERT_CONTEXT context)
{
    State& state = Crypt();
    std::lock_guard<std::mutex> hold(state.lock);
    ReleaseLocked(state, context);
    return TRUE;
}

}  // namespace
}  // namespace platform::crypt

using namespace platform::crypt;

// The provider is compared as a pointer value, not as text. Without CERT_STORE_OPEN_EXISTING_FLAG
// a missing directory opens as an empty store; no directory is created. The store is a snapshot:
// files added later show only after another open.
HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD encodingType, HCRYPTPROV_LEGACY cryptProv, DWORD flags,
                         const void* para)
{
    if (storeProvider != CERT_STORE_PROV_SYSTEM_W) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    const auto* name = static_cast<const char16_t*>(para);
    const DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
    if (name == nullptr || *name == 0 ||
        (location != CERT_SYSTEM_STORE_CURRENT_USER && location != CERT_SYSTEM_STORE_LOCAL_MACHINE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::filesystem::path directory = StoreDirectory(location, name);
    std::error_code error;
    if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) != 0 && !std::filesystem::is_directory(directory, error)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // The files are read before the state is locked, so a slow disk does not block calls on other
    // stores.
    std::shared_ptr<const Store> store = LoadStore(directory);
    State& state = Crypt();
    std::lock_guard<std::mutex> hold(state.lock);
    // A handle is a counter value, not an address; the first is 0x5C01. A closed number is not
    // given out again, so a stale handle is not taken for a newer store.
    const std::uintptr_t id = ++state.nextStore;
    state.stores[id] = std::move(store);
    return reinterpret_cast<HCERTSTORE>(id);
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY cryptProv, LPCWSTR subsystemProtocol)
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, cryptProv, CERT_SYSTEM_STORE_CURRENT_USER, subsystemProtocol);
}

// Removes only the handle's reference. Contexts still out keep the store and remain usable until
// they are freed.
BOOL CertCloseStore(HCERTSTORE store, DWORD flags)
{
    State& state = Crypt();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.stores.erase(reinterpret_cast<std::uintptr_t>(store)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous)
{
    return NextMatching(store, previous, [](const CertEntry&) { return true; });
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encodingType, DWORD findFlags, DWORD findType,
                                          const void* findPara, PCCERT_CONTEXT previous)
{
    if (findType == CERT_FIND_ANY) return CertEnumCertificatesInStore(store, previous);
    if (findType == CERT_FIND_EXISTING && findPara != nullptr) {
        const auto* wanted = static_cast<const CERT_CONTEXT*>(findPara);
        // Copied first, since `findPara` may be the same context as `previous`, which NextMatching
        // releases before it compares.
        const std::vector<BYTE> der(wanted->pbCertEncoded, wanted->pbCertEncoded + wanted->cbCertEncoded);
        return NextMatching(store, previous, [&](const CertEntry& entry) { return entry.der == der; });
    }
    if (findType != CERT_FIND_SUBJECT_STR_W || findPara == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Both sides are upper-cased, so the search ignores case, and any part of the one-line subject
    // matches.
    const std::u16string wanted = platform::ToUpper(static_cast<const char16_t*>(findPara));
    return NextMatching(store, previous, [&](const CertEntry& entry) {
        const std::u16string subject = platform::ToUpper(platform::W(OneLineName(entry.cert.get(), false)));
        return subject.find(wanted) != std::u16string::npos;
    });
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD size)
{
    if ((encodingType & X509_ASN_ENCODING) == 0 || encoded == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // d2i_X509 moves `p` past what it decoded. With 900 bytes of certificate in a buffer of 904,
    // `p` stops 4 short of the end and the input is refused.
    const unsigned char* p = encoded;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
    // The bytes must be one certificate exactly, nothing behind it.
    if (!cert || p != encoded + size) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        return nullptr;
    }
    auto entry = std::make_shared<CertEntry>();
    entry->cert = std::move(cert);
    entry->der.assign(encoded, encoded + size);
    // HandOut needs a store, so the certificate gets one of its own with a single entry. It is not
    // registered under a handle and goes away with the context.
    auto store = std::make_shared<Store>();
    store->certs.push_back(std::move(entry));
    State& state = Crypt();
    std::lock_guard<std::mutex> hold(state.lock);
    return HandOut(state, store, 0, nullptr);
}

// Returns the same pointer with one more reference, so it needs one more free.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context)
{
    State& state = Crypt();
    std::lock_guard<std::mutex> hold(state.lock);
    auto it = state.contexts.find(context);
    if (it == state.contexts.end()) return nullptr;
    ++it->second->references;
    return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context)
{
    return FreeContext(context);
}

// The result counts the terminating zero, so an unknown context or type gives 1 and not 0. With no
// buffer it is the size needed: 8 for `Example`.
DWORD CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* typePara, LPWSTR name, DWORD size)
{
    std::shared_ptr<const CertEntry> entry = EntryOf(context);
    std::u16string text;
    if (entry) {
        const bool issuer = (flags & CERT_NAME_ISSUER_FLAG) != 0;
        if (type == CERT_NAME_SIMPLE_DISPLAY_TYPE || type == CERT_NAME_FRIENDLY_DISPLAY_TYPE)
            text = platform::W(SimpleDisplayName(entry->cert.get(), issuer));
        else if (type == CERT_NAME_RDN_TYPE)
            text = platform::W(OneLineName(entry->cert.get(), issuer));
    }
    if (name == nullptr || size == 0) return static_cast<DWORD>(text.size() + 1);
    // One place is kept for the zero. `Example` into a buffer of 5 gives `Exam` and the result 5.
    const std::size_t count = std::min<std::size_t>(text.size(), size - 1);
    std::copy_n(text.data(), count, name);
    name[count] = 0;
    return static_cast<DWORD>(count + 1);
}

// Returns -1 before the period, 1 after it and 0 within; both ends still count as valid. A null
// `time` stands for now.
LONG CertVerifyTimeValidity(LPFILETIME time, PCERT_INFO certInfo)
{
    FILETIME now{};
    if (time == nullptr) {
        GetSystemTimeAsFileTime(&now);
        time = &now;
    }
    // The halves are joined, since comparing the low half alone goes wrong whenever the high
    // halves differ.
    auto value = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    if (value(*time) < value(certInfo->NotBefore)) return -1;
    if (value(*time) > value(certInfo->NotAfter)) return 1;
    return 0;
}

namespace platform::modules::builtin {

// The names are the keys for a lookup at run time, so each must be spelled exactly as the caller
// asks for it.
SymbolTable Crypt32()
{
    return {
        {"CertOpenStore", Proc(&CertOpenStore)},
        {"CertOpenSystemStoreW", Proc(&CertOpenSystemStoreW)},
        {"CertCloseStore", Proc(&CertCloseStore)},
        {"CertEnumCertificatesInStore", Proc(&CertEnumCertificatesInStore)},
        {"CertFindCertificateInStore", Proc(&CertFindCertificateInStore)},
        {"CertDuplicateCertificateContext", Proc(&CertDuplicateCertificateContext)},
        {"CertFreeCertificateContext", Proc(&CertFreeCertificateContext)},
        {"CertGetNameStringW", Proc(&CertGetNameStringW)},
        {"CertVerifyTimeValidity", Proc(&CertVerifyTimeValidity)},
    };
}

}  // namespace platform::modules::builtin
