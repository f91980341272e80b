// Tablespace paths: where a table's file lies in its tablespace, and back.
//
// Kinds of tablespace (ts_kind):
//   0  flat:          <dir>/<NAME>
//   1  mapped:        the name matched against ts_name_pattern, the path built
//                     from ts_path_pattern (without both patterns: a tree)
//   2  flat scratch:  <dir>/###<NAME>
//   *  tree:          <dir>/[BR<region>/]<company>/<branch>/<NAME>
//
// Names of the company/branch form: "CC_BB_rest", with an optional region
// code "RRRR" behind the first "_" after the sixth character.
//
// The pattern language of mapped tablespaces: a part is a run of one repeated
// letter (its length is the run length); any other character is a separator
// belonging to the following part; "[...]" encloses optional parts, each with
// its separator. Lower-case parts are padded with "_" when matched. Values
// pair with parts by letter and length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/status.h"

namespace vorn {

inline constexpr int32_t kTablespaceFlat = 0;
inline constexpr int32_t kTablespaceMapped = 1;
inline constexpr int32_t kTablespaceScratch = 2;
inline constexpr int32_t kTablespaceTree = 3;  // and any other value

// Kind hints of a path request.
inline constexpr int32_t kTablespaceHintTree = 3;  // parse the name as a tree name
inline constexpr int32_t kTablespaceHintPath = 4;  // the name is the path

inline constexpr StatusCode kTablespaceStatusNotTreeName = 0x00120099;
inline constexpr StatusCode kTablespaceStatusBadRegion = 0x0012009A;
inline constexpr StatusCode kTablespaceStatusNoNameMatch = 0x001200D7;
inline constexpr StatusCode kTablespaceStatusEmptyPath = 0x001200D8;
inline constexpr StatusCode kTablespaceStatusNullPath = 0x001200D9;
inline constexpr StatusCode kTablespaceStatusPrefix = 0x001200DA;
inline constexpr StatusCode kTablespaceStatusNoPathMatch = 0x001200DB;
inline constexpr StatusCode kTablespaceStatusEmptyName = 0x001200DC;
inline constexpr StatusCode kTablespaceStatusNotDirectory = 0x00340099;
inline constexpr StatusCode kTablespaceStatusMakeDirectory = 0x00340098;
inline constexpr StatusCode kTablespaceStatusNoMemoryFlat = 0x400F00B8;
inline constexpr StatusCode kTablespaceStatusNoMemoryCopy = 0x400F00FA;
inline constexpr StatusCode kTablespaceStatusNoMemoryMapped = 0x400F00DD;
inline constexpr StatusCode kTablespaceStatusNoMemoryName = 0x400F00DE;
// A table name (or its company, branch or region) that would leave the
// tablespace's directory: holding "/" or "\", or being "." or "..".
inline constexpr StatusCode kTablespaceStatusBadName = 0x0008000D;

// A tablespace of the database configuration; an empty text is absent.
struct TablespaceDef {
  std::string ts_path;
  int32_t ts_kind = kTablespaceFlat;
  std::string ts_name_pattern;
  std::string ts_path_pattern;
  std::string ts_prefix;
  std::string ts_name;  // the name a catalogue row gives
};

struct TablespacePathRequest {
  char company[2] = {};
  char branch[2] = {};
  char region[4] = {};  // region[0] == 0: none
  char* path = nullptr;  // out, from allocate; the caller releases it
  void* (*allocate)(size_t size) = nullptr;  // null: the library heap
  void (*release)(void* block) = nullptr;
  bool use_directory = false;  // prefix the tablespace directory
  const char* data_directory = nullptr;  // under which a relative tablespace lies
  bool strip_prefix = false;  // reverse mapping: drop ts_prefix first
  int32_t kind_hint = 0;
  const char* message = nullptr;  // out: the text of a failure, when it has one
};

// The file path of table name in ts. The name is upper-cased in place. With
// parse set a tree name is taken apart; without it the request's company,
// branch and region place the file, and missing directories are created.
StatusCode tree_table_path(const TablespaceDef& ts, char* name, bool parse, TablespacePathRequest& request);
// The mapped path (kind hints 3 and 4 for tablespaces that are not mapped).
StatusCode tablespace_map_path(const TablespaceDef& ts, const char* name, TablespacePathRequest& request);
// The table name of a file path.
StatusCode tablespace_map_name(const TablespaceDef& ts, const char* path, TablespacePathRequest& request);
bool tablespace_is_mapped(const TablespaceDef& ts);
// The company/branch parse alone; region[0] = 0 when the name has none.
StatusCode tree_name_parts(std::string_view name, char company[2], char branch[2], char region[4]);

// The text behind the last "/" or "\" (all of path when there is none).
const char* path_base_name(const char* path);
// The base name of path cut at the first occurrence of text (into out).
std::string path_base_name_trim(const char* path, std::string_view text);
// A copy of the base name into request.path.
StatusCode path_base_copy(const char* path, TablespacePathRequest& request);
// Appends the directory part of a path in ts to out.
void tablespace_base_write(const TablespaceDef& ts, const TablespacePathRequest& request, std::string& out);

struct PatternPart {
  char letter = 0;
  int32_t length = 0;
  char separator = 0;  // 0: none
  bool optional = false;
};
using PatternParts = std::vector<PatternPart>;

struct PatternValue {
  char letter = 0;
  int32_t length = 0;
  std::string text;
};
using PatternValues = std::vector<PatternValue>;

// The lists are values: they release themselves.
std::optional<PatternParts> pattern_parse(std::string_view pattern);
std::optional<PatternValues> pattern_match(const PatternParts& parts, std::string_view text);
// The built length, or 0 (and an empty buffer) when a required part has no
// value or the result does not fit.
size_t pattern_build(const PatternParts& parts, const PatternValues& values, char* buffer, size_t size);
std::optional<PatternValues> pattern_match_parse(std::string_view pattern, std::string_view text);
size_t pattern_build_and_free(const PatternValues& values, std::string_view pattern, char* buffer, size_t size);

}  // namespace vorn
