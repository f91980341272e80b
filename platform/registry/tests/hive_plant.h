// For tests of what an account can do to a hive by writing its file rather
// than through the registry: the file read by the codec, keys and values
// put in, and the new text renamed over it, as any account that may write
// the hive's folder can (the machine hive's folder is the object group's).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/plat_hive_codec.h"
#include "platform/registry/plat_registry.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {

// The native path of the machine hive's file in the calling process's
// platform root (VORN_PLATFORM_ROOT).
inline std::string test_machine_hive_file() {
  const char* root = std::getenv("VORN_PLATFORM_ROOT");
  return std::string(root != nullptr ? root : "") + "/var/lib/vorn/registry/machine.hive";
}

// A value put into a hive file: the key's path below the hive root ("\"
// between the names), the value's name and its REG_SZ bytes.
struct HivePlant {
  const char* key;
  const char* name;
  std::string bytes;
};

// Puts plants into the hive file at the native path hive (keys made on the
// way open and owned by the caller; a value already there is replaced) and
// renames the new text over it. 0 when the file was replaced; 1 when the
// file system refused (the hive could not be read or the new file not be
// made or moved in); 2 when the file is not a whole hive.
inline int test_plant_in_hive(const std::string& hive, const std::vector<HivePlant>& plants) {
  std::FILE* in = std::fopen(hive.c_str(), "rb");
  if (in == nullptr) return 1;
  std::fclose(in);
  std::unique_ptr<HiveNode> tree;
  uint64_t generation = 0;
  if (!hive_decode(test::read_file(hive), 0, tree, generation)) return 2;
  for (const HivePlant& p : plants) {
    std::vector<std::string> path;
    if (hive_split_path(p.key, path) != ERROR_SUCCESS) return 2;
    HiveNode* n = tree.get();
    for (const std::string& part : path) {
      auto& kid = n->kids[hive_fold(part)];
      if (!kid) {
        kid = std::make_unique<HiveNode>();
        kid->name = part;
        kid->owner = static_cast<uint32_t>(::geteuid());
        kid->open = true;
      }
      n = kid.get();
    }
    HiveValue* v = nullptr;
    for (HiveValue& have : n->values)
      if (hive_same_name(have.name, p.name)) v = &have;
    if (v == nullptr) v = &n->values.emplace_back(HiveValue{p.name, REG_SZ, {}});
    v->data = p.bytes;
  }
  std::string text;
  hive_encode(*tree, generation + 1, text);
  const std::string made = hive + ".planted";
  if (!test::write_file(made, text)) return 1;
  if (std::rename(made.c_str(), hive.c_str()) != 0) {
    std::remove(made.c_str());
    return 1;
  }
  return 0;
}

}  // namespace vorn::plat
