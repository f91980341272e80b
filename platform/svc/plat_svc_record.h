// The service manager's byte layouts: the status record file of a service,
// and the request and reply that cross a service's control channel (all
// numbers little-endian). Nothing outside platform/ includes this file.
//
// Status record (<root>/run/vorn/services/<file>.status), 64 bytes, replaced
// whole by a rename on every write:
//   offset size field
//        0    4 magic "VSVS"
//        4    2 layout version (1)
//        6    2 flags: bit 0 the service's dispatcher serves its control channel
//        8    4 service type
//       12    4 current state (1 to 7)
//       16    4 controls accepted
//       20    4 Win32 exit code
//       24    4 service-specific exit code
//       28    4 checkpoint
//       32    4 wait hint (ms)
//       36    4 process id (0: none)
//       40    8 process start time (clock ticks after boot, as /proc gives it)
//       48   16 zero
//
// Control request (client to service), 16 bytes:
//        0    4 magic "VSVC"
//        4    2 layout version (1)
//        6    2 zero
//        8    4 control code
//       12    4 zero
//
// Control reply (service to client), 48 bytes:
//        0    4 magic "VSVR"
//        4    2 layout version (1)
//        6    2 zero
//        8    4 result: a Windows error number, 0 when the handler took it
//       12   28 the service's status: the seven numbers of offsets 8 to 32
//                of the status record, in that order
//       40    4 process id
//       44    4 zero
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/svc/plat_svc.h"

namespace vorn::plat {

inline constexpr uint16_t kSvcLayoutVersion = 1;

inline constexpr uint32_t kSvcStatusMagic = 0x53565356;  // "VSVS"
inline constexpr size_t kSvcStatusFlags = 6;             // 2
inline constexpr size_t kSvcStatusWords = 8;             // 7 x 4: type .. wait hint
inline constexpr size_t kSvcStatusPid = 36;              // 4
inline constexpr size_t kSvcStatusStart = 40;            // 8
inline constexpr size_t kSvcStatusSize = 64;
static_assert(kSvcStatusWords + 7 * 4 == kSvcStatusPid);
static_assert(kSvcStatusStart + 8 + 16 == kSvcStatusSize);

inline constexpr uint16_t kSvcFlagListening = 1;

inline constexpr uint32_t kSvcRequestMagic = 0x43565356;  // "VSVC"
inline constexpr size_t kSvcRequestControl = 8;           // 4
inline constexpr size_t kSvcRequestSize = 16;
static_assert(kSvcRequestControl + 4 + 4 == kSvcRequestSize);

inline constexpr uint32_t kSvcReplyMagic = 0x52565356;  // "VSVR"
inline constexpr size_t kSvcReplyResult = 8;            // 4
inline constexpr size_t kSvcReplyWords = 12;            // 7 x 4
inline constexpr size_t kSvcReplyPid = 40;              // 4
inline constexpr size_t kSvcReplySize = 48;
static_assert(kSvcReplyResult + 4 == kSvcReplyWords);
static_assert(kSvcReplyWords + 7 * 4 == kSvcReplyPid);
static_assert(kSvcReplyPid + 4 + 4 == kSvcReplySize);

// What a status record holds.
struct SvcRecord {
  SERVICE_STATUS status{};
  uint16_t flags = 0;
  uint32_t pid = 0;
  uint64_t start = 0;
};

// Writes the record's bytes (kSvcStatusSize) to out.
void svc_record_encode(const SvcRecord& r, uint8_t* out);

// Reads a record: false unless bytes are exactly kSvcStatusSize long with the
// magic, the version and a state of 1 to 7 (r is then unspecified).
bool svc_record_decode(std::span<const uint8_t> bytes, SvcRecord& r);

// A control request.
void svc_request_encode(uint32_t control, uint8_t* out);
bool svc_request_decode(std::span<const uint8_t> bytes, uint32_t& control);

// A control reply.
struct SvcReply {
  uint32_t result = 0;
  SERVICE_STATUS status{};
  uint32_t pid = 0;
};
void svc_reply_encode(const SvcReply& r, uint8_t* out);
// False unless bytes are exactly kSvcReplySize long with the magic, the
// version and a state of 1 to 7.
bool svc_reply_decode(std::span<const uint8_t> bytes, SvcReply& r);

// Whether a state is one of the seven.
inline bool svc_state_valid(uint32_t state) { return state >= SERVICE_STOPPED && state <= SERVICE_PAUSED; }

}  // namespace vorn::plat
