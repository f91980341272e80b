/*
 * Gives each run a private folder for its inputs, and opens and walks table files written there.
 * The first call for the root makes the folder and sets VORN_PLATFORM_ROOT, and file writes pass
 * through that call, so the variable is set before a table is opened. Scans take a step bound that
 * turns an endless walk into a trap.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <system_error>

#include "runtime/base/session.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"

namespace vorn::fuzz {
namespace {

[[noreturn]] void give_up(const char* what, const std::string& path) {
  std::fprintf(stderr, "fuzz: cannot %s %s\n", what, path.c_str());
  std::abort();
}

void remove_root() {
  std::error_code ec;
  std::filesystem::remove_all(fuzz_root(), ec);
}

std::string make_root() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) give_up("find", "the temporary folder");
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir = base / ("vorn-fuzz-" + std::to_string(random()));
    // A name already taken returns false without an error, so another number is drawn rather than
    // an existing folder shared.
    if (std::filesystem::create_directory(dir, ec) && !ec) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      return dir.string();
    }
  }
  give_up("make", (base / "vorn-fuzz-*").string());
}

}  // namespace

const std::string& fuzz_root() {
  static const std::string root = [] {
    std::string dir = make_root();
    env_set_value("VORN_PLATFORM_ROOT", dir.c_str());
    return dir;
  }();
  // Registered after root is constructed, so at exit remove_root runs before the string it reads
  // is destroyed.
  static const bool removed_at_exit = std::atexit(remove_root) == 0;
  (void)removed_at_exit;
  return root;
}

std::string fuzz_put_file(const std::string& name, const uint8_t* data, size_t size) {
  const std::filesystem::path native = fuzz_root() + name;
  std::error_code ec;
  std::filesystem::create_directories(native.parent_path(), ec);
  std::ofstream out(native, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  // Tested after close, so a failed flush counts as well as a failed open or write.
  if (!out) give_up("write", native.string());
  return name;
}

void fuzz_split(const uint8_t* data, size_t size, const std::string& separator, std::string& first,
                std::string& second) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t at = all.find(separator);
  if (at == std::string_view::npos) {
    first.assign(all);
    second.clear();
    return;
  }
  // Only the first separator is dropped: "a--b--c" split at "--" gives "a" and "b--c".
  first.assign(all.substr(0, at));
  second.assign(all.substr(at + separator.size()));
}

VdbTable* fuzz_open_table(const std::string& name, const uint8_t* data, size_t size, bool read_once, char mode) {
  const std::string path = fuzz_put_file(name, data, size);
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return nullptr;
  if (read_once) vdb_table_read_once(t);
  if (vdb_table_open(t, mode, path.c_str(), 1, 0, 0) != kStatusOk) {
    vdb_table_free_checked(t);
    return nullptr;
  }
  return t;
}

void fuzz_close_table(VdbTable* t) {
  if (t == nullptr) return;
  (void)vdb_table_op_close(t);
  vdb_table_free_checked(t);
}

void fuzz_scan_records(VdbTable* t, size_t bound, std::vector<uint8_t>& record) {
  RowId id{};
  for (size_t step = 0; step < bound; ++step) {
    // Any status but kStatusOk ends the scan quietly, an error as much as the end of the records.
    if (t->ops->vdb_op_read_sequential(t, step == 0 ? 1 : 0, record.data(), &id) != kStatusOk) return;
  }
  __builtin_trap();
}

size_t fuzz_walk_bound(size_t size, int32_t min_length) {
  // 1000 bytes at 100 a record give 10 + 16 = 26 steps; a length of zero or less counts as 1,
  // which keeps the division valid.
  return size / static_cast<size_t>(min_length > 0 ? min_length : 1) + 16;
}

}  // namespace vorn::fuzz
