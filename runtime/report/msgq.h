// The message-queue client. Once per process, and only when its configuration
// file exists, the client binds the separate message-queue library and
// forwards log lines and performance-metric events to it through the
// operation table that the library's one entry point, vMsgQueueInit, returns.
//
// The library: "vmsgq.dll" in the library's own texts; the file looked for is
// its shared-object name under the platform's naming rule (plat_dll_file_name:
// "libvmsgq.so"), in the first of these folders that holds it: the
// installation folder (VORNDIR), the running program's folder, the folders of
// VORNPATH, or of PATH when VORNPATH is unset (";" or ":" separated). Relative
// and empty folders are skipped: the current directory is never searched. It
// is loaded with dll_load, which refuses a file that it, or a folder on the
// way to it, can be written by accounts other than its owner and root.
//
// The configuration file, in the configuration folder (config_folder):
// "msgq.<SERVICE>.conf" when SERVICE is set and that file exists, else
// "msgq.conf". The client only checks that it exists and that neither it nor
// a folder on the way to it can be written by other accounts; reading it
// belongs to the message-queue configuration.
//
// States: UNDECIDED -> DECIDED [msgq_available: configuration missing, or
// present and secure]; DECIDED -> UNDECIDED [msgq_available: the library's
// open slot failed]; an insecure or unusable configuration stays UNDECIDED.
// Once decided, the queue is available exactly while the library and its
// table are bound; a failed binding step leaves it unavailable for good.
// Every reason why the queue is unavailable goes into one 256-character
// message buffer (msgq_get_text hands it out); nothing is printed.
#pragma once

#include <cstdint>

namespace vorn {

extern "C" {

// One "key=value" attribute of a log line or metric event; a list built on the
// caller's stack, valid only during the call.
struct MsgQueueAttr {
  MsgQueueAttr* next;
  const char* text;
};

// The generic shape of the slots whose meaning lies in the queue library.
typedef intptr_t (*MsgqPassFn)(intptr_t, intptr_t, intptr_t, intptr_t);

// The operation table that vMsgQueueInit returns (interface version 8), by
// slot position.
struct MsgQueueOps {
  // 0: start-up (0, session identity, reason buffer, its size) -> non-zero
  //    when the queue is usable; also (number, text, null, 0) from
  //    msgq_open_text.
  int (*open)(intptr_t number, const void* arg, char* buf, int size);
  MsgqPassFn slot1;
  MsgqPassFn slot2;
  MsgqPassFn slot3;
  // 4: one log line or metric event.
  void (*log)(const char* user, const uint8_t* session, uint16_t partition, const char* name,
              const MsgQueueAttr* attrs);
  MsgqPassFn slot5;
  // 6: a text of the queue library into buf.
  int (*get_text)(intptr_t number, char* buf, int size);
  // 7: a named message.
  intptr_t (*send_named)(const char* user, const uint8_t* session, uint16_t partition, intptr_t number,
                         const char* name, intptr_t arg);
  MsgqPassFn slot8;
  MsgqPassFn slot9;
};

// The library's entry point: the table for the interface version asked for,
// or null when the library does not speak it.
typedef const MsgQueueOps* (*MsgQueueInitFn)(int version);

}  // extern "C"

inline constexpr int kMsgqInterfaceVersion = 8;
inline constexpr const char* kMsgqLibraryName = "vmsgq.dll";
inline constexpr const char* kMsgqEntryName = "vMsgQueueInit";
inline constexpr int kMsgqReasonSize = 256;

// Answers of msgq_check_config.
inline constexpr int kMsgqConfigFound = 0;
inline constexpr int kMsgqConfigMissing = 1;
inline constexpr int kMsgqConfigInsecure = 2;

// 1 when the queue is usable, else 0. While undecided, checks the
// configuration and binds the library (see the states above); once decided it
// costs one flag test.
int msgq_available();

// Sends a log line or metric event (slot 4) with the user name, the session
// identity and this process's partition number, when the queue is available.
// errno is the same after the call as before it.
void msgq_log(const char* name, const MsgQueueAttr* attrs);

// Slot 7 with the user name, session identity, partition number, number, name
// and arg; 0 without the queue, and 0 (nothing sent) for a name that begins,
// case-blind, with "vorn".
intptr_t msgq_send_named(intptr_t number, const char* name, intptr_t arg);

// Empties buf, then: without the queue copies the reason text into it and
// returns 0; with it returns slot 6's result for (number, buf, size).
int msgq_get_text(intptr_t number, char* buf, int size);

// Formats at most size - 1 characters and passes (number, text) to slot 0;
// 0 without the queue.
int msgq_open_text(intptr_t number, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Slots 0, 3, 8 and 9 with the caller's own arguments; 0 without the queue.
int msgq_op0(intptr_t number, const void* arg, char* buf, int size);
intptr_t msgq_op3(intptr_t a, intptr_t b, intptr_t c, intptr_t d);
intptr_t msgq_op8(intptr_t a, intptr_t b, intptr_t c, intptr_t d);
intptr_t msgq_op9(intptr_t a, intptr_t b, intptr_t c, intptr_t d);

// Only the library-binding steps of msgq_available (no configuration check):
// 1 when the library and its table are bound, else 0 with the reason set.
int msgq_load_library();
// Only the configuration-file steps: kMsgqConfigFound, kMsgqConfigMissing,
// kMsgqConfigInsecure or another non-zero value; sets the reason text.
int msgq_check_config();
// Frees the library and forgets the table (the decided state stays).
void msgq_unload();
// Back to the state at process start: unbound, undecided, no reason. For
// tests and for a process that has changed its configuration.
void msgq_reset();
// The path that the last configuration check examined ("" before the first).
const char* msgq_config_path();

// Where the client's identity comes from: the user name (default: the
// remembered user name of runtime/install.h) and the partition number
// (default 0: no partition entry; the process-status code registers itself
// when it claims an entry). The session identity comes from
// event_log_session_uuid (runtime/eventlog.h). Null restores a default.
using MsgqUserNameFn = const char* (*)();
using MsgqPartitionFn = uint16_t (*)();
void msgq_set_user_name_fn(MsgqUserNameFn fn);
void msgq_set_partition_fn(MsgqPartitionFn fn);

// Processor time of the process in microseconds; 1, or 0 with both set to 0.
int process_cpu_times(uint64_t* user_us, uint64_t* kernel_us);
// A count of 100-nanosecond units in microseconds.
uint64_t filetime_to_us(uint64_t units);
// Moves the first count bytes of buf one place up (byte count-1 to count, ...,
// byte 0 to 1).
void text_shift_right(char* buf, int count);

}  // namespace vorn
