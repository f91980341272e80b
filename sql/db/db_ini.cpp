// The INI reader of the database configuration ("sources/ini" texts): one
// pass over the text that finds a section and applies its settings.
//
// The grammar is that of the database configuration, not of the library's
// INI documents (runtime/config/ini.h): a key or value starts only with a
// letter, a digit, '.', '/' or '\'; any other character at such a place (a
// line beginning with ';' or '-', for instance) ends the current section, so
// that the lines up to the next section header set nothing; blanks, tabs and
// carriage returns are trimmed off keys and values; a NUL ends the text.
//
// Scan states: START (a line's start, or after a key's '='), COMMENT, SECTION
// (inside "[...]"), KEY, VALUE. START -> KEY or VALUE on a key's first
// character; KEY -> START at '='; VALUE -> START at the newline, which
// applies the setting; a newline in START or KEY forgets a half-read key.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "runtime/config/vconf.h"
#include "sql/db/database.h"
#include "sql/db/db_config.h"
#include "sql/stmt/statement.h"

namespace vorn {

namespace {

enum class State { kStart, kComment, kSection, kKey, kValue };

bool is_true(const std::string& value) { return strcasecmp(value.c_str(), "TRUE") == 0; }

bool starts_setting(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '/' || c == '\\';
}

void trim_end(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
}

// The section the scan stands in.
struct Section {
  bool named = false;   // a header was read
  bool active = false;  // its settings apply (not ended by a stray character)
  std::string name;
};

class IniScanner {
 public:
  IniScanner(VdbDatabase* db, const char* wanted, DbIniOptions* options, ConfigReader* reader)
      : db_(db), wanted_(wanted), options_(options), reader_(reader),
        list_(options != nullptr ? options->list_flags : 0) {}

  // Scans text[position, length). Returns 1 when the call's answer is known
  // before the end (a section found at the next header), with *stop the
  // header's position; else 0 with *stop the position where the scan ended.
  bool scan(const char* text, size_t position, size_t length, size_t* stop) {
    State state = State::kStart;
    bool key_ended = false;
    std::string key;
    std::string value;
    std::string header;
    bool overlong = false;
    size_t i = position;
    for (; i < length && text[i] != '\0'; ++i) {
      const char c = text[i];
      switch (state) {
        case State::kComment:
          if (c == '\n') state = State::kStart;
          break;
        case State::kSection:
          if (c == ']') {
            begin_section(header, overlong);
            state = State::kStart;
          } else if (c == '\n') {
            section_ = Section{};  // a header without its ']' names no section
            state = State::kStart;
          } else {
            append(header, c, &overlong);
          }
          break;
        case State::kKey:
          if (c == '=') {
            trim_end(key);
            key_ended = true;
            state = State::kStart;
          } else if (c == '\n') {
            key.clear();
            overlong = false;
            state = State::kStart;
          } else {
            append(key, c, &overlong);
          }
          break;
        case State::kValue:
          if (c == '\n') {
            trim_end(value);
            if (!overlong) setting(key, value);
            key.clear();
            key_ended = false;
            overlong = false;
            state = State::kStart;
          } else {
            value += c;  // bounded by the text; field widths are checked by the users
          }
          break;
        case State::kStart:
          if (c == ' ' || c == '\t' || c == '\r') break;
          if (c == '\n') {
            key.clear();
            key_ended = false;
            overlong = false;
            break;
          }
          if (!key_ended && c == '#') {
            state = State::kComment;
            break;
          }
          if (!key_ended && c == '[') {
            if (list_ == 0 && found_at_header()) {
              *stop = i;
              return true;
            }
            header.clear();
            overlong = false;
            state = State::kSection;
            break;
          }
          if (!section_.active) break;  // outside any section
          if (starts_setting(c)) {
            if (key_ended) {
              value.assign(1, c);
              state = State::kValue;
            } else {
              key.assign(1, c);
              state = State::kKey;
            }
            break;
          }
          // Any other character ends the section.
          section_.active = false;
          key.clear();
          key_ended = false;
          break;
      }
    }
    *stop = i;
    return false;
  }

  // The answer at the end of the text.
  bool found_at_end() const {
    if (list_ != 0) return true;
    if (wanted_ != nullptr) return is_wanted();
    return reader_ != nullptr && section_.named && strcasecmp(section_.name.c_str(), "general") != 0;
  }

  bool keeps_text() const { return wanted_ == nullptr && reader_ != nullptr; }

 private:
  static void append(std::string& text, char c, bool* overlong) {
    if (text.size() < kDbIniNameMax) {
      text += c;
    } else {
      *overlong = true;
    }
  }

  bool is_wanted() const {
    return section_.named && wanted_ != nullptr && strcasecmp(section_.name.c_str(), wanted_) == 0;
  }

  // At a '[': the section that ends here is the answer.
  bool found_at_header() const {
    if (wanted_ != nullptr) return is_wanted();
    return reader_ != nullptr && section_.named && strcasecmp(section_.name.c_str(), "general") != 0;
  }

  void begin_section(const std::string& name, bool overlong) {
    if (overlong || name.empty()) {
      section_ = Section{};
      return;
    }
    section_.named = true;
    section_.active = true;
    section_.name = name;
    if (reader_ != nullptr && wanted_ == nullptr) reader_->ini.section = name;
    if ((list_ & kDbIniListSections) != 0 && strcasecmp(name.c_str(), "general") != 0) std::printf("%s\n", name.c_str());
    if (reader_ != nullptr && (wanted_ == nullptr || is_wanted())) {
      reader_->ini.catalogue.clear();
      reader_->ini.permissions.clear();
      reader_->ini.description.clear();
      reader_->ini.short_name_mode = 0;
    }
  }

  void setting(const std::string& key, const std::string& value) {
    if ((list_ & kDbIniListSettings) != 0)
      std::printf("%s|%s|%s|\n", section_.name.c_str(), key.c_str(), value.c_str());
    if (wanted_ != nullptr && !is_wanted()) return;
    const char* k = key.c_str();
    if (options_ != nullptr) {
      if (strcasecmp(k, "KEEPALIVE") == 0) options_->keepalive = is_true(value) ? 1 : 0;
      if (strcasecmp(k, "IDLETIMEOUT") == 0) options_->idle_timeout_flag = is_true(value) ? 1 : 0;
      // A text that is no count of seconds (a sign, other characters, a
      // number beyond the 32-bit range) leaves the timeout the record had
      // rather than a number cut or wrapped from it.
      if (strcasecmp(k, "EXECTIMEOUT") == 0)
        options_->exec_timeout = db_setting_decimal(value.c_str(), options_->exec_timeout);
    }
    if (reader_ != nullptr) {
      if (wanted_ == nullptr) reader_->ini.section = section_.name;
      if (strcasecmp(k, "catalogue") == 0 || strcasecmp(k, "catalog") == 0) reader_->ini.catalogue = value;
      if (strcasecmp(k, "description") == 0) reader_->ini.description = value;
      if (strcasecmp(k, "PERMISSIONS") == 0) reader_->ini.permissions = value;
      if (strcasecmp(k, "SHORTNAME") == 0) reader_->ini.short_name_mode = is_true(value) ? 1 : 2;
    }
    if (strcasecmp(k, "OPTIMIZATION") == 0) sql_optimisation_level = db_optimisation_level(value.c_str());
    if (strcasecmp(k, "WORKSPACE") == 0) set_temp_dir(value.c_str());
    if (db_ != nullptr) {
      if (strcasecmp(k, "LONGUSERNAMES") == 0 && is_true(value)) db_->long_user_keys = 1;
      if (strcasecmp(k, "UPDATE") == 0 && is_true(value)) db_->update_allowed = 1;
    }
  }

  VdbDatabase* db_;
  const char* wanted_;
  DbIniOptions* options_;
  ConfigReader* reader_;
  uint32_t list_;
  Section section_;
};

// Reads the located configuration file as an INI text (a newline put after
// its last character) into a new heap text; null when there is none.
char* read_located_text(const char* config_near, uint32_t list, size_t* length) {
  char path[kDbConfigPathSize];
  if (!vconf_locate(path, sizeof path, config_near, 1)) {
    if (list != 0) std::printf("Could not open file \"%s\"\n", path);
    return nullptr;
  }
  Channel* ch = chan_open(path, CHAN_O_RDONLY | CHAN_O_BINARY, 0, nullptr);
  if (ch == nullptr) {
    if (list != 0) std::printf("Could not open file \"%s\"\n", path);
    return nullptr;
  }
  size_t n = 0;
  char* text = db_config_read_text(ch, &n, list != 0 ? 1 : 0);
  if (text == nullptr) {
    chan_close(ch);
    if (list != 0) std::printf("can't parse VISAM sources/ini file \"%s\"\n", path);
    return nullptr;
  }
  // An old table file begins with V and a digit.
  if (n >= 2 && text[0] == 'V' && std::isdigit(static_cast<unsigned char>(text[1])) != 0) {
    heap_free(text);
    return nullptr;
  }
  auto* grown = static_cast<char*>(heap_realloc(text, n + 2));
  if (grown == nullptr) {
    heap_free(text);
    return nullptr;
  }
  grown[n] = '\n';
  grown[n + 1] = '\0';
  *length = n + 1;
  return grown;
}

}  // namespace

int db_config_ini_find(VdbDatabase* db, const char* config_near, const char* section, DbIniOptions* options,
                       ConfigReader* reader) {
  const uint32_t list = options != nullptr ? options->list_flags : 0;
  char* own = nullptr;
  const char* text = nullptr;
  size_t length = 0;
  size_t position = 0;
  if (reader != nullptr && reader->ini.text != nullptr) {
    text = reader->ini.text;
    length = reader->ini.length;
    position = reader->ini.position;
  } else {
    own = read_located_text(config_near, list, &length);
    if (own == nullptr) return 0;
    text = own;
  }
  if ((list & kDbIniListSettings) != 0) std::printf("Section|parameter|value|\n");
  IniScanner scanner(db, section, options, reader);
  size_t stop = 0;
  const bool found = scanner.scan(text, position, length, &stop) || scanner.found_at_end();
  if (found && scanner.keeps_text()) {
    if (own != nullptr) {
      heap_free(reader->ini.text);
      reader->ini.text = own;
      reader->ini.length = length;
      own = nullptr;
    }
    reader->ini.position = stop;
  } else if (reader != nullptr && reader->ini.text != nullptr && own == nullptr) {
    reader->ini.position = stop;
  }
  heap_free(own);
  return found ? 1 : 0;
}

}  // namespace vorn
