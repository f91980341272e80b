// The NTLM token exchange (see ntlm.h).

#include "tools/connhost/ntlm/ntlm.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/plat_bytes.h"
#include "platform/base/plat_error.h"
#include "platform/gss/plat_gss.h"
#include "platform/logon/plat_account.h"
#include "platform/registry/plat_registry.h"
#include "runtime/base/text.h"
#include "runtime/report/message.h"
#include "tools/common/service/service.h"
#include "tools/connhost/service/svcevent.h"
#include "tools/connhost/service/svcvalues.h"

namespace vorn {

namespace {

// One key's context.
struct SspiContext {
  bool is_new = true;  // until the first step succeeded
  plat::PlatGssCred* cred = nullptr;
  bool cred_held = false;
  bool ctx_held = false;
  plat::PlatGssContext* ctx = nullptr;
};

struct ContextNode {
  uint32_t key;
  SspiContext* context;
  ContextNode* next;
};

// The process-wide context list: exchanges of different connections run on
// different threads.
std::mutex g_list_mutex;
ContextNode* g_list = nullptr;

std::atomic<uint32_t> g_last_status{0};
std::atomic<uint32_t> g_last_minor{0};

int context_list_add(uint32_t key, SspiContext* context) {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  for (ContextNode* n = g_list; n != nullptr; n = n->next) {
    if (n->key == key) return 0;
  }
  g_list = new ContextNode{key, context, g_list};
  return 1;
}

// Only the exchange that registered a key uses its context, so the record
// found stays valid after the lock is let go.
int context_list_find(uint32_t key, SspiContext** context) {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  for (ContextNode* n = g_list; n != nullptr; n = n->next) {
    if (n->key == key) {
      *context = n->context;
      return 1;
    }
  }
  return 0;
}

int context_list_remove(uint32_t key, SspiContext** context) {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  for (ContextNode** link = &g_list; *link != nullptr; link = &(*link)->next) {
    if ((*link)->key == key) {
      ContextNode* node = *link;
      *link = node->next;
      *context = node->context;
      delete node;
      return 1;
    }
  }
  return 0;
}

void set_error_text(SspiSession* session, const char* format, const char* text, uint32_t value) {
  if (session == nullptr) return;
  std::snprintf(session->error_text, sizeof session->error_text, format, value, text);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t frame_size(size_t n) { return (n + kNtlmFrameHeader + 7) & ~size_t{7}; }

bool account_set(NtlmAccount* account, const plat::PlatUser& user) {
  if (user.name.size() >= sizeof account->name) return false;
  std::snprintf(account->name, sizeof account->name, "%s", user.name.c_str());
  account->uid = user.uid;
  account->gid = user.gid;
  return true;
}

}  // namespace

void ntlm_cipher_init(NtlmCipher* cipher, const uint8_t key[8]) {
  des_init(&cipher->des);
  des_set_key(&cipher->des, key);
}

bool ntlm_key_read(uint8_t key[8], char* error_text, size_t error_size) {
  std::memcpy(key, kNtlmKeyDefault, 8);
  HKEY params = service_parameters_open();
  if (params == nullptr) return true;
  uint8_t value[16];
  uint32_t type = 0, size = sizeof value;
  const uint32_t rc = plat::plat_reg_query_value_ex(params, kNtlmKeyValue, nullptr, &type, value, &size);
  plat::plat_reg_close_key(params);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc == ERROR_SUCCESS && type == REG_BINARY && size == 8) {
    std::memcpy(key, value, 8);
    return true;
  }
  if (error_text != nullptr && error_size > 0) {
    std::snprintf(error_text, error_size, "the %s setting of service %s is not 8 bytes of REG_BINARY", kNtlmKeyValue,
                  service_name());
  }
  return false;
}

size_t ntlm_wire_size(size_t n) { return 2 * frame_size(n); }

size_t ntlm_encode(const NtlmCipher& cipher, char* buffer, size_t capacity, size_t n) {
  const size_t framed = frame_size(n);
  if (n > UINT32_MAX || framed > capacity / 2) return 0;
  auto* bytes = reinterpret_cast<uint8_t*>(buffer);
  std::memmove(bytes + kNtlmFrameHeader, bytes, n);
  plat::plat_put_le(bytes, kNtlmFrameMagic, 4);
  plat::plat_put_le(bytes + 4, n, 4);
  std::memset(bytes + kNtlmFrameHeader + n, 0, framed - kNtlmFrameHeader - n);
  for (size_t at = 0; at < framed; at += 8) des_encrypt_block(&cipher.des, bytes + at);
  // Widened from the end, so that no byte is overwritten before it is read.
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = framed; i-- > 0;) {
    const uint8_t b = bytes[i];
    buffer[2 * i + 1] = kDigits[b & 15];
    buffer[2 * i] = kDigits[b >> 4];
  }
  return 2 * framed;
}

size_t ntlm_decode(const NtlmCipher& cipher, char* buffer, size_t length) {
  if (length % 2 != 0 || length < 2 * kNtlmFrameHeader) return 0;
  auto* bytes = reinterpret_cast<uint8_t*>(buffer);
  const size_t count = length / 2;
  for (size_t i = 0; i < count; ++i) {
    const int hi = hex_digit(buffer[2 * i]), lo = hex_digit(buffer[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  des_decrypt_block(&cipher.des, bytes);
  if (plat::plat_get_le32(bytes) != kNtlmFrameMagic) return 0;
  const size_t n = plat::plat_get_le32(bytes + 4);
  const size_t whole = count & ~size_t{7};
  if (n > whole - kNtlmFrameHeader) return 0;
  const size_t framed = frame_size(n);
  for (size_t at = 8; at < framed; at += 8) des_decrypt_block(&cipher.des, bytes + at);
  std::memmove(bytes, bytes + kNtlmFrameHeader, n);
  return n;
}

int sspi_check(uint32_t major, uint32_t minor, SspiSession* session) {
  if (!plat::plat_gss_error(major)) return 1;
  g_last_status = major;
  g_last_minor = minor;
  if (session != nullptr) session->last_status = major;
  const std::string text = plat::plat_gss_status_text(major, minor);
  set_error_text(session, "%x %s", text.c_str(), major);
  return 0;
}

uint32_t sspi_last_status() { return g_last_status.load(); }

void sspi_session_clear(SspiSession* session) {
  session->last_status = 0;
  session->error_text[0] = '\0';
}

int sspi_init(SspiSession* session) {
  sspi_session_clear(session);
  // GSSAPI is linked with the program and its mechanism answers no size
  // query: the package's largest token is known.
  session->max_token = kNtlmMaxToken;
  return kSspiDone;
}

int sspi_context_new(const uint32_t* key) {
  auto* context = new SspiContext;
  if (context_list_add(*key, context) == 0) {
    delete context;
    return 0;
  }
  return 1;
}

int sspi_accept_step(SspiSession* session, const uint8_t* token, size_t n, uint8_t* out, size_t* out_len,
                     int* done) {
  SspiContext* context = nullptr;
  if (context_list_find(session->key, &context) == 0) return kSspiNoContext;
  uint32_t minor = 0;
  if (context->is_new && !context->cred_held) {
    const uint32_t major = plat::plat_gss_acquire_accept_cred(&context->cred, &minor);
    if (sspi_check(major, minor, session) == 0) return kSspiNoCredentials;
    context->cred_held = true;
  }
  std::vector<uint8_t> answer;
  const uint32_t major = plat::plat_gss_accept_step(context->cred, &context->ctx, token, n, answer, &minor);
  context->ctx_held = context->ctx != nullptr;
  if (sspi_check(major, minor, session) == 0) return kSspiStepFailed;
  if (answer.size() > *out_len) {
    set_error_text(session, "%x %s", "the answer is larger than the package's largest token",
                   static_cast<uint32_t>(answer.size()));
    return kSspiStepFailed;
  }
  if (!answer.empty()) std::memcpy(out, answer.data(), answer.size());
  *out_len = answer.size();
  context->is_new = false;
  *done = major == plat::kPlatGssComplete ? 1 : 0;
  return kSspiDone;
}

int sspi_client_account(SspiSession* session, NtlmAccount* account) {
  SspiContext* context = nullptr;
  if (context_list_find(session->key, &context) == 0) return kSspiNoContext;
  // "DOMAIN\user" is the local user of that whole name, else the local user
  // of the name after the domain.
  const std::string client = plat::plat_gss_client_name(context->ctx);
  const size_t slash = client.rfind('\\');
  plat::PlatUser user;
  const bool found = !client.empty() && client.find('\0') == std::string::npos &&
                     (plat::plat_user_lookup(client.c_str(), user) ||
                      (slash != std::string::npos && plat::plat_user_lookup(client.c_str() + slash + 1, user)));
  if (!found || !account_set(account, user)) {
    set_error_text(session, "%x the client %s is no local user", client.c_str(), 0);
    return kSspiImpersonateFailed;
  }
  return kSspiDone;
}

int sspi_context_free(const uint32_t* key) {
  SspiContext* context = nullptr;
  if (context_list_remove(*key, &context) == 0) return 0;
  if (context->ctx_held) plat::plat_gss_release_context(&context->ctx);
  if (context->cred_held) plat::plat_gss_release_cred(&context->cred);
  delete context;
  return 1;
}

size_t sspi_context_count() {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  size_t count = 0;
  for (ContextNode* n = g_list; n != nullptr; n = n->next) ++count;
  return count;
}

void ntlm_failure_report(int code, const SspiSession* session) {
  const uint32_t last_error = plat::plat_last_error();
  const char* error_text = plat::plat_error_message(last_error);
  const uint32_t status = sspi_last_status();
  const std::string status_text =
      session != nullptr && session->error_text[0] != '\0' ? std::string(session->error_text)
      : status != 0 ? plat::plat_gss_status_text(status, g_last_minor.load())
                    : std::string("Unknown");
  print_message(2,
                "NTLM Authentication of user failed; GetLastError() = %d (%s), return code = %d, LastSecError = 0x%x "
                "(%s)",
                static_cast<int>(last_error), error_text != nullptr ? error_text : "Unknown", code, status,
                status_text.c_str());
}

int ntlm_exchange(const NtlmIo& io, uint32_t key, NtlmAccount* account) {
  SspiSession session{};
  session.key = key;
  std::snprintf(session.package, sizeof session.package, "%s", kNtlmPackage);
  if (sspi_context_new(&session.key) == 0) {
    ntlm_failure_report(kSspiNoContext, &session);
    return 0;
  }
  int rc = sspi_init(&session);
  uint8_t framing_key[8];
  if (rc == kSspiDone && !ntlm_key_read(framing_key, session.error_text, sizeof session.error_text)) {
    rc = kSspiQueryFailed;
  }
  if (rc != kSspiDone) {
    ntlm_failure_report(rc, &session);
    sspi_context_free(&session.key);
    return 0;
  }
  auto cipher = std::make_unique<NtlmCipher>();
  ntlm_cipher_init(cipher.get(), framing_key);
  secret_wipe(framing_key, sizeof framing_key);

  const size_t wire_max = ntlm_wire_size(session.max_token);
  const size_t start_len = std::strlen(kNtlmStartLine);
  std::vector<char> line(wire_max + 1);
  // "NTLMSTART", the answer's wire text and CR, sent in one write.
  std::vector<char> answer(start_len + wire_max + 1);
  char* const answer_token = answer.data() + start_len;
  int result = 0;
  bool broken = !io.write(io.state, kNtlmOkLine, std::strlen(kNtlmOkLine)) ||
                io.read_line(io.state, line.data(), static_cast<uint32_t>(line.size())) == 0;
  for (int round = 1; !broken; ++round) {
    const size_t n = ntlm_decode(*cipher, line.data(), std::strlen(line.data()));
    if (n == 0) {
      std::snprintf(session.error_text, sizeof session.error_text, "a damaged token frame");
      ntlm_failure_report(kSspiStepFailed, &session);
      break;
    }
    size_t answer_len = session.max_token;
    int done = 0;
    rc = sspi_accept_step(&session, reinterpret_cast<const uint8_t*>(line.data()), n,
                          reinterpret_cast<uint8_t*>(answer_token), &answer_len, &done);
    if (rc == kSspiDone && done) rc = sspi_client_account(&session, account);
    if (rc != kSspiDone) {
      ntlm_failure_report(rc, &session);
      break;
    }
    if (done) {
      result = 1;
      break;
    }
    if (round == kNtlmMaxRounds) {
      std::snprintf(session.error_text, sizeof session.error_text, "more than %d token lines", kNtlmMaxRounds);
      ntlm_failure_report(kSspiStepFailed, &session);
      break;
    }
    const size_t wire = ntlm_encode(*cipher, answer_token, wire_max, answer_len);
    std::memcpy(answer.data(), kNtlmStartLine, start_len);
    answer_token[wire] = '\r';
    broken = wire == 0 || !io.write(io.state, answer.data(), start_len + wire + 1) ||
             io.read_line(io.state, line.data(), static_cast<uint32_t>(line.size())) == 0;
  }
  sspi_context_free(&session.key);
  return result;
}

bool ntlm_passthrough_account(NtlmAccount* account) {
  char name[kSspiNameSize] = "";
  HKEY params = service_parameters_open();
  if (params != nullptr) {
    uint32_t type = 0, size = sizeof name - 1;
    const uint32_t rc = plat::plat_reg_query_value_ex(params, kNtlmAccountValue, nullptr, &type,
                                                      reinterpret_cast<uint8_t*>(name), &size);
    plat::plat_reg_close_key(params);
    if (rc != ERROR_SUCCESS || type != REG_SZ) {
      name[0] = '\0';
    } else {
      name[size] = '\0';
    }
  }
  plat::PlatUser user;
  if (name[0] == '\0') {
    user.uid = plat::plat_current_user_id();
    user.gid = plat::plat_current_group_id();
    if (!plat::plat_account_user_name(user.uid, user.name)) user.name = std::to_string(user.uid);
    return account_set(account, user);
  }
  if (plat::plat_user_lookup(name, user) && account_set(account, user)) return true;
  print_message(2, "NTLM pass-through: the %s setting of service %s names no local user '%s'", kNtlmAccountValue,
                service_name(), name);
  return false;
}

}  // namespace vorn
