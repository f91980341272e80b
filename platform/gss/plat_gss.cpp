// The NTLM package over GSSAPI (see plat_gss.h).

#include "platform/gss/plat_gss.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_ntlmssp.h>

#include <atomic>
#include <cstring>

namespace vorn::plat {

struct PlatGssCred {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
};

struct PlatGssContext {
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  gss_name_t client = GSS_C_NO_NAME;
  bool complete = false;
};

namespace {

gss_OID_desc g_ntlm_mech = {GSS_NTLMSSP_OID_LENGTH, const_cast<char*>(GSS_NTLMSSP_OID_STRING)};

std::atomic<long> g_live_contexts{0};
std::atomic<long> g_live_creds{0};

// Appends the texts of one kind of status (a major status walks its chain of
// messages).
void append_status(std::string& text, uint32_t status, int kind) {
  OM_uint32 more = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
    const OM_uint32 major = gss_display_status(&minor, status, kind, &g_ntlm_mech, &more, &buf);
    if (GSS_ERROR(major)) break;
    if (!text.empty()) text += "; ";
    text.append(static_cast<const char*>(buf.value), buf.length);
    gss_release_buffer(&minor, &buf);
  } while (more != 0);
}

// The text of a name buffer; the mechanism counts the terminator of its
// names in their length.
std::string buffer_text(const gss_buffer_desc& buf) {
  std::string text(static_cast<const char*>(buf.value), buf.length);
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

bool plat_gss_error(uint32_t major) { return GSS_ERROR(major) != 0; }

uint32_t plat_gss_acquire_accept_cred(PlatGssCred** out, uint32_t* minor) {
  OM_uint32 min = 0;
  gss_OID_set_desc mechs = {1, &g_ntlm_mech};
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  const OM_uint32 major =
      gss_acquire_cred(&min, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &cred, nullptr, nullptr);
  if (minor != nullptr) *minor = min;
  if (GSS_ERROR(major)) return major;
  *out = new PlatGssCred{cred};
  ++g_live_creds;
  return major;
}

void plat_gss_release_cred(PlatGssCred** cred) {
  if (cred == nullptr || *cred == nullptr) return;
  OM_uint32 minor = 0;
  if ((*cred)->cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &(*cred)->cred);
  delete *cred;
  *cred = nullptr;
  --g_live_creds;
}

uint32_t plat_gss_accept_step(PlatGssCred* cred, PlatGssContext** ctx, const uint8_t* token, size_t n,
                              std::vector<uint8_t>& out, uint32_t* minor) {
  out.clear();
  if (*ctx == nullptr) {
    *ctx = new PlatGssContext;
    ++g_live_contexts;
  }
  PlatGssContext* c = *ctx;
  gss_buffer_desc in = {n, const_cast<uint8_t*>(token)};
  gss_buffer_desc answer = GSS_C_EMPTY_BUFFER;
  OM_uint32 min = 0;
  if (c->client != GSS_C_NO_NAME) gss_release_name(&min, &c->client);
  const OM_uint32 major =
      gss_accept_sec_context(&min, &c->ctx, cred != nullptr ? cred->cred : GSS_C_NO_CREDENTIAL, &in,
                             GSS_C_NO_CHANNEL_BINDINGS, &c->client, nullptr, &answer, nullptr, nullptr, nullptr);
  if (minor != nullptr) *minor = min;
  if (answer.length > 0) {
    const auto* p = static_cast<const uint8_t*>(answer.value);
    out.assign(p, p + answer.length);
  }
  OM_uint32 ignored = 0;
  gss_release_buffer(&ignored, &answer);
  c->complete = major == GSS_S_COMPLETE;
  return major;
}

void plat_gss_release_context(PlatGssContext** ctx) {
  if (ctx == nullptr || *ctx == nullptr) return;
  OM_uint32 minor = 0;
  if ((*ctx)->client != GSS_C_NO_NAME) gss_release_name(&minor, &(*ctx)->client);
  if ((*ctx)->ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &(*ctx)->ctx, GSS_C_NO_BUFFER);
  delete *ctx;
  *ctx = nullptr;
  --g_live_contexts;
}

std::string plat_gss_client_name(PlatGssContext* ctx) {
  if (ctx == nullptr || !ctx->complete || ctx->client == GSS_C_NO_NAME) return {};
  OM_uint32 minor = 0;
  gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
  if (GSS_ERROR(gss_display_name(&minor, ctx->client, &text, nullptr))) return {};
  std::string name = buffer_text(text);
  gss_release_buffer(&minor, &text);
  return name;
}

std::string plat_gss_status_text(uint32_t major, uint32_t minor) {
  std::string text;
  append_status(text, major, GSS_C_GSS_CODE);
  if (minor != 0) append_status(text, minor, GSS_C_MECH_CODE);
  return text;
}

PlatGssLive plat_gss_live() { return {g_live_contexts.load(), g_live_creds.load()}; }

}  // namespace vorn::plat

#if defined(__SANITIZE_ADDRESS__)
// gss-ntlmssp 1.2 loses an OpenSSL digest and library context on every MD4 it
// computes (the NT hash of each password it checks or uses); that memory is
// the mechanism's, beyond our reach, and is not reported (OpenSSL's frames,
// built without frame pointers, often end the stack of such a loss before it
// reaches the mechanism).
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\nleak:libcrypto.so\n"; }
#endif
