// The NTLM security package through GSSAPI (MIT Kerberos' mechanism glue with
// the gss-ntlmssp mechanism): acquiring credentials, one step of a security
// context on the accepting side, the name of the authenticated client, and
// the texts of GSSAPI statuses.
//
// Handles are opaque and owned by the caller, who releases each with its
// release call (a null handle is allowed and ignored). The number of live
// handles of this process is counted, so that a caller's test can prove that
// every exchange released what it made.
//
// gss-ntlmssp reads its accounts from the file that NTLM_USER_FILE names
// (lines DOMAIN:USER:PASSWORD) when nothing else is configured for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::plat {

struct PlatGssCred;
struct PlatGssContext;

// GSSAPI major statuses that callers tell apart.
inline constexpr uint32_t kPlatGssComplete = 0;
inline constexpr uint32_t kPlatGssContinueNeeded = 1;  // GSS_S_CONTINUE_NEEDED
// Whether a major status is an error (a calling or routine error).
bool plat_gss_error(uint32_t major);

// Acquires the accepting credentials of the NTLM mechanism. Returns the major
// status (*minor the mechanism's own); *out is set only on success.
uint32_t plat_gss_acquire_accept_cred(PlatGssCred** out, uint32_t* minor);
void plat_gss_release_cred(PlatGssCred** cred);

// One accepting step: feeds the client's token (n bytes) to the context
// (*ctx null on the first step, set by it) and hands back the token to send
// in out (empty when there is none). Returns the major status: complete, the
// continue status, or an error (the context then stays for the caller to
// release).
uint32_t plat_gss_accept_step(PlatGssCred* cred, PlatGssContext** ctx, const uint8_t* token, size_t n,
                              std::vector<uint8_t>& out, uint32_t* minor);
void plat_gss_release_context(PlatGssContext** ctx);

// The authenticated client of a complete accepting context, as the
// mechanism prints it ("DOMAIN\user"); empty when the context is not
// complete.
std::string plat_gss_client_name(PlatGssContext* ctx);

// The texts of a major status and of the mechanism's minor status, joined
// by "; ".
std::string plat_gss_status_text(uint32_t major, uint32_t minor);

// Live handles of this process: contexts and credentials not yet released.
struct PlatGssLive {
  long contexts;
  long creds;
};
PlatGssLive plat_gss_live();

}  // namespace vorn::plat
