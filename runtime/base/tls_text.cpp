// The TLS status texts (see tls_text.h).

#include "runtime/base/tls_text.h"

namespace vorn {
namespace {

// Turns TLS status codes into constant texts by direct indexing. A text's position in the table is
// its code, so inserting or moving an entry changes what the codes after it say.
constexpr const char* kTlsTexts[] = {
    "Success",
    "SSL not available on this platform",
    "Allocation failed",
    "Failed to load shared library (OpenSSL)",
    "Missing library function",
    "Unable to seed random number generator",
    "Unable to create CTX object",
    "Unable to create SSL object",
    "Unable to create BIO object",
    "Unable to load certificate from file",
    "Unable to load private key from file",
    "Bad context attribute",
    "Zero bytes read from raw socket",
    "Zero bytes written on raw socket",
    "Failed to read from raw socket",
    "Failed to write on raw socket",
    "Unexpected return code",
    "Bad handle",
    "Cannot set cipher list",
    "Handshake failed",
    "Unable to get credentials",
    "Unable to find correct version of shared library (OpenSSL)",
    "Failed to decrypt data",
    "Bad protocol specified",
    "Invalid server certificate",
    "Invalid client certificate",
    "unknown",
};
constexpr int kTlsUnknown = 26;
// Stops the build when a text is added or removed without moving kTlsUnknown, which is both the
// fallback index and the upper bound of the lookup.
static_assert(sizeof kTlsTexts / sizeof kTlsTexts[0] == kTlsUnknown + 1);

}  // namespace

// Code 19 gives "Handshake failed"; -1 and 27 both become index 26.
const char* tls_code_text(int code) { return kTlsTexts[code < 0 || code > kTlsUnknown ? kTlsUnknown : code]; }

}  // namespace vorn
