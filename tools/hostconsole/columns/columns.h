// The console's table of process columns: what it shows of each partition
// entry of the process-status segment, in display order. The Processes page
// shows the columns as list columns; the command-line listing (-b) prints the
// shown ones with their console formats.
//
// Every cell reads the entry only inside its own field (offsets in
// runtime/pstat/pstat_layout.h and below): a text field without a NUL ends at
// the field's end, and a number from the entry that indexes a table of the
// segment is range-checked first. An entry is at least kPstatMinEntrySize
// bytes (the attach refuses smaller ones), so every fixed offset lies inside
// it; the UUID is read only from entries that hold one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// Entry fields read only here (the others are in pstat_layout.h).
inline constexpr uint32_t kPeUserMessage = 0;  // 8: message the session program set
inline constexpr uint32_t kPeUserMessageLen = 8;
inline constexpr uint32_t kPeProgrammable = 13;  // 1: 'P' when programmable
inline constexpr uint32_t kPeLastError1 = 24;    // 1: last error, first number
inline constexpr uint32_t kPeDevice = 28;        // 1: device number, or event code when blocked
inline constexpr uint32_t kPeLastError2 = 48;    // 1: last error, second number
inline constexpr uint32_t kPeChild = 64;         // 2: child
inline constexpr uint32_t kPeChain = 66;         // 2: chain
inline constexpr uint32_t kPeClientIpv4 = 68;    // 4: client IPv4 address, first octet most significant
inline constexpr uint32_t kPeHeapKbLow = 72;     // 2: heap memory in KB, bits 0-15
inline constexpr uint32_t kPeTermType = 74;      // 1: terminal type code
inline constexpr uint32_t kPeMacHigh = 108;      // 2: client MAC address, big-endian, first two bytes
inline constexpr uint32_t kPeMacLow = 110;       // 4: the other four, big-endian
inline constexpr uint32_t kPeHeapKbHigh = 122;   // 1: heap memory in KB, bits 16-23
inline constexpr uint32_t kPeInstanceId = 124;   // 4: instance id

// Version bytes from which the client name and the heap size's high byte are
// kept.
inline constexpr uint8_t kPeClientNameVersion = 0x50;

// The cell text size the formatters are given.
inline constexpr size_t kColumnCellSize = 256;
// The title line's buffer per column.
inline constexpr size_t kColumnTitleSize = 512;

// Writes the cell of partition's entry into buffer (size bytes, always
// terminated); returns its length.
using ColumnFormatter = int (*)(char* buffer, size_t size, const uint8_t* entry, int partition);
// The word for the cell's code, or null (unknown code, or a column without
// one).
using ColumnDescriber = const char* (*)(const uint8_t* entry);

struct ProcessColumn {
  const char* title;
  int description;  // string id
  int width;        // pixels
  bool shown;
  bool right;
  ColumnFormatter format;
  ColumnDescriber describe;
  const char* console_format;  // "%-<n>s": the -b listing's padding
  const char* settings_name;   // null for the first column
};

inline constexpr size_t kProcessColumns = 27;

// The table (shown flags and console formats may be changed by the settings
// and the presets).
ProcessColumn* process_columns();

// Restores the table's shown flags and console formats as built.
void process_columns_reset();

// The cell of column for partition's entry as the page and the -b listing
// show it: the column's formatter's text (buffer, size bytes, always
// terminated) with every control character masked (text_controls_mask), as
// the session program writes the entry's texts (a user id holding an escape
// sequence must not act on the terminal or the list). Returns its length.
int process_column_cell(const ProcessColumn& column, char* buffer, size_t size, const uint8_t* entry, int partition);

// text padded as a console format "%-<width>s" or "%<width>s" asks, into
// buffer (size bytes, always terminated; a longer text is kept whole as far
// as it fits). Any other format gives the text as it is. Returns the length.
int console_format_apply(const char* format, const char* text, char* buffer, size_t size);

// Rebuilds the terminal group table that the "T" column reads from the
// attached segment's marked entries (in partition order).
void process_columns_groups_rebuild();

// Resets the terminal group table to empty.
void process_columns_groups_clear();

}  // namespace vorn
