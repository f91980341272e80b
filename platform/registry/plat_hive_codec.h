// The text form of a registry hive: a tree of keys and values to and from
// the text of a hive file. No file access here; plat_registry.cpp reads and
// writes the files.
//
// Hive file format (text, one record a line, "\n" ends every line):
//
//   vorn-registry-hive 1 generation <n>
//   key "<path>" owner <uid>[ open]
//   value "<name>" <type> "<bytes>"
//
// - The first line names the format (version 1) and the hive's generation: a
//   number that grows by one with every change, so a reader can tell two
//   versions of the file apart even when size and times agree.
// - A key line starts a key; <path> is its name below the hive root with "\"
//   between the components ("" is the root). Keys are written parents first,
//   subkeys in case-blind name order. owner is the account that created the
//   key; "open" marks a key created with a null DACL.
// - Value lines belong to the key line before them, in the key's value order.
//   <type> is REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD,
//   REG_DWORD_BIG_ENDIAN, REG_LINK, REG_MULTI_SZ, REG_QWORD or REG_NONE, any
//   other type as a decimal number. The empty name is the default value.
// - Inside double quotes every byte stands for itself except '%', '"' and the
//   bytes outside 0x20..0x7E, which are written as '%' and two hexadecimal
//   digits: a REG_SZ "C:\dir" set with its terminator reads "C:\dir%00", the
//   REG_DWORD 1 reads "%01%00%00%00".
// - Empty lines and lines starting with '#' are ignored when read (and not
//   kept). Anything else that does not parse makes the whole hive unreadable
//   (ERROR_REGISTRY_CORRUPT): nothing is written over it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::plat {

// The first words of every hive file: the format and its version.
inline constexpr std::string_view kHiveMagic = "vorn-registry-hive 1";
// The longest key name component, in bytes.
inline constexpr size_t kHiveMaxKeyName = 255;
// The deepest key: a key path has at most this many components. Every key
// line of a hive repeats its whole path and the tree's walks go one level a
// step, so the bound keeps a hostile hive's text and work linear in its size.
inline constexpr size_t kHiveMaxDepth = 512;

struct HiveValue {
  std::string name;
  uint32_t type = 0;
  std::string data;
};

// A key: its name as created, the account that created it, whether it is open
// to the object group, its values in the order they were first set and its
// subkeys by case-folded name (so they enumerate in case-blind name order).
struct HiveNode {
  std::string name;
  uint32_t owner = 0;
  bool open = false;
  std::vector<HiveValue> values;
  std::map<std::string, std::unique_ptr<HiveNode>> kids;
};

// A name with A-Z folded to a-z, the key of HiveNode::kids.
std::string hive_fold(std::string_view s);

// Whether two names are equal ignoring the case of A-Z.
bool hive_same_name(std::string_view a, std::string_view b);

// Splits a key path at "\" into parts (empty components skipped; null: no
// parts). ERROR_INVALID_PARAMETER when a component is longer than
// kHiveMaxKeyName or there are more than kHiveMaxDepth of them, ERROR_SUCCESS
// otherwise.
uint32_t hive_split_path(const char* path, std::vector<std::string>& parts);

// The text of the tree under root with the generation number, into out (which
// keeps its capacity: a hive is rewritten whole on every change).
void hive_encode(const HiveNode& root, uint64_t generation, std::string& out);

// The generation number from the first line of a hive file (without its
// "\n"); false when the line is not a hive header. A header without a
// generation gives 0.
bool hive_decode_header(std::string_view line, uint64_t& generation);

// Reads the text of a hive file into a new tree whose root has the owner
// root_owner (the root key has no line of its own until it is written), and
// its generation. A value named twice in one key keeps the last bytes in the
// first one's place. False when anything does not parse (a key path deeper
// than kHiveMaxDepth included); root and generation are then unspecified.
bool hive_decode(std::string_view text, uint32_t root_owner, std::unique_ptr<HiveNode>& root, uint64_t& generation);

}  // namespace vorn::plat
