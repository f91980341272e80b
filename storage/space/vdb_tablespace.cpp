#include "storage/space/vdb_tablespace.h"

#include <cctype>
#include <cstring>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_fileinfo.h"
#include "runtime/base/heap.h"
#include "storage/schema/vdb_chars.h"

namespace vorn {

namespace {

constexpr size_t kMappedPathSize = 260;

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_letter(char c) { return is_ascii_upper(c) || is_ascii_lower(c); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_upper(char c) { return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// A piece of a path that stays inside the tablespace's directory: no
// separator, not "." or "..", not empty.
bool path_piece_ok(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  for (char c : piece)
    if (is_separator(c)) return false;
  return true;
}

// The folder a tablespace's own folders are walked from, and the folders
// below it up to the table's: from the data directory through a relative
// tablespace path (both lie in the database, which other accounts may
// change), from the tablespace's own folder when its path is absolute; then
// the tree's folders (tree, empty for a flat tablespace).
struct TablespaceWalk {
  std::string base;
  std::vector<std::string> folders;
};
TablespaceWalk tablespace_walk(const TablespaceDef& ts, const TablespacePathRequest& request,
                               const std::vector<std::string>& tree) {
  TablespaceWalk walk;
  const std::string& dir = ts.ts_path;
  const bool absolute = (!dir.empty() && is_separator(dir[0])) || (dir.size() > 1 && dir[1] == ':');
  std::string_view rest;
  if (!absolute && request.data_directory != nullptr && request.data_directory[0] != '\0') {
    walk.base = request.data_directory;
    rest = dir;
  } else {
    // The configuration names the tablespace's folder itself.
    walk.base = dir.empty() ? std::string(".") : dir;
  }
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("/\\");
    const std::string_view piece = rest.substr(0, end);
    if (!piece.empty() && piece != ".") walk.folders.emplace_back(piece);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  walk.folders.insert(walk.folders.end(), tree.begin(), tree.end());
  return walk;
}

// Walks the tablespace's folders without following a link (and makes the
// missing ones with make): 0, or the tree's status with its message in
// request. Without make, a folder not there yet is no failure (the open
// that follows finds no table).
StatusCode tablespace_folders_check(const TablespaceDef& ts, TablespacePathRequest& request,
                                    const std::vector<std::string>& tree, bool make) {
  if (!request.use_directory) return kStatusOk;
  const TablespaceWalk walk = tablespace_walk(ts, request, tree);
  if (plat::plat_dir_walk_beneath(walk.base, walk.folders, make)) return kStatusOk;
  switch (plat::plat_last_error()) {
    case ERROR_PATH_NOT_FOUND:
      if (!make) return kStatusOk;
      break;
    case ERROR_INVALID_NAME:
      request.message = "corrupted tree - a folder is a symbolic link";
      return kTablespaceStatusNotDirectory;
    case ERROR_DIRECTORY:
      request.message = "corrupted tree - not a directory 1";
      return kTablespaceStatusNotDirectory;
    default:
      break;
  }
  request.message = "could not make directory in TREE structure";
  return kTablespaceStatusMakeDirectory;
}

// Puts text into request.path through the request's allocator.
StatusCode request_store(TablespacePathRequest& request, std::string_view text, StatusCode no_memory) {
  void* block = request.allocate != nullptr ? request.allocate(text.size() + 1) : heap_alloc(text.size() + 1);
  if (block == nullptr) return no_memory;
  char* path = static_cast<char*>(block);
  std::memcpy(path, text.data(), text.size());
  path[text.size()] = '\0';
  request.path = path;
  return kStatusOk;
}

// Adds a "/" unless out is empty or already ends in a separator.
void separator_append(std::string& out) {
  if (!out.empty() && !is_separator(out.back())) out += '/';
}

// The value of a part among values: same letter and same length.
const PatternValue* pattern_find_letter(const PatternValues& values, const PatternPart& part) {
  for (const PatternValue& v : values)
    if (v.letter == part.letter && v.length == part.length) return &v;
  return nullptr;
}

// From part index from on: the first part whose separator is c, skipping
// optional parts; parts.size() when a required part stands in the way.
size_t pattern_find_separator(const PatternParts& parts, size_t from, char c) {
  for (size_t j = from; j < parts.size(); ++j) {
    if (parts[j].separator == c) return j;
    if (!parts[j].optional) break;
  }
  return parts.size();
}

// Completes the value matched for part: lower-case parts are padded with "_"
// to their length. False for an empty value.
bool pattern_value_store(const PatternPart& part, std::string& text, PatternValues& values) {
  if (text.empty()) return false;
  if (is_ascii_lower(part.letter) && text.size() < static_cast<size_t>(part.length))
    text.append(static_cast<size_t>(part.length) - text.size(), '_');
  values.push_back(PatternValue{part.letter, part.length, std::move(text)});
  text.clear();
  return true;
}

}  // namespace

std::optional<PatternParts> pattern_parse(std::string_view pattern) {
  PatternParts parts;
  char pending = 0;  // a separator waiting for its part
  char previous = 0;
  bool optional = false;
  for (char c : pattern) {
    if (is_ascii_digit(c)) return std::nullopt;
    if (c == '[') {
      if (optional) return std::nullopt;
      optional = true;
    } else if (c == ']') {
      if (!optional || pending != 0) return std::nullopt;
      optional = false;
    } else if (is_ascii_letter(c)) {
      if (c == previous) {
        ++parts.back().length;
      } else {
        if (pending == 0) {
          // An optional part needs its separator; two different capitals need one between them.
          if (optional) return std::nullopt;
          if (is_ascii_upper(c) && is_ascii_upper(previous)) return std::nullopt;
        }
        parts.push_back(PatternPart{c, 1, pending, optional});
        pending = 0;
      }
    } else {
      if (pending != 0) return std::nullopt;
      pending = c;
    }
    previous = c;
  }
  if (optional || pending != 0 || parts.empty()) return std::nullopt;
  return parts;
}

std::optional<PatternValues> pattern_match(const PatternParts& parts, std::string_view text) {
  if (parts.empty()) return std::nullopt;
  PatternValues values;
  std::string current;
  // The part being filled; parts.size() before a leading separator is seen.
  size_t k = parts[0].separator == 0 ? 0 : parts.size();
  for (char c : text) {
    if (is_ascii_letter(c) || is_ascii_digit(c)) {
      if (k == parts.size()) return std::nullopt;
      if (current.size() == static_cast<size_t>(parts[k].length) && k + 1 < parts.size() &&
          parts[k + 1].separator == 0) {
        if (!pattern_value_store(parts[k], current, values)) return std::nullopt;
        ++k;
      }
      current += c;
      if (current.size() > static_cast<size_t>(parts[k].length)) return std::nullopt;
      continue;
    }
    const size_t next = k == parts.size() ? 0 : k + 1;
    if (k != parts.size() && !pattern_value_store(parts[k], current, values)) return std::nullopt;
    k = pattern_find_separator(parts, next, c);
    if (k == parts.size()) return std::nullopt;
  }
  if (k == parts.size() || !pattern_value_store(parts[k], current, values)) return std::nullopt;
  for (size_t j = k + 1; j < parts.size(); ++j)
    if (!parts[j].optional) return std::nullopt;
  return values;
}

size_t pattern_build(const PatternParts& parts, const PatternValues& values, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  std::string out;
  for (const PatternPart& part : parts) {
    const PatternValue* v = pattern_find_letter(values, part);
    if (v == nullptr) {
      if (part.optional) continue;
      buffer[0] = '\0';
      return 0;
    }
    if (part.separator != 0) out += part.separator;
    out += v->text;
  }
  if (out.size() + 1 > size) {
    buffer[0] = '\0';
    return 0;
  }
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  return out.size();
}

std::optional<PatternValues> pattern_match_parse(std::string_view pattern, std::string_view text) {
  const std::optional<PatternParts> parts = pattern_parse(pattern);
  if (!parts) return std::nullopt;
  return pattern_match(*parts, text);
}

size_t pattern_build_and_free(const PatternValues& values, std::string_view pattern, char* buffer, size_t size) {
  const std::optional<PatternParts> parts = pattern_parse(pattern);
  if (!parts) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return 0;
  }
  return pattern_build(*parts, values, buffer, size);
}

bool tablespace_is_mapped(const TablespaceDef& ts) {
  return ts.ts_kind == kTablespaceMapped && !ts.ts_name_pattern.empty() && !ts.ts_path_pattern.empty();
}

const char* path_base_name(const char* path) {
  if (path == nullptr) return nullptr;
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (is_separator(*p)) base = p + 1;
  return base;
}

std::string path_base_name_trim(const char* path, std::string_view text) {
  if (path == nullptr) return {};
  std::string_view whole(path);
  if (!text.empty()) whole = whole.substr(0, whole.find(text));
  std::string cut(whole);
  return path_base_name(cut.c_str());
}

StatusCode path_base_copy(const char* path, TablespacePathRequest& request) {
  if (path == nullptr) return kTablespaceStatusNullPath;
  return request_store(request, path_base_name(path), kTablespaceStatusNoMemoryName);
}

void tablespace_base_write(const TablespaceDef& ts, const TablespacePathRequest& request, std::string& out) {
  if (!request.use_directory) return;
  const std::string& dir = ts.ts_path;
  const bool absolute = (!dir.empty() && is_separator(dir[0])) || (dir.size() > 1 && dir[1] == ':');
  if (!absolute && request.data_directory != nullptr && request.data_directory[0] != '\0') {
    out += request.data_directory;
    separator_append(out);
  }
  out += dir;
  separator_append(out);
}

StatusCode tree_name_parts(std::string_view name, char company[2], char branch[2], char region[4]) {
  if (name.size() < 6 || name[2] != '_' || name[5] != '_') return kTablespaceStatusNotTreeName;
  company[0] = ascii_upper(name[0]);
  company[1] = ascii_upper(name[1]);
  branch[0] = name[3];
  branch[1] = name[4];
  region[0] = '\0';
  const size_t third = name.find('_', 6);
  if (third == std::string_view::npos) return kStatusOk;
  // The four characters behind it are the region code when they run to the
  // end of the name or to the name's last "_".
  const size_t last = name.rfind('_');
  if (last == third) {
    if (name.size() - third - 1 != 4) return kStatusOk;  // no region code
  } else if (last != third + 5) {
    return kTablespaceStatusBadRegion;
  }
  std::memcpy(region, name.data() + third + 1, 4);
  return kStatusOk;
}

StatusCode tree_table_path(const TablespaceDef& ts, char* name, bool parse, TablespacePathRequest& request) {
  if (name == nullptr || !path_piece_ok(name)) return kTablespaceStatusBadName;
  utf8_upper(name);
  std::string out;
  switch (ts.ts_kind) {
    case kTablespaceFlat:
    case kTablespaceScratch:
      if (StatusCode s = tablespace_folders_check(ts, request, {}, false); s != kStatusOk) return s;
      tablespace_base_write(ts, request, out);
      if (ts.ts_kind == kTablespaceScratch) out += "###";
      out += name;
      return request_store(request, out, kTablespaceStatusNoMemoryFlat);
    case kTablespaceMapped:
      if (tablespace_is_mapped(ts)) return tablespace_map_path(ts, name, request);
      break;
    default:
      break;
  }
  if (parse) {
    StatusCode s = tree_name_parts(name, request.company, request.branch, request.region);
    if (s != kStatusOk) return s;
  }
  const std::string_view company(request.company, 2);
  const std::string_view branch(request.branch, 2);
  const bool has_region = request.region[0] != '\0';
  if (!path_piece_ok(company) || !path_piece_ok(branch) ||
      (has_region && !path_piece_ok(std::string_view(request.region, 4))))
    return kTablespaceStatusBadName;
  std::vector<std::string> tree;
  if (has_region) tree.push_back("BR" + std::string(request.region, 4));
  tree.emplace_back(company);
  tree.emplace_back(branch);
  // Building the path to make a table makes its folders; each folder on the
  // way, made or found, is taken only as a folder itself, never through a
  // link another account put in the tablespace.
  if (StatusCode s = tablespace_folders_check(ts, request, tree, !parse); s != kStatusOk) return s;
  tablespace_base_write(ts, request, out);
  for (const std::string& folder : tree) (out += folder) += '/';
  out += name;
  return request_store(request, out, kTablespaceStatusNoMemoryFlat);
}

StatusCode tablespace_map_path(const TablespaceDef& ts, const char* name, TablespacePathRequest& request) {
  if (name == nullptr) return kTablespaceStatusBadName;
  if (!tablespace_is_mapped(ts)) {
    if (request.kind_hint == kTablespaceHintPath) return request_store(request, name, kTablespaceStatusNoMemoryCopy);
    if (request.kind_hint == kTablespaceHintTree) {
      std::string copy(name);
      const TablespaceDef tree{ts.ts_path, kTablespaceTree, {}, {}, ts.ts_prefix, ts.ts_name};
      return tree_table_path(tree, copy.data(), true, request);
    }
  }
  if (!path_piece_ok(name)) return kTablespaceStatusBadName;
  const std::optional<PatternValues> values = pattern_match_parse(ts.ts_name_pattern, name);
  if (!values) return kTablespaceStatusNoNameMatch;
  char built[kMappedPathSize];
  if (pattern_build_and_free(*values, ts.ts_path_pattern, built, sizeof built) == 0) return kTablespaceStatusEmptyPath;
  std::string out;
  tablespace_base_write(ts, request, out);
  if (!out.empty() && !is_separator(out.back()) && !is_separator(built[0])) out += '/';
  out += built;
  return request_store(request, out, kTablespaceStatusNoMemoryMapped);
}

StatusCode tablespace_map_name(const TablespaceDef& ts, const char* path, TablespacePathRequest& request) {
  if (path == nullptr) return kTablespaceStatusNullPath;
  if (!tablespace_is_mapped(ts)) return path_base_copy(path, request);
  std::string_view rest(path);
  if (request.strip_prefix) {
    const std::string& prefix = ts.ts_prefix;
    if (rest.size() < prefix.size()) return kTablespaceStatusPrefix;
    for (size_t i = 0; i < prefix.size(); ++i) {
      const char a = prefix[i];
      const char b = rest[i];
      if (is_separator(a) ? !is_separator(b) : ascii_upper(a) != ascii_upper(b)) return kTablespaceStatusPrefix;
    }
    rest.remove_prefix(prefix.size());
    if (!rest.empty() && is_separator(rest[0])) rest.remove_prefix(1);
  }
  const std::optional<PatternValues> values = pattern_match_parse(ts.ts_path_pattern, rest);
  if (!values) return kTablespaceStatusNoPathMatch;
  char built[kMappedPathSize];
  if (pattern_build_and_free(*values, ts.ts_name_pattern, built, sizeof built) == 0)
    return kTablespaceStatusEmptyName;
  return request_store(request, built, kTablespaceStatusNoMemoryName);
}

}  // namespace vorn
