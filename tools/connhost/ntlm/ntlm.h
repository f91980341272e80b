// Authenticating a caller through the NTLM package without a password: the
// tokens of the NTLM handshake travel over the connection as text lines, each
// token framed, DES-encrypted (ECB) with the framing key and written as
// upper-case hexadecimal. The package is GSSAPI with the NTLM mechanism
// (platform/gss/plat_gss.h); an authenticated client is mapped to a local account.
//
// Token frame, before encryption (little-endian):
//   offset  size  field
//   0       4     kNtlmFrameMagic
//   4       4     token length n
//   8       n     the token
//   8 + n   ...   padding up to a multiple of 8 (zero when written; ignored)
// Framed length L = n + 8 rounded up to a multiple of 8; each 8-byte block is
// encrypted on its own; the wire text is each byte as two upper-case
// hexadecimal digits, high nibble first (2L characters).
//
// Lines of the exchange (server first):
//   "NTLMOK"                    sent once, without a line end
//   <wire text> CR or LF        each client token
//   "NTLMSTART" <wire text> CR  each server token
//
// Settings, in the service's Parameters key
// (HKLM\System\CurrentControlSet\Services\<service>\Parameters, which only
// administrators may change):
//   NtlmKey      REG_BINARY, 8 bytes: the framing key (default
//                kNtlmKeyDefault); any other type or size fails every
//                exchange, reported.
//   NtlmAccount  REG_SZ: the account a pass-through session runs as
//                (default: the service's own account).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/codec/des.h"

namespace vorn {

inline constexpr uint32_t kNtlmFrameMagic = 0x4D4C544E;  // "NTLM" when read as bytes
inline constexpr size_t kNtlmFrameHeader = 8;
// The package's largest token.
inline constexpr uint32_t kNtlmMaxToken = 2888;
// The most token lines one exchange reads (NTLM takes two).
inline constexpr int kNtlmMaxRounds = 8;
inline constexpr uint8_t kNtlmKeyDefault[8] = {0x56, 0x6F, 0x72, 0x6E, 0x4E, 0x74, 0x6C, 0x6D};
inline constexpr char kNtlmKeyValue[] = "NtlmKey";
inline constexpr char kNtlmAccountValue[] = "NtlmAccount";
inline constexpr char kNtlmPackage[] = "NTLM";
inline constexpr char kNtlmOkLine[] = "NTLMOK";
inline constexpr char kNtlmStartLine[] = "NTLMSTART";
// The login name that asks for the exchange.
inline constexpr char kNtlmLoginName[] = "NTLM:LOGNAME";

// Result codes of the security layer.
inline constexpr int kSspiDone = 0;
inline constexpr int kSspiNoLibrary = 2;
inline constexpr int kSspiNoEntry = 3;
inline constexpr int kSspiNoTable = 4;
inline constexpr int kSspiQueryFailed = 5;
inline constexpr int kSspiNoCredentials = 6;
inline constexpr int kSspiStepFailed = 7;
inline constexpr int kSspiCompleteFailed = 8;
inline constexpr int kSspiCompleteMissing = 9;
inline constexpr int kSspiImpersonateFailed = 10;
inline constexpr int kSspiRevertFailed = 11;
inline constexpr int kSspiNoContext = 12;

inline constexpr size_t kSspiNameSize = 256;
inline constexpr size_t kSspiErrorTextSize = 1024;

// One exchange.
struct SspiSession {
  uint32_t key;        // the connection's socket
  uint32_t max_token;  // the package's largest token
  char package[kSspiNameSize];
  char target[kSspiNameSize];  // empty
  char error_text[kSspiErrorTextSize];
  uint32_t last_status;  // the last failing GSSAPI major status
};

// A local account: what an authenticated client maps to, or what a
// pass-through session runs as.
struct NtlmAccount {
  char name[kSspiNameSize];
  uint32_t uid;
  uint32_t gid;
};

// The framing cipher of one exchange.
struct NtlmCipher {
  DesContext des;
};

// The framing cipher with key.
void ntlm_cipher_init(NtlmCipher* cipher, const uint8_t key[8]);
// Reads the NtlmKey setting of this process's service into *key: true with
// the setting or, without one, the default; false (error_text, when given,
// says why) when the value is there but is not 8 bytes of REG_BINARY.
bool ntlm_key_read(uint8_t key[8], char* error_text = nullptr, size_t error_size = 0);

// The wire text's length for a token of n bytes: 2 * (n + 8 rounded up to a
// multiple of 8).
size_t ntlm_wire_size(size_t n);
// Frames the n token bytes at the start of buffer (capacity bytes) into
// their wire text, in place (no terminator). Returns its length 2L, or 0
// (buffer unchanged) when it does not fit in capacity.
size_t ntlm_encode(const NtlmCipher& cipher, char* buffer, size_t capacity, size_t n);
// Turns the wire text of length characters in buffer into its token, in
// place at the buffer's start. Returns the token's length n; 0 when the text
// is refused: odd length, a character other than 0-9 and A-F, shorter than
// one block, a first block that does not decrypt to the magic value, or a
// declared length whose frame the text does not hold. Text after the frame
// is ignored.
size_t ntlm_decode(const NtlmCipher& cipher, char* buffer, size_t length);

// The connection as the exchange uses it, given by the login dialogue.
struct NtlmIo {
  void* state;
  // Reads one line without echo into buffer (size bytes with its
  // terminator); 1, or 0 when reading failed.
  int (*read_line)(void* state, char* buffer, uint32_t size);
  // Writes n bytes; true when all were written.
  bool (*write)(void* state, const char* bytes, size_t n);
};

// Runs the exchange on the connection whose socket is key: 1 when the
// client was authenticated and mapped to a local account (*account), else 0
// (reported with ntlm_failure_report unless the connection broke). The
// exchange's context is released before it returns.
int ntlm_exchange(const NtlmIo& io, uint32_t key, NtlmAccount* account);

// The account a pass-through session (the login name kNtlmLoginName with
// " -ntlm") runs as: the NtlmAccount setting, else the service's own
// account. False (reported) when the setting names no local user.
bool ntlm_passthrough_account(NtlmAccount* account);

// The layer (see the result codes above).
int sspi_init(SspiSession* session);
// Registers a new context under *key; 1 on success (0: the key has one).
int sspi_context_new(const uint32_t* key);
// The accepting step: feeds token (n bytes) to the key's context and writes
// the answer into out (capacity *out_len; *out_len becomes its length).
int sspi_accept_step(SspiSession* session, const uint8_t* token, size_t n, uint8_t* out, size_t* out_len,
                     int* done);
// Maps the client of the key's complete context to a local account (this
// system's stand-in for impersonating it): 0, kSspiImpersonateFailed, or
// kSspiNoContext.
int sspi_client_account(SspiSession* session, NtlmAccount* account);
// Removes the key's context and releases what it holds; 1 when found.
int sspi_context_free(const uint32_t* key);
// 1 for a status that is not an error; otherwise records it in the session
// and process-wide, sets the error text ("%x " and the status's text) and
// returns 0.
int sspi_check(uint32_t major, uint32_t minor, SspiSession* session);
uint32_t sspi_last_status();
void sspi_session_clear(SspiSession* session);
// The number of registered contexts.
size_t sspi_context_count();

// Prints the failure line at level 2 with the return code.
void ntlm_failure_report(int code, const SspiSession* session);

}  // namespace vorn
