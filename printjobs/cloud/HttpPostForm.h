// The token request's transport: one URL-encoded form posted over WinHTTP, the answer's status and
// body (at most 1 MiB) read whole. Only HTTPS URLs are posted to, since the form carries the client's
// credentials and the refresh token; the server is always verified (platform/WinHttp.h).
#pragma once

#include <string>

#include "platform/WinTypes.h"

struct HttpResponse {
    int status = 0;
    std::string body;
};

constexpr DWORD kMaxTokenResponseBytes = 1048576;

// True when a response was received completely.
bool HttpPostForm(const std::u16string& url, const std::u16string& proxy, const std::u16string& authorization,
                  const std::string& body, HttpResponse& response);

// [scheme "://"] [user [":" password] "@"] host [":" port] into the proxy name and the decoded
// credentials. A list (";") or a text without "@" is the name as it stands.
bool ParseProxyString(const std::u16string& proxy, std::u16string& proxyName, std::u16string& userName,
                      std::u16string& password, DWORD& lastError);

// The text without its user name and password part (through the "@"), for log lines.
std::u16string WithoutCredentials(const std::u16string& text);
