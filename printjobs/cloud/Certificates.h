// The cloud connection's server check. The TLS library is given no trusted certificates of its own:
// the server's leaf certificate goes to the certificate chain engine, whose chain must pass the base
// policy (revocation checked except for the root) and end in a root of the current user's "Root"
// store, and then it must name the host the connection asked for.
#pragma once

#include <boost/asio/ssl/verify_context.hpp>

#include <string>

#include "platform/Crypt.h"

namespace Certificates {

// True when chain and policy are valid and the root is known.
bool Verify(PCCERT_CONTEXT leaf);
// True when the same certificate is in the current user's "Root" store.
bool is_certificate_known_root(PCCERT_CONTEXT root);

}  // namespace Certificates

// The TLS library's verification callback for one certificate of the presented chain: certificates
// above the leaf are accepted (the chain engine finds the intermediates itself), the leaf is checked
// as above. The library's own pre-verification is not consulted.
bool verify_certificate_cb(boost::asio::ssl::verify_context& context, const std::string& host);

std::u16string GetCertificateDisplayName(PCCERT_CONTEXT context);
