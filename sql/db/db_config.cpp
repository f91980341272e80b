// The configuration reader: opening the located configuration file as the
// first form that fits (table, XML document, INI-style text, line list),
// reading a whole text, the line-list reader, a source record of each form,
// and the last-open-error text.
//
// Forms, in the order they are tried:
//   table      the storage engine opens the file (a table of source records)
//   XML        the file parses as an XML document (the service document)
//   INI        the text holds a section header line (db_config_is_ini)
//   line list  a text of "name catalogue permissions description" lines whose
//              first record reads cleanly; a text that begins with '<' is a
//              broken XML document, never a line list
// Anything else fails with the status and message of the XML attempt.
#include "sql/db/db_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "runtime/config/vconf.h"
#include "runtime/config/xml.h"
#include "runtime/files/fileutil.h"
#include "runtime/report/message.h"
#include "sql/db/database.h"
#include "sql/stmt/statement.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_open.h"

namespace vorn {

namespace {

constexpr int16_t kConfigPartition = 32766;

char g_last_open_error[256];

// The scan states of db_config_is_ini.
enum class IniScan { kText, kComment, kBracket, kAfterBracket };

// One field of a line-list record: its place in the source record, its width,
// and whether a longer text is refused (a path) or cut (a name or text).
struct LineField {
  size_t offset;
  size_t width;
  bool refuse_longer;
};
constexpr LineField kLineFields[4] = {
    {kDbSourceName, kDbSourceNameWidth, false},
    {kDbSourceCatalogue, kDbSourceCatalogueWidth, true},
    {kDbSourcePermissions, kDbSourcePermissionsWidth, true},
    {kDbSourceDescription, kDbSourceDescriptionWidth, false},
};
constexpr int kLineName = 0;
constexpr int kLineCatalogue = 1;
constexpr int kLinePermissions = 2;
constexpr int kLineDescription = 3;

// The state of one line-list record being read.
struct LineState {
  int field = kLineName;
  size_t length = 0;   // characters of the field read (also those dropped)
  bool gap = true;     // skipping the blanks in front of a field
  bool run = false;    // the description's last character was a kept blank
  bool comment = false;
  bool too_long = false;
  bool bad_byte = false;
  bool has_catalogue = false;  // a character of the catalogue path was read
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A permissions field of exactly "." names no permissions table.
void blank_lone_dot(char* record, const LineState& st) {
  if (st.field == kLinePermissions && st.length == 1 && record[kDbSourcePermissions] == '.')
    record[kDbSourcePermissions] = ' ';
}

// A line completes a record once it has given a character of the catalogue
// path.
bool record_complete(const LineState& st) { return st.has_catalogue; }

// Feeds one character; true when it completed the record.
bool line_feed(char* record, LineState& st, char c) {
  if (c == '\r') return false;
  if (c == '\n') {
    blank_lone_dot(record, st);
    if (record_complete(st)) return true;
    std::memset(record, ' ', kDbSourceRecordSize);  // a line that ends early is dropped
    st = LineState{};
    return false;
  }
  if (st.comment) return false;
  if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
    st.bad_byte = true;  // no text
    return false;
  }
  if (is_blank(c)) {
    if (st.gap) return false;
    if (st.field < kLineDescription) {
      blank_lone_dot(record, st);
      ++st.field;
      st.length = 0;
      st.gap = true;
      return false;
    }
    if (st.run) return false;  // a run of blanks is kept as its first character
    st.run = true;
  } else if (c == '#') {
    if (st.field == kLineName) {
      st.comment = true;
      return false;
    }
    // A later '#' begins the description, again from its start.
    st.field = kLineDescription;
    std::memset(record + kDbSourceDescription, ' ', kDbSourceDescriptionWidth);
    st.length = 0;
    st.gap = true;
    st.run = false;
    return false;
  } else {
    st.run = false;
  }
  st.gap = false;
  if (st.field == kLineCatalogue) st.has_catalogue = true;
  const LineField& f = kLineFields[st.field];
  if (st.length < f.width) {
    record[f.offset + st.length] = c;
  } else if (f.refuse_longer) {
    st.too_long = true;
  }
  ++st.length;
  return false;
}

// Prints a configuration failure and keeps it as the last-open-error text.
void config_failure(const std::string& message) {
  print_message(3, "%s", message.c_str());
  db_set_last_error("", "%s", message.c_str());
}

std::string config_message(const char* verb, const char* path, const char* why) {
  return "Failed to " + std::string(verb) + " database configuration file " + path + ": " + why;
}

// Whether the text's first character that is no blank or line end is '<'.
bool looks_like_markup(Channel* channel) {
  char block[64];
  const long n = chan_read(channel, block, sizeof block);
  chan_seek64(channel, 0, 0);
  for (long i = 0; i < n; ++i) {
    if (block[i] == ' ' || block[i] == '\t' || block[i] == '\r' || block[i] == '\n') continue;
    return block[i] == '<';
  }
  return false;
}

// Whether the channel holds a line list: its first record reads cleanly.
// The channel is rewound and the reader's buffer emptied either way.
bool accept_line_list(ConfigReader* reader) {
  if (looks_like_markup(reader->channel)) return false;
  char record[kDbSourceRecordSize];
  const bool ok = db_sources_line_read(reader, record) == kStatusOk;
  reader->line_position = reader->line_length = 0;
  return ok && chan_seek64(reader->channel, 0, 0) == 0;
}

// Puts a newline after the last character of an INI text (once).
bool ini_text_terminate(ConfigReader* reader) {
  auto* grown = static_cast<char*>(heap_realloc(reader->ini.text, reader->ini.length + 2));
  if (grown == nullptr) return false;
  grown[reader->ini.length] = '\n';
  grown[reader->ini.length + 1] = '\0';
  reader->ini.text = grown;
  ++reader->ini.length;
  return true;
}

// Copies value into the record field, refusing a value longer than it.
bool put_field(char* record, size_t offset, size_t width, const std::string& value) {
  if (value.size() > width) return false;
  std::memcpy(record + offset, value.data(), value.size());
  return true;
}

}  // namespace

void db_reader_init(ConfigReader* reader) {
  reader->kind = kDbConfigLines;
  reader->table = nullptr;
  reader->channel = nullptr;
  reader->document = nullptr;
  reader->current_service = nullptr;
  reader->ini.section.clear();
  reader->ini.catalogue.clear();
  reader->ini.permissions.clear();
  reader->ini.description.clear();
  reader->ini.text = nullptr;
  reader->ini.position = reader->ini.length = 0;
  reader->ini.short_name_mode = 0;
  reader->line_position = reader->line_length = 0;
}

void db_reader_close(ConfigReader* reader) {
  if (reader->table != nullptr) {
    if (reader->table->ops != nullptr && (reader->table->state & kVdbStateOpen) != 0)
      reader->table->ops->vdb_op_close(reader->table);
    vdb_table_free(reader->table);
  }
  if (reader->channel != nullptr) chan_close(reader->channel);
  if (reader->document != nullptr) xml_free_tree(reader->document);
  heap_free(reader->ini.text);
  db_reader_init(reader);
}

int db_config_is_ini(const char* text, size_t length) {
  IniScan state = IniScan::kText;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    switch (state) {
      case IniScan::kText:
        if (c == '[') state = IniScan::kBracket;
        else if (c == '#') state = IniScan::kComment;
        break;
      case IniScan::kComment:
        if (c == '\n') state = IniScan::kText;
        break;
      case IniScan::kBracket:
        if (c == ']') state = IniScan::kAfterBracket;
        else if (c == '#') state = IniScan::kComment;
        else if (c == '\n') state = IniScan::kText;
        break;
      case IniScan::kAfterBracket:
        if (c == '\n') return 1;
        break;
    }
  }
  return 0;
}

char* db_config_read_text(Channel* channel, size_t* size_out, int report) {
  *size_out = 0;
  uint64_t size = 0;
  if (chan_size_type(channel, &size, nullptr) == 0) {
    if (report) std::puts("Could not stat sources/ini file");
    return nullptr;
  }
  if (size > kDbConfigTextMax) {
    if (report) std::printf("sources/ini file too big (%d bytes)\n", static_cast<int>(size > INT32_MAX ? INT32_MAX : size));
    return nullptr;
  }
  auto* text = static_cast<char*>(heap_alloc(size + 1));
  if (text == nullptr) {
    if (report) std::printf("malloc failed (%d bytes)\n", static_cast<int>(size + 1));
    return nullptr;
  }
  size_t got = 0;
  while (got < size) {
    const long n = chan_read(channel, text + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != size) {
    if (report) std::puts("problem reading sources/ini file");
    heap_free(text);
    chan_seek64(channel, 0, 0);
    return nullptr;
  }
  text[size] = '\0';
  if (db_config_is_ini(text, size) == 0) {
    heap_free(text);
    chan_seek64(channel, 0, 0);
    return nullptr;
  }
  chan_close(channel);
  *size_out = size;
  return text;
}

StatusCode db_config_open(ConfigReader* reader, char* path, size_t path_size, const char* config_near) {
  db_reader_close(reader);
  if (!vconf_locate(path, path_size, config_near, 1)) {
    db_set_last_error("Configuration file ", "%s not found", path);
    return kDbStatusNoConfig;
  }
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return kDbStatusNoMemoryHandle;
  vdb_table_read_once(t);
  StatusCode s = vdb_table_open(t, 'R', path, kConfigPartition, 0, 0);
  if (s == kStatusOk) {
    reader->table = t;
    reader->kind = kDbConfigTable;
    s = vdb_ensure_header(t);
    if (s != kStatusOk) db_reader_close(reader);
    return s;
  }
  const int saved_errno = errno;
  vdb_table_free(t);
  if (status_module(s) != 9) {
    config_failure(config_message("open", path, std::strerror(saved_errno)));
    return kDbStatusConfigOpen;
  }
  std::string message;
  StatusCode status;
  FileMapping m{};
  if (map_file_readonly(path, &m) != kStatusOk) {
    message = config_message("open", path, std::strerror(errno));
    status = kDbStatusConfigMap;
  } else {
    ConfigReport report{};
    s = xml_parse_buffer(static_cast<const char*>(m.view), static_cast<int32_t>(m.view_length), &reader->document,
                         &report, path);
    mapping_close(&m);
    if (s == kStatusOk) {
      reader->kind = kDbConfigXml;
      return kStatusOk;
    }
    message = config_message("parse", path, report.message);
    status = kDbStatusConfigParse;
  }
  if (Channel* ch = chan_open(path, CHAN_O_RDONLY | CHAN_O_BINARY, 0, nullptr); ch != nullptr) {
    size_t length = 0;
    if (char* text = db_config_read_text(ch, &length, 0); text != nullptr) {
      reader->kind = kDbConfigIni;
      reader->ini.text = text;
      reader->ini.length = length;
      if (ini_text_terminate(reader)) return kStatusOk;
      db_reader_close(reader);
      return kDbStatusNoMemoryText;
    }
    reader->channel = ch;
    reader->kind = kDbConfigLines;
    if (accept_line_list(reader)) return kStatusOk;
    db_reader_close(reader);
  }
  config_failure(message);
  return status;
}

StatusCode db_sources_line_read(ConfigReader* reader, char* record) {
  std::memset(record, ' ', kDbSourceRecordSize);
  LineState st;
  for (;;) {
    if (reader->line_position >= reader->line_length) {
      const long n = reader->channel != nullptr ? chan_read(reader->channel, reader->line, sizeof reader->line) : 0;
      if (n < 0) return kStatusReadFailed;
      reader->line_position = 0;
      reader->line_length = static_cast<size_t>(n);
      if (n == 0) {
        blank_lone_dot(record, st);
        if (!record_complete(st)) return kDbStatusNoLine;
        return st.too_long ? kDbStatusConfigParse : kStatusOk;
      }
    }
    const bool done = line_feed(record, st, reader->line[reader->line_position++]);
    if (st.bad_byte) return kDbStatusConfigParse;
    if (done) return st.too_long ? kDbStatusConfigParse : kStatusOk;
  }
}

StatusCode db_config_find_record(ConfigReader* reader, VdbDatabase* db, const char* config_near, const char* spec,
                                 char* record, int* short_name) {
  char key[kDbSourceNameWidth];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, spec, strnlen(spec, kDbSourceNameWidth));
  switch (reader->kind) {
    case kDbConfigTable: {
      VdbTable* t = reader->table;
      RowId id{};
      StatusCode s;
      if (spec[0] != '\0') {
        s = t->ops->vdb_op_find_key(t, 1, reinterpret_cast<const uint8_t*>(key), kDbSourceNameWidth, 0, &id);
      } else {
        s = t->ops->vdb_op_index_first(t, 1);
        if (s == kStatusOk) s = t->ops->vdb_op_read_next(t, 1, nullptr, 0, 0, &id);
      }
      if (s != kStatusOk) return s;
      return t->ops->vdb_op_read_record(t, id, reinterpret_cast<uint8_t*>(record), kDbSourceRecordSize, 0, 0, nullptr,
                                        0);
    }
    case kDbConfigIni: {
      if (db_config_ini_find(db, config_near, spec, nullptr, reader) == 0) return kDbStatusNoSection;
      std::memset(record, ' ', kDbSourceRecordSize);
      if (!put_field(record, kDbSourceCatalogue, kDbSourceCatalogueWidth, reader->ini.catalogue) ||
          !put_field(record, kDbSourcePermissions, kDbSourcePermissionsWidth, reader->ini.permissions))
        return kDbStatusConfigParse;
      *short_name = reader->ini.short_name_mode;
      return kStatusOk;
    }
    case kDbConfigLines:
      for (;;) {
        const StatusCode s = db_sources_line_read(reader, record);
        if (s != kStatusOk) return s;
        if (spec[0] == '\0' || strncasecmp(record + kDbSourceName, key, kDbSourceNameWidth) == 0) return kStatusOk;
      }
    default:
      return kDbStatusConfigParse;
  }
}

const char* db_last_open_error() { return g_last_open_error; }

void db_set_last_error(const char* prefix, const char* format, const char* value) {
  const int n = std::snprintf(g_last_open_error, sizeof g_last_open_error, "%s", prefix != nullptr ? prefix : "");
  const auto used = static_cast<size_t>(n < 0 ? 0 : n);
  if (used < sizeof g_last_open_error)
    std::snprintf(g_last_open_error + used, sizeof g_last_open_error - used, format, value);
}

void db_report_open_failure(const char* text) {
  if (sql_current_statement() != nullptr) {
    sql_set_error_text("%s", text);
  } else {
    db_set_last_error("", "%s", text);
  }
}

}  // namespace vorn
