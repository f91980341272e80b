// The verification report a caller attaches to a table handle (member
// `verify_status`) before running slot 26, and the continue-or-stop decision
// every reportable problem goes through.
//
// What stays true:
// - The record belongs to the caller; verification only writes into it.
//   Without a record, or with its continue flag 0, the first problem ends the
//   check with its status.
// - With the continue flag set, a reportable problem is handed to the
//   callback (with reported_status set during the call), counted, and the
//   check goes on; its message is cleared afterwards.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"

namespace vorn {

struct VdbTable;

inline constexpr uint32_t kVerifyPhaseSize = 32;     // 31 characters and the terminator
inline constexpr uint32_t kVerifyMessageSize = 256;  // 255 characters and the terminator

struct VerifyStatus {
  void (*callback)(VdbTable* t);  // once per reported problem; may be null
  StatusCode last_status;         // the last check's status (cleared after each report)
  StatusCode reported_status;     // valid only during the callback
  int32_t current_index;          // 1-based index or word index being checked; 0 none
  uint32_t rows_checked;          // rows counted by the row scan
  int32_t level;                  // the level the caller runs (set by the caller)
  int32_t words_missing;          // word problems counted at level 9
  uint32_t problems;              // problems reported
  uint8_t row_valid;              // row_id names the row being checked
  uint8_t go_on;                  // the continue flag: non-zero report and go on
  RowId row_id;                   // the row or entry concerned
  RowId second_row_id;            // the other entry of a duplicate key
  char phase[kVerifyPhaseSize];
  char message[kVerifyMessageSize];
};

// The continue-or-stop decision: without a record attached to t, or with its
// continue flag 0, returns status. Otherwise calls the callback (when there
// is one) with reported_status = status, clears reported_status, the message
// and last_status, counts the problem and returns 0.
StatusCode verify_report(VdbTable* t, StatusCode status);
// Formats into the attached record's message (at most 255 characters);
// nothing without a record.
void verify_message(VdbTable* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The message "key='...'" of length key bytes: bytes 0x20 to 0x7F as
// themselves, every other byte as \x and two upper-case hexadecimal digits.
void verify_format_key(VdbTable* t, const uint8_t* key, uint32_t length);
// Names the current phase in the attached record (nothing without one).
void verify_phase(VdbTable* t, const char* phase);

}  // namespace vorn
