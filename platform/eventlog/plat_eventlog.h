// The event log: one append-only record file per log under
// <root>/var/log/vorn ("Application.evt", "System.evt", ...), written by
// event sources and read forwards and backwards by record number, each record
// also mirrored to syslog(3).
//
// What stays true:
// - A log file is a 16-byte file header followed by whole records, each in the
//   record layout below. Record numbers start at 1 and are dense: record n+1
//   follows record n in the file.
// - Every record is appended by one write(2) of the whole record while the
//   writer holds an exclusive open-file-description lock on the log file; the
//   next record number is read from the last record under that lock. Readers
//   hold a shared lock while they look at the file. So threads and processes
//   writing one log never interleave or duplicate records, and a reader never
//   sees half a record.
// - A record left torn by a writer that died mid-write (or a short write) is
//   cut off by the next writer before it appends.
// - A log name other than the logs that exist opens "Application", as the
//   system we stand in for does. "Application", "System" and "Security" always
//   exist; plat_eventlog_create_log adds more.
// - A reader that met a damaged or torn record indexes the file again once it
//   has changed, so it sees the records a writer appends after cutting a torn
//   tail off.
// - Log files and their folder are the sessions' state: they take the mode
//   and group of plat_session_access (plat_access.h), so every session of the
//   system can write and accounts outside the group cannot (with no group
//   set, every account can: the files 0666 in a sticky folder). What a session puts at a
//   log's name is not opened unless it is shared state this process may take
//   (plat_shared_file_trusted): never a link, a FIFO or another file's second
//   name (ERROR_ACCESS_DENIED; ERROR_INVALID_NAME for a link).
// - A reader or a writer waits at most 5 seconds for the lock of a log file
//   (ERROR_TIMEOUT), a crashed thread's last record 2 seconds.
//
// Log file header (all numbers little-endian):
//   offset size field
//   0      4    header size (16)
//   4      4    signature "LfLe" (0x654C664C)
//   8      4    major version (1)
//   12     4    minor version (0)
//
// Record layout (all numbers little-endian; texts are NUL-terminated ANSI):
//   offset size field
//   0      4    length of the whole record (a multiple of 4)
//   4      4    signature "LfLe" (0x654C664C)
//   8      4    record number
//   12     4    time generated, seconds since 1970-01-01 UTC
//   16     4    time written, seconds since 1970-01-01 UTC
//   20     4    event identifier
//   24     2    event type (kEventError, kEventWarning, ...)
//   26     2    number of strings
//   28     2    event category
//   30     2    reserved flags (0)
//   32     4    closing record number (0)
//   36     4    offset of the first string from the record's start
//   40     4    user SID length (0: none)
//   44     4    user SID offset
//   48     4    data length
//   52     4    data offset
//   56     ..   source name, computer name, user SID, strings (one after the
//                other), data; zero bytes up to a multiple of 4
//   len-4  4    length of the whole record again (so the file reads backwards)
//
// The text of an event is not in its record: like the system we stand in
// for, the log keeps the event id and the strings, and a reader takes the
// text from the message file that the source registered (plat_eventlog_text),
// a program whose message table (plat_resource.h) holds the event id's
// message, with the strings as its insertions. The syslog copy of a record
// carries the strings: a writer reads neither the registry nor another file
// (records are also written from a crashed thread's last words, which may
// hold the registry's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::plat {

// Header and record layout (see the tables above).
inline constexpr uint32_t kEvtSignature = 0x654C664C;  // "LfLe"
inline constexpr size_t kEvtFileHeaderSize = 0;        // offset of the header size
inline constexpr size_t kEvtFileSignature = 4;
inline constexpr size_t kEvtFileMajor = 8;
inline constexpr size_t kEvtFileMinor = 12;
inline constexpr size_t kEvtFileHeaderBytes = 16;
inline constexpr uint32_t kEvtFileMajorVersion = 1;

inline constexpr size_t kEvrLength = 0;
inline constexpr size_t kEvrSignature = 4;
inline constexpr size_t kEvrRecordNumber = 8;
inline constexpr size_t kEvrTimeGenerated = 12;
inline constexpr size_t kEvrTimeWritten = 16;
inline constexpr size_t kEvrEventId = 20;
inline constexpr size_t kEvrEventType = 24;
inline constexpr size_t kEvrNumStrings = 26;
inline constexpr size_t kEvrCategory = 28;
inline constexpr size_t kEvrReservedFlags = 30;
inline constexpr size_t kEvrClosingRecord = 32;
inline constexpr size_t kEvrStringOffset = 36;
inline constexpr size_t kEvrSidLength = 40;
inline constexpr size_t kEvrSidOffset = 44;
inline constexpr size_t kEvrDataLength = 48;
inline constexpr size_t kEvrDataOffset = 52;
inline constexpr size_t kEvrSourceName = 56;
inline constexpr size_t kEvrTrailerBytes = 4;  // the repeated length at the end
// The smallest record: fixed part, two empty names, trailer.
inline constexpr size_t kEvrMinLength = 64;
// The largest record the log accepts.
inline constexpr size_t kEvrMaxLength = 0x3FFF8;
static_assert(kEvrDataOffset + 4 == kEvrSourceName);
static_assert(kEvrSourceName + 2 + 2 + kEvrTrailerBytes == kEvrMinLength);

// Event types.
inline constexpr uint16_t kEventSuccess = 0x0000;
inline constexpr uint16_t kEventError = 0x0001;
inline constexpr uint16_t kEventWarning = 0x0002;
inline constexpr uint16_t kEventInformation = 0x0004;
inline constexpr uint16_t kEventAuditSuccess = 0x0008;
inline constexpr uint16_t kEventAuditFailure = 0x0010;

// Read flags: exactly one of sequential or seek, and one of forwards or
// backwards.
inline constexpr uint32_t kEventReadSequential = 0x0001;
inline constexpr uint32_t kEventReadSeek = 0x0002;
inline constexpr uint32_t kEventReadForwards = 0x0004;
inline constexpr uint32_t kEventReadBackwards = 0x0008;

// An open log (for reading) or a registered event source (for reporting).
struct EventLog;

// Opens a log for reading (OpenEventLog). server is null, empty, "." or this
// machine's name (with or without leading backslashes); another machine fails
// with ERROR_BAD_NETPATH. An unknown log name opens "Application". The file is
// created when missing. Null on failure, with the last error set.
EventLog* plat_eventlog_open(const char* server, const char* log);

// Registers an event source (RegisterEventSource): a handle through which
// plat_eventlog_report appends records under that source name to the
// "Application" log. Null on failure (last error set).
EventLog* plat_eventlog_register_source(const char* server, const char* source);

// Closes a handle of either kind (CloseEventLog / DeregisterEventSource).
// False with ERROR_INVALID_HANDLE for null.
bool plat_eventlog_close(EventLog* log);

// Appends one record (ReportEvent) with the current time, this machine's name,
// the given SID bytes (none when sid_len is 0), strings and data. Only on a
// source handle (else ERROR_INVALID_HANDLE); a record over kEvrMaxLength fails
// with ERROR_INVALID_PARAMETER; a write failure with the errno's error (the
// log is left as it was). The record is also sent to syslog.
bool plat_eventlog_report(EventLog* log, uint16_t type, uint16_t category, uint32_t event_id, const void* sid,
                          size_t sid_len, const char* const* strings, uint16_t num_strings, const void* data,
                          size_t data_len);

// A record prepared ahead for a writer that may have to append it from a
// fault handler: the source, the computer name, the SID and every string
// but the last are laid out, and the "Application" log opened, while the
// process is sound. Null on failure (last error set).
struct EventLogPrepared;
EventLogPrepared* plat_eventlog_prepare(const char* source, uint16_t type, uint16_t category, uint32_t event_id,
                                        const void* sid, size_t sid_len, const char* const* strings,
                                        uint16_t num_strings);
// How much of the last string a record built in size bytes can hold.
size_t plat_eventlog_prepared_room(const EventLogPrepared* p, size_t size);
// Appends the prepared record with text as its last string (cut to what
// buf, size bytes of scratch for the record, holds), stamped with the
// current time. Async-signal-safe: no heap, no lock of the process; the
// log's file lock is tried for at most two seconds; the record goes to the
// log file only (syslog is not safe to call there).
bool plat_eventlog_report_prepared(EventLogPrepared* p, const char* text, void* buf, size_t size);
void plat_eventlog_prepared_free(EventLogPrepared* p);

// Reads whole records into buf (ReadEventLog): as many as fit, starting at the
// handle's position (sequential) or at record (seek), going forwards or
// backwards. A first sequential read starts at the oldest record (forwards) or
// the newest (backwards); each read moves the position past what it returned.
// Failures (last error): ERROR_HANDLE_EOF when no record is left;
// ERROR_INSUFFICIENT_BUFFER, with *needed set to the next record's length, when
// not even one fits; ERROR_INVALID_PARAMETER for bad flags or a seek to a
// record that does not exist; ERROR_EVENTLOG_FILE_CORRUPT for a damaged file.
bool plat_eventlog_read(EventLog* log, uint32_t flags, uint32_t record, void* buf, size_t size, uint32_t* read,
                        uint32_t* needed);

// The number of records and the oldest record number (0 when empty).
bool plat_eventlog_count(EventLog* log, uint32_t* count);
bool plat_eventlog_oldest(EventLog* log, uint32_t* oldest);

// Makes a log of that name exist (its file is created). False, with
// ERROR_INVALID_NAME, for an empty name or one holding "/", "\" or "..".
bool plat_eventlog_create_log(const char* log);

// The root-relative path of the file that holds a log (after the unknown-name
// rule), e.g. "/var/log/vorn/Application.evt".
std::string plat_eventlog_file(const char* log);

// One record taken apart; the texts are copies.
struct EventRecord {
  uint32_t length = 0;
  uint32_t record_number = 0;
  uint32_t time_generated = 0;
  uint32_t time_written = 0;
  uint32_t event_id = 0;
  uint16_t event_type = 0;
  uint16_t category = 0;
  std::string source;
  std::string computer;
  std::vector<uint8_t> sid;
  std::vector<std::string> strings;
  std::vector<uint8_t> data;
};

// Takes apart the record that begins at rec, of at most size bytes. False when
// the bytes are not one whole, consistent record (every offset and length is
// checked against the record).
bool plat_eventlog_parse(const void* rec, size_t size, EventRecord& out);

// The registry key under HKEY_LOCAL_MACHINE that registers an event source of
// a log: "SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>".
std::string plat_eventlog_source_key(const char* log, const char* source);

// The message files registered for a source of a log (after the unknown-name
// rule): the value EventMessageFile of its key (REG_EXPAND_SZ or REG_SZ),
// split at ";", each with %NAME% replaced by the environment variable NAME
// where it is set. False, with the registry's error (ERROR_FILE_NOT_FOUND),
// when the source registered none.
bool plat_eventlog_message_files(const char* log, const char* source, std::vector<std::string>& files);

// The text of a record of a log: the message of its event id in the first of
// its source's message files that has it, formatted with the record's
// strings as insertions %1, %2, ... (plat_msgformat.h). False, with the last
// error set, when the source has no message file, no file can be read
// (plat_res_open_file's errors) or has the message (ERROR_MR_MID_NOT_FOUND),
// or the message wants more strings than the record has
// (ERROR_INVALID_PARAMETER).
bool plat_eventlog_text(const char* log, const EventRecord& record, std::string& text);

}  // namespace vorn::plat
