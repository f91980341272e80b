// The process column table: one row per column, each with its cell formatter
// over the entry's bytes (little-endian numbers through get_le, except the
// MAC address, which the session stores big-endian).
#include "tools/hostconsole/columns/columns.h"

#include <cstdio>
#include <cstring>

#include "runtime/base/bytes.h"
#include "runtime/base/session.h"
#include "runtime/base/syshelp.h"
#include "runtime/base/text.h"
#include "runtime/pstat/pstat.h"
#include "runtime/time/datetext.h"
#include "tools/common/signal/sigsend.h"

namespace vorn {
namespace {

// Turns the raw bytes of a process entry into the text cells of a process list. process_columns
// hands out a writable table copied from kColumnsBuilt, process_column_cell runs a row's formatter
// and masks control characters in the result, and console_format_apply pads a text to a column's
// width. The formatters share one contract: they write at most the buffer's size with the NUL and
// return the length without it. The group cell also depends on g_groups, which
// process_columns_groups_rebuild must fill beforehand. The table and the groups are process-wide
// and have no lock.
constexpr size_t kGroupSlots = 10;
uint16_t g_groups[kGroupSlots] = {};

constexpr size_t kAgeTextSize = 64;

// snprintf's length, kept to what the buffer holds.
int clamp_length(int n, size_t size) {
  // snprintf returns the length it wanted: 20 characters into 8 bytes gives 20, of which 7 are
  // there. A negative result, an encoding error, counts as an empty text.
  if (n < 0 || size == 0) return 0;
  return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

int put_text(char* buffer, size_t size, const char* text, size_t length) {
  if (size == 0) return 0;
  // The length rules, not a NUL, so fixed-width fields can be copied directly. 12 bytes into a
  // buffer of 8 become 7 and the NUL.
  const size_t n = length < size ? length : size - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

int put_char(char* buffer, size_t size, char c) { return put_text(buffer, size, &c, 1); }
int put_empty(char* buffer, size_t size) { return put_text(buffer, size, "", 0); }

uint32_t u8_at(const uint8_t* entry, uint32_t offset) { return entry[offset]; }
uint32_t u16_at(const uint8_t* entry, uint32_t offset) { return static_cast<uint32_t>(get_le(entry + offset, 2)); }
uint32_t u32_at(const uint8_t* entry, uint32_t offset) { return static_cast<uint32_t>(get_le(entry + offset, 4)); }
// The system is asked at each call, so two cells of one row can disagree when the process ends
// between them.
bool process_alive(const uint8_t* entry) { return process_exists(u32_at(entry, kPePid)) != 0; }

// "%d" or "%.4d" of a 16-bit field.
int field_u16(char* b, size_t n, const uint8_t* e, uint32_t offset) {
  return clamp_length(std::snprintf(b, n, "%d", static_cast<int>(u16_at(e, offset))), n);
}
// The precision pads with zeros: 7 becomes "0007".
int field_u16_4(char* b, size_t n, const uint8_t* e, uint32_t offset) {
  return clamp_length(std::snprintf(b, n, "%.4d", static_cast<int>(u16_at(e, offset))), n);
}

// A star marks an entry whose process no longer exists.
int cell_alive(char* b, size_t n, const uint8_t* e, int) { return put_char(b, n, process_alive(e) ? ' ' : '*'); }
// The partition number comes from the caller and is not read from the entry.
int cell_part(char* b, size_t n, const uint8_t*, int partition) {
  return clamp_length(std::snprintf(b, n, "%d", partition), n);
}
int cell_term(char* b, size_t n, const uint8_t* e, int) { return field_u16(b, n, e, kPeTerminal); }
int cell_usermsg(char* b, size_t n, const uint8_t* e, int) {
  // A text that fills its field has no NUL, so the search for the end stops at the field's length.
  return put_text(b, n, reinterpret_cast<const char*>(e + kPeUserMessage),
                  strnlen(reinterpret_cast<const char*>(e + kPeUserMessage), kPeUserMessageLen));
}
int cell_userid(char* b, size_t n, const uint8_t* e, int) { return pstat_get_terminal_name(e, b, n); }
int cell_global_name(char* b, size_t n, const uint8_t* e, int) {
  return put_text(b, n, reinterpret_cast<const char*>(e + kPeGlobalName),
                  strnlen(reinterpret_cast<const char*>(e + kPeGlobalName), kPeGlobalNameLen));
}
int cell_version(char* b, size_t n, const uint8_t* e, int) {
  return clamp_length(std::snprintf(b, n, "%02X", u8_at(e, kPeVersion)), n);
}
int cell_error(char* b, size_t n, const uint8_t* e, int) {
  // A first byte of zero means no error, whatever the second holds. Otherwise the first is
  // hexadecimal and the second decimal: 5 and 7 give "05.007".
  if (e[kPeLastError1] == 0) return put_empty(b, n);
  return clamp_length(std::snprintf(b, n, "%02X.%03d", u8_at(e, kPeLastError1), static_cast<int>(e[kPeLastError2])), n);
}
int cell_device(char* b, size_t n, const uint8_t* e, int) {
  return clamp_length(std::snprintf(b, n, "%02X", u8_at(e, kPeDevice)), n);
}
int cell_pid(char* b, size_t n, const uint8_t* e, int) {
  const uint32_t pid = u32_at(e, kPePid);
  // The number of a process that is gone stands in parentheses, as "(1234)".
  return clamp_length(std::snprintf(b, n, process_alive(e) ? "%u" : "(%u)", pid), n);
}
int cell_child(char* b, size_t n, const uint8_t* e, int) { return field_u16_4(b, n, e, kPeChild); }
int cell_chain(char* b, size_t n, const uint8_t* e, int) { return field_u16_4(b, n, e, kPeChain); }
int cell_memory(char* b, size_t n, const uint8_t* e, int) {
  int kb = 0;
  // Entries of an earlier version are not asked for the heap fields and count as 0. Otherwise the
  // high byte counts units of 65536: high 1 and low 16 give 65552.
  if (e[kPeVersion] >= kPeClientNameVersion) {
    kb = static_cast<int>((u8_at(e, kPeHeapKbHigh) << 16) + u16_at(e, kPeHeapKbLow));
  }
  // A precision of zero prints nothing for the value 0, so an unknown or zero size leaves the cell
  // empty.
  return clamp_length(std::snprintf(b, n, "%.d", kb), n);
}
int cell_last_access(char* b, size_t n, const uint8_t* e, int) {
  char age[kAgeTextSize];
  age_format(static_cast<int64_t>(u32_at(e, kPeLastAccess)), age, sizeof age);
  return put_text(b, n, age, strnlen(age, sizeof age));
}
int cell_glob(char* b, size_t n, const uint8_t* e, int) { return field_u16(b, n, e, kPeGlobPart); }
int cell_text(char* b, size_t n, const uint8_t* e, int) { return field_u16(b, n, e, kPeTextPart); }
int cell_data(char* b, size_t n, const uint8_t* e, int) { return field_u16(b, n, e, kPeDataPart); }
int cell_status(char* b, size_t n, const uint8_t* e, int) {
  // A zero state becomes a blank, since a NUL in the cell would end the text early.
  return put_char(b, n, e[kPeState] == 0 ? ' ' : static_cast<char>(e[kPeState]));
}
int cell_programmable(char* b, size_t n, const uint8_t* e, int) {
  return put_char(b, n, e[kPeProgrammable] == 'P' ? 'P' : ' ');
}
int cell_group(char* b, size_t n, const uint8_t* e, int) {
  // The entry's hash is looked up in the table of the last rebuild; the number means something
  // only in relation to that table.
  const int group = group_index(static_cast<uint16_t>(u16_at(e, kPeTermHash)), g_groups);
  return clamp_length(std::snprintf(b, n, "%d", group), n);
}
// The client's name is a text of its 16-byte field; one that fills the field
// has no NUL and ends with the field.
int cell_client(char* b, size_t n, const uint8_t* e, int) {
  const char* name = reinterpret_cast<const char*>(e + kPeClientAddr);
  const size_t length = strnlen(name, kPeClientAddrLen);
  // The name needs both a recent enough version and a non-empty field; otherwise the IPv4 address
  // is shown.
  if (e[kPeVersion] >= kPeClientNameVersion && length != 0) return put_text(b, n, name, length);
  const uint32_t ip = u32_at(e, kPeClientIpv4);
  if (ip == 0) return put_char(b, n, '?');
  return clamp_length(std::snprintf(b, n, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF), n);
}
// The terminal number names a per-partition word (1-based) only when the
// segment has that many.
int cell_serial(char* b, size_t n, const uint8_t* e, int) {
  const uint32_t terminal = u16_at(e, kPeTerminal);
  const PstatLayout layout = pstat_layout();
  const uint8_t* header = pstat_header();
  // Terminal 0 must be turned away before the subtraction below, which is unsigned and would wrap
  // to a huge index. The upper limit keeps the read within the words the layout declares.
  if (terminal == 0 || header == nullptr || terminal > layout.part_words) return put_empty(b, n);
  // Words are 4 bytes and numbered from 1, so terminal 3 reads at 8 bytes past part_words_offset.
  const uint32_t word = static_cast<uint32_t>(get_le(header + layout.part_words_offset + 4 * (terminal - 1), 4));
  if (word == 0) return put_empty(b, n);
  return clamp_length(std::snprintf(b, n, "%.5u", word), n);
}
int cell_term_type(char* b, size_t n, const uint8_t* e, int) {
  const char c = static_cast<char>(e[kPeTermType]);
  // The test for 0 is needed because strchr also finds the string's closing NUL, which would let a
  // zero byte pass as a known type.
  return put_char(b, n, c != 0 && std::strchr("NTFHBWPS", c) != nullptr ? c : '?');
}
int cell_mac(char* b, size_t n, const uint8_t* e, int) {
  // The address is put together from two high and four low bytes, most significant first: 00 1A
  // and 2B 3C 4D 5E print as "001A2B3C4D5E".
  const uint32_t high = (static_cast<uint32_t>(e[kPeMacHigh]) << 8) | e[kPeMacHigh + 1];
  uint32_t low = 0;
  for (uint32_t i = 0; i < 4; ++i) low = (low << 8) | e[kPeMacLow + i];
  // An address of all zeros is shown as an empty cell.
  if (high == 0 && low == 0) return put_empty(b, n);
  return clamp_length(std::snprintf(b, n, "%04X%08X", high, low), n);
}
int cell_vid(char* b, size_t n, const uint8_t* e, int) {
  return clamp_length(std::snprintf(b, n, "%u", u32_at(e, kPeInstanceId)), n);
}
int cell_conn_type(char* b, size_t n, const uint8_t* e, int) {
  static const char* const kNames[] = {"Unknown", "Background", "Legacy", "Conn Mgr"};
  const uint32_t type = e[kPeConnType];
  // The limit is the number of names in kNames and must change with it; a type of 7 prints as "7".
  if (type < 4) return put_text(b, n, kNames[type], std::strlen(kNames[type]));
  return clamp_length(std::snprintf(b, n, "%u", type), n);
}
int cell_uuid(char* b, size_t n, const uint8_t* e, int) {
  // Smaller entries end before the field, so the size is checked before the bytes are touched.
  if (pstat_layout().entry_size < kPeUuidMinEntrySize) return put_empty(b, n);
  return static_cast<int>(uuid_to_text(b, n, e + kPeSessionUuid, true));
}

const char* describe_device(const uint8_t* e) {
  // The cases are decimal while the cell prints hexadecimal: 250 is shown as "FA". A code without
  // a case has no description, and the result is null.
  switch (e[kPeDevice]) {
    case 0:
      return "Running";
    case 1:
      return "Idle session";
    case 250:
      return "Idle SOAP server";
    case 251:
      return "$BREAK";
    case 252:
      return "Executing SHELL";
    case 253:
      return "$IF";
    case 254:
      return "$LOCK";
    case 255:
      return "$OPEN";
    default:
      return nullptr;
  }
}
const char* describe_status(const uint8_t* e) {
  // A state that is blank or not listed gives null, while its cell still shows the raw character.
  switch (e[kPeState]) {
    case 'A':
      return "Attached";
    case 'D':
      return "Detached";
    case 'F':
      return "$RELEASE parent";
    case 'R':
      return "Reattach";
    case 'S':
      return "Stop";
    case 'W':
      return "Wait";
    default:
      return nullptr;
  }
}
const char* describe_term_type(const uint8_t* e) {
  // These are the same eight letters that cell_term_type accepts; a new type has to be added in
  // both places, or its cell shows '?'.
  switch (e[kPeTermType]) {
    case 'B':
      return "Batch";
    case 'F':
      return "VClient";
    case 'H':
      return "Browser client";
    case 'N':
      return "Background";
    case 'P':
      return "Pseudo session";
    case 'S':
      return "Support";
    case 'T':
      return "Text";
    case 'W':
      return "SOAP Server";
    default:
      return nullptr;
  }
}

// clang-format off
constexpr ProcessColumn kColumnsBuilt[kProcessColumns] = {
  {" ",           44, 20, true,  false, cell_alive,        nullptr,            "%-4s",  nullptr},
  {"PART",        44, 50, true,  true,  cell_part,         nullptr,            "%-5s",  "SortByPartNo"},
  {"TERM",        45, 50, true,  true,  cell_term,         nullptr,            "%-5s",  "SortByTermNo"},
  {"USERMSG",     46, 50, true,  false, cell_usermsg,      nullptr,            "%-9s",  "SortByUserMessage"},
  {"USERID",      47, 50, true,  false, cell_userid,       nullptr,            "%-8s",  "SortByUser"},
  {"@NAME",       48, 50, true,  false, cell_global_name,  nullptr,            "%-9s",  "SortByGlobalName"},
  {"VER",         60, 50, true,  false, cell_version,      nullptr,            "%-3s",  "SortByVersion"},
  {" ERR",        61, 50, true,  false, cell_error,        nullptr,            "%-7s",  "SortByLastError"},
  {"DEV",         62, 50, true,  false, cell_device,       describe_device,    "%-3s",  "SortByDeviceAddress"},
  {" PID",        63, 50, true,  true,  cell_pid,          nullptr,            "%-8s",  "SortByProcessID"},
  {"CHILD",       69, 50, true,  false, cell_child,        nullptr,            "%-6s",  "SortByChild"},
  {"CHAIN",       68, 50, true,  false, cell_chain,        nullptr,            "%-6s",  "SortByChain"},
  {"Memory/kb",   64, 50, true,  true,  cell_memory,       nullptr,            "%-6s",  "SortByMemory"},
  {"Last Access", 65, 50, true,  false, cell_last_access,  nullptr,            "%-7s",  "SortByAccessTime"},
  {"GLOB",        49, 50, true,  true,  cell_glob,         nullptr,            "%-5s",  "SortByGlobalPart"},
  {"TEXT",        50, 50, true,  true,  cell_text,         nullptr,            "%-5s",  "SortByTextPart"},
  {"DATA",        51, 50, true,  true,  cell_data,         nullptr,            "%-5s",  "SortByDataPart"},
  {"S",           52, 20, true,  false, cell_status,       describe_status,    "%-2s",  "SortByTermStatus"},
  {"P",           53, 20, true,  false, cell_programmable, nullptr,            "%-2s",  "SortByProgrammability"},
  {"T",           54, 20, true,  false, cell_group,        nullptr,            "%-2s",  "SortByTermFileGroup"},
  {"IPADDR",      66, 50, true,  false, cell_client,       nullptr,            "%-16s", "SortByClientPC"},
  {"SERIAL",      67, 50, true,  false, cell_serial,       nullptr,            "%-7s",  "SortByVTXSerial"},
  {"F",           55, 20, true,  false, cell_term_type,    describe_term_type, "%-1s",  "SortByTermType"},
  {"MAC Address", 56, 20, true,  false, cell_mac,          nullptr,            "%-13s", "SortByMacAddress"},
  {"VID",         57, 50, true,  false, cell_vid,          nullptr,            "%-7s",  "SortByVid"},
  {"ConnType",    58, 20, false, false, cell_conn_type,    nullptr,            "%-9s",  "SortByConnectType"},
  {"UUID",        59, 20, false, false, cell_uuid,         nullptr,            "%-37s", "SortByUuid"},
};
// clang-format on

ProcessColumn g_columns[kProcessColumns] = {};
bool g_columns_made = false;

}  // namespace

ProcessColumn* process_columns() {
  // The table is filled at first use. Callers get the live array, so what they change stays in
  // force for everyone until the next reset.
  if (!g_columns_made) process_columns_reset();
  return g_columns;
}

void process_columns_reset() {
  // Copying the constant rows over the live ones drops every change made through process_columns.
  for (size_t i = 0; i < kProcessColumns; ++i) g_columns[i] = kColumnsBuilt[i];
  g_columns_made = true;
}

int process_column_cell(const ProcessColumn& column, char* buffer, size_t size, const uint8_t* entry, int partition) {
  if (size == 0) return 0;
  // The length is limited once more because some formatters return the result of a helper as it
  // is; the masking below must not run past the buffer.
  const int n = clamp_length(column.format(buffer, size, entry, partition), size);
  (void)text_controls_mask(buffer, static_cast<size_t>(n));
  return n;
}

// The format is parsed by hand and not given to printf. "%s", "%5s" and "%-5s" are understood:
// "12" becomes "   12" with the second and "12   " with the third. With any other format, or null,
// the text is copied without padding.
int console_format_apply(const char* format, const char* text, char* buffer, size_t size) {
  if (size == 0) return 0;
  const size_t length = std::strlen(text);
  const char* p = format;
  bool left = false;
  size_t width = 0;
  // A null or empty format makes padded false, and each later look at p is guarded by padded, so
  // nothing past the end is read.
  bool padded = p != nullptr && *p++ == '%';
  if (padded && *p == '-') {
    left = true;
    ++p;
  }
  while (padded && *p >= '0' && *p <= '9' && width < 4096) width = width * 10 + static_cast<size_t>(*p++ - '0');
  // The format must end right after the 's'. The digit loop stops once the width reaches 4096,
  // which keeps it from overflowing; in "%99999s" a digit is then left over, the match fails and
  // no padding is done.
  padded = padded && p[0] == 's' && p[1] == '\0';
  // Width 8 and a text of 3 give 5 blanks. A text longer than the width is not cut to it, only to
  // the buffer.
  const size_t pad = padded && width > length ? width - length : 0;
  size_t at = 0;
  auto put = [&](const char* bytes, size_t n) {
    // One byte stays reserved for the NUL. at does not pass size - 1, so the subtraction cannot
    // wrap.
    const size_t room = size - 1 - at;
    const size_t k = n < room ? n : room;
    std::memcpy(buffer + at, bytes, k);
    at += k;
  };
  auto put_blanks = [&](size_t n) {
    while (n-- > 0 && at < size - 1) buffer[at++] = ' ';
  };
  // Blanks go in front for right alignment and behind for left; in a short buffer, leading blanks
  // can therefore push out the text.
  if (!left) put_blanks(pad);
  put(text, length);
  if (left) put_blanks(pad);
  buffer[at] = '\0';
  return static_cast<int>(at);
}

// Call this before formatting rows whose terminals may have changed; the group cells otherwise
// still follow the earlier table.
void process_columns_groups_rebuild() { (void)terminal_group_table(g_groups); }

// Puts the table back to the zeros it holds before the first rebuild.
void process_columns_groups_clear() { std::memset(g_groups, 0, sizeof g_groups); }

}  // namespace vorn
