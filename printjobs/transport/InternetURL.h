// The URL record the cloud transport and its session share: the parts of a "wss:" server URL (or of
// a proxy's URL) and the extra headers of the WebSocket upgrade.
#pragma once

#include <map>
#include <string>

#include "platform/WinTypes.h"

class InternetURL {
public:
    std::string host;
    std::string port;
    std::string path;
    std::string scheme;
    // User name and password written in the URL ("user:password@host"); only a proxy's are used,
    // and they never appear in a log line.
    std::string user;
    std::string password;
    std::map<std::string, std::string> headers;

    // Splits `url` (scheme "://" [user [":" password] "@"] host [":" port] [path]); an IPv6 literal
    // is written in brackets and kept without them. A missing port is the scheme's own (443 for
    // wss/https, 80 for ws/http). False, with the record empty, for a text that does not split or
    // names no host.
    bool CrackURL(LPCWSTR url);
    void Clear();
    // Appends `suffix` to the path, merging a "/" at the path's end with one at the suffix's start;
    // the suffix is emptied.
    void AppendPath(std::string& suffix);
    // The URL for a log line: scheme, host, port and path, never the user name or password.
    std::string ForLog() const;
};

// Puts "Authorization: Bearer <token>" into the URL's headers (replacing an earlier one) and empties
// the token.
void SetBearerAuthorization(InternetURL& url, std::string& token);
