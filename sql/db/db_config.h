// Where a database's description comes from: the configuration reader over
// the four forms of the system's configuration (a configuration table of
// 480-byte source records, a line list, an INI-style text, the XML service
// document), the INI reader, the line-list reader, the listing of the
// configured databases, and the process's last-open-error text.
//
// What stays true:
// - A configuration is untrusted input. A text is read whole only up to
//   kDbConfigTextMax bytes; every name, key and value is bounded before it is
//   copied; a catalogue or permissions path that does not fit its source
//   record field is refused (kDbStatusConfigParse), never cut.
// - A reader owns what it holds (table, channel, document, text) until
//   db_reader_close, which accepts a half-opened reader. A failed open leaves
//   the reader empty.
// - Nothing here runs threads or takes locks; the OPTIMIZATION and WORKSPACE
//   settings an INI text carries change process-wide settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/base/status.h"

namespace vorn {

struct Channel;
struct VdbDatabase;
struct VdbTable;
struct XmlNode;

// ---- Statuses (besides those of database.h) -------------------------------------
inline constexpr StatusCode kDbStatusNoSection = 0x00010066;        // the INI text has no section of that name
inline constexpr StatusCode kDbStatusNoLine = 0x00020009;           // the line list has no further record
inline constexpr StatusCode kDbStatusNoIniSection = 0x00020024;     // the INI listing has no further section
inline constexpr StatusCode kDbStatusNoCurrentService = 0x0002002D; // the XML listing has no current service

// ---- Source records ----------------------------------------------------------------
// One database's description, blank-padded text fields (byte 0 unused):
//   bytes   1-32   database name (the key of index 1 of a configuration table)
//   bytes  33-96   description
//   bytes  97-352  catalogue path
//   bytes 353-416  permissions path
//   bytes 417-479  unused
inline constexpr size_t kDbSourceRecordSize = 480;
inline constexpr size_t kDbSourceName = 1;
inline constexpr size_t kDbSourceNameWidth = 32;
inline constexpr size_t kDbSourceDescription = 33;
inline constexpr size_t kDbSourceDescriptionWidth = 64;
inline constexpr size_t kDbSourceCatalogue = 97;
inline constexpr size_t kDbSourceCatalogueWidth = 256;
inline constexpr size_t kDbSourcePermissions = 353;
inline constexpr size_t kDbSourcePermissionsWidth = 64;
inline constexpr size_t kDbSourceUnused = 417;
static_assert(kDbSourceName + kDbSourceNameWidth == kDbSourceDescription);
static_assert(kDbSourceDescription + kDbSourceDescriptionWidth == kDbSourceCatalogue);
static_assert(kDbSourceCatalogue + kDbSourceCatalogueWidth == kDbSourcePermissions);
static_assert(kDbSourcePermissions + kDbSourcePermissionsWidth == kDbSourceUnused);

// The longest configuration text read whole (an INI text or a line list).
inline constexpr uint64_t kDbConfigTextMax = 0x100000;
// The path buffer of a configuration file.
inline constexpr size_t kDbConfigPathSize = 96;
// The longest INI section name, key or value kept (longer ones are refused:
// the section is dropped, the setting ignored).
inline constexpr size_t kDbIniNameMax = 255;
// The longest listing entry.
inline constexpr size_t kDbListEntryMax = 490;

// ---- The configuration reader ----------------------------------------------------------
inline constexpr int kDbConfigTable = 0;
inline constexpr int kDbConfigLines = 1;
inline constexpr int kDbConfigIni = 2;
inline constexpr int kDbConfigXml = 3;

struct ConfigReader {
  int kind = kDbConfigLines;
  VdbTable* table = nullptr;       // kDbConfigTable
  Channel* channel = nullptr;      // kDbConfigLines
  XmlNode* document = nullptr;     // kDbConfigXml
  XmlNode* current_service = nullptr;
  // The INI cursor: the section the last call stopped at and its values,
  // the text (heap, owned), the position and length scanned.
  struct {
    std::string section;
    std::string catalogue;
    std::string permissions;
    std::string description;
    char* text = nullptr;
    size_t position = 0;
    size_t length = 0;
    int short_name_mode = 0;
  } ini;
  // The line list's block buffer.
  char line[256];
  size_t line_position = 0;
  size_t line_length = 0;
};

// Empties the reader: kind 1, no source, cursor 0 (frees nothing).
void db_reader_init(ConfigReader* reader);
// Closes and frees what the reader holds and empties it.
void db_reader_close(ConfigReader* reader);

// Locates the configuration file (vconf_locate, into path) and opens it as
// the first form that fits: a table (kind 0), an XML document (3), an
// INI-style text (2), a line list (1). Statuses: kDbStatusNoConfig,
// kDbStatusConfigOpen, kDbStatusConfigMap, kDbStatusConfigParse (each with
// its message printed), the type-7 header's status. On failure the reader is
// empty.
StatusCode db_config_open(ConfigReader* reader, char* path, size_t path_size, const char* config_near);

// Reads the channel's whole text (at most kDbConfigTextMax bytes) into a new
// heap text of *size_out + 1 bytes (NUL-terminated). An INI-style text is
// returned and the channel closed; any other text (or a failure) gives null
// with the channel left open at its start. report: print the failures on the
// standard output.
char* db_config_read_text(Channel* channel, size_t* size_out, int report);
// Whether the text holds a section header line ("[...]" then a newline, not
// inside a '#' comment): 1 or 0.
int db_config_is_ini(const char* text, size_t length);

// INI connection options a caller may hand to the INI reader.
inline constexpr uint32_t kDbIniListSettings = 0x1;  // print every setting
inline constexpr uint32_t kDbIniListSections = 0x2;  // print every section name but "general"
struct DbIniOptions {
  int32_t idle_timeout_flag;
  int32_t keepalive;
  uint32_t list_flags;
  int32_t exec_timeout;
};

// The INI reader: scans the reader's text from its position (a reader
// without text: the located configuration file), applying the settings of
// the wanted section (section null: of every section up to the first one
// other than "general") to db, options and the reader's cursor. Returns 1
// when the wanted section was found (section null: a section other than
// "general", the reader then holding the text and the position after it),
// else 0. db, options and reader may be null.
int db_config_ini_find(VdbDatabase* db, const char* config_near, const char* section, DbIniOptions* options,
                       ConfigReader* reader);

// Fills record (kDbSourceRecordSize bytes) from the next line of the
// reader's line list. 0; kDbStatusNoLine at the end of the list;
// kDbStatusConfigParse for a text that is no line list (bytes other than
// text, a path longer than its field).
StatusCode db_sources_line_read(ConfigReader* reader, char* record);

// The source record of spec (empty: the first one) from a configuration
// table, a line list or an INI text; the INI form also applies its settings
// to db and gives the short-name mode (0 none, 1, 2). record: zeroed
// kDbSourceRecordSize bytes. Statuses: kDbStatusNoSection (INI),
// kDbStatusNoLine and kDbStatusConfigParse (line list), the table's.
StatusCode db_config_find_record(ConfigReader* reader, VdbDatabase* db, const char* config_near, const char* spec,
                                 char* record, int* short_name);

// The listing of the configured databases, one "name\tdescription" entry per
// call into line (cut at size - 1). *reader_io null: the first call, which
// opens the configuration; line null: only open. one (XML): the current
// service's entry, without the catalogue check. Statuses: the configuration's,
// kDbStatusNoCurrentService, kDbStatusNoIniSection, kDbStatusNoLine and the
// table's; any failure closes and frees the reader (*reader_io null).
StatusCode db_list_next(ConfigReader** reader_io, char* line, size_t size, const char* config_near, int one);
// Writes "name\tdescription" of an XML service element into line (cut at
// size - 1): 1, or 0 (nothing written) when it has no name, or, with
// require_catalogue, neither a catalogue nor a catalog element with text.
int db_service_entry_text(XmlNode* service, char* line, size_t size, int require_catalogue);

// Copies the text of node (xml_text_copy) or of its first child element of
// that name (xml_child_text_copy) into buffer of size bytes, terminated. 0;
// kDbStatusTextTooLong when it does not fit, kDbStatusIncludeNoText
// (0x12008e) when there is no text; the buffer is emptied in both cases.
inline constexpr StatusCode kDbStatusTextTooLong = 0x401C0065;
StatusCode xml_text_copy(XmlNode* node, char* buffer, size_t size);
StatusCode xml_child_text_copy(XmlNode* node, const char* name, char* buffer, size_t size);

// Reads the serial counter of the document's vconf element into *out, or,
// out null, increments it in place. The search status when the document has
// no vconf element or it has no serial.
StatusCode vconf_doc_serial(XmlNode* document, int32_t* out);

// The process's last-open-error text: why the last open of a database
// failed: the configuration's failure message, or, when no statement is
// current, "Service not found in configuration file" or the path of a
// catalogue that would not open. "" when none.
const char* db_last_open_error();
// Replaces it by prefix followed by format applied to value (cut to 255
// characters).
void db_set_last_error(const char* prefix, const char* format, const char* value);
// The report of a failed open: the current statement's error text, or the
// last-open-error text when no statement is current.
void db_report_open_failure(const char* text);

}  // namespace vorn
