// The cloud account service's answers over any bytes: a token endpoint's answer to a refresh, stored
// into a token cache in memory only when it is whole and good, the answer as the log shows it, and a
// proxy setting split into its parts. Input: a first byte (even: status 200, odd: status 400), then
// the body (the proxy setting is the body as UTF-8).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "printjobs/cloud/HttpPostForm.h"
#include "printjobs/cloud/OAuthHandler.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// Counts the stores; a refused answer must make none.
class MemoryCache : public ITokenCache {
public:
    std::optional<std::u16string> LoadAccessToken() override { return access; }
    std::optional<std::u16string> LoadRefreshToken() override { return refresh; }
    std::optional<std::uint64_t> LoadExpiresOn() override { return expires; }
    std::optional<std::uint64_t> LoadAcquiredOn() override { return acquired; }
    bool StoreAccessToken(const std::u16string& token) override { return Store(access, token); }
    bool StoreRefreshToken(const std::u16string& token) override { return Store(refresh, token); }
    bool StoreExpiresOn(std::uint64_t fileTime) override { return Store(expires, fileTime); }
    bool StoreAcquiredOn(std::uint64_t fileTime) override { return Store(acquired, fileTime); }

    template <typename T>
    bool Store(std::optional<T>& place, const T& value)
    {
        place = value;
        ++stores;
        return true;
    }

    std::optional<std::u16string> access, refresh;
    std::optional<std::uint64_t> expires, acquired;
    int stores = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    HttpResponse response;
    response.status = (data[0] & 1) == 0 ? 200 : 400;
    response.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    MemoryCache cache;
    int result = kTokenRequestFailed;
    try {
        result = StoreTokenAnswer(response, cache);
    } catch (const std::exception&) {
        // A value out of range or not UTF-8: refused by throwing, with nothing stored.
        if (cache.stores != 0) fuzzsupport::Broken("cloud_answers", "an answer that throws stored values");
        return 0;
    }
    if (result == kTokenRefreshed) {
        if (cache.stores != 4 || !cache.access || cache.access->empty() || !cache.refresh || cache.refresh->empty()) {
            fuzzsupport::Broken("cloud_answers", "a good answer stored something else than both tokens and both times");
        }
    } else if (cache.stores != 0) {
        fuzzsupport::Broken("cloud_answers", "a refused answer stored values");
    }
    ResponseBodyForLog(response.body);
    ResponseBodyToWide(response.body);

    std::u16string proxy(response.body.begin(), response.body.end());
    std::u16string name, user, password;
    DWORD lastError = 0;
    ParseProxyString(proxy, name, user, password, lastError);
    WithoutCredentials(proxy);
    return 0;
}
