// Old-format files for the engine's tests and benchmarks: a handle opened on
// a file the way the table open does it for these formats (channel, header
// lock for the writing modes, header block, the old-format parse) and closed
// with the partition write-back; the committed fixtures with their
// manifests; and the independent reader run on a file as a child process.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_undo.h"
#include "storage/old/vdb_old.h"
#include "testsupport/testsupport.h"

namespace vorn::test {

inline constexpr StatusCode kOpenStatusHeaderRead = 0x00090002;  // the header block cannot be read
inline constexpr StatusCode kOpenStatusNotTable = 0x00090006;    // byte 0 is not the magic letter
inline constexpr StatusCode kOpenStatusChannel = 0x0019000A;     // the file cannot be opened

// One handle on an old-format file.
class OldFile {
 public:
  OldFile() : t(new VdbTable{}) {}
  OldFile(const OldFile&) = delete;
  OldFile& operator=(const OldFile&) = delete;
  ~OldFile() {
    close();
    delete t;
  }

  // Opens path (a platform path) in mode for partition.
  StatusCode open(const std::string& path, char mode, int16_t partition = 1) {
    close();
    vdb_old_set_ops(t);
    t->mode = mode;
    t->partition = partition;
    t->state = kVdbStateFresh;
    t->header_length = static_cast<int16_t>(kOld6HeaderLength);
    t->old_header = static_cast<uint8_t*>(heap_alloc(kOld6HeaderLength + kOldHeaderReadExtra));
    std::memset(t->old_header, 0, kOld6HeaderLength + kOldHeaderReadExtra);
    const bool ro = mode == 'R' || mode == 'D';
    t->channel = chan_open(path.c_str(), (ro ? CHAN_O_RDONLY : CHAN_O_RDWR) | CHAN_O_BINARY, 0, nullptr);
    if (t->channel == nullptr) return fail(kOpenStatusChannel);
    t->path = heap_strdup(path.c_str());
    if (!ro) {
      StatusCode s = vdb_old_lock_header(t);
      if (s != kStatusOk) return fail(s);
    }
    if (vdb_old_read_header(t, true) != kStatusOk) return fail(kOpenStatusHeaderRead);
    if (t->old_header[kOldMagic] != kOldMagicLetter) return fail(kOpenStatusNotTable);
    StatusCode s = vdb_old_parse_header(t);
    if (s != kStatusOk) return fail(s);
    return kStatusOk;
  }

  // The close's partition write-back (unless skipped), then the release.
  void close(bool leave = true) {
    if (t->channel != nullptr && leave) vdb_old_partition_leave(t);
    release();
  }

  VdbTable* t;

 private:
  StatusCode fail(StatusCode s) {
    const int32_t blocking = t->blocking_pid;  // the failure's report
    release();
    t->blocking_pid = blocking;
    return s;
  }
  void release() {
    if (t->channel != nullptr) {
      vdb_old_end_update(t, 0);
      chan_close(t->channel);
    }
    heap_free(t->old_header);
    heap_free(t->extents);
    heap_free(t->key_buffer);
    heap_free(t->rowid_bytes);
    heap_free(t->path);
    heap_free(t->leaf_block);
    heap_free(t->saved_key);
    heap_free(t->read_ahead);
    heap_free(t->range_end_key);
    heap_free(t->tablespace_name);
    vdb_metrics_free(t);
    vdb_undo_drop(t);
    vdb_table_row_scratch_free(t);
    *t = VdbTable{};
  }
};

// ---- Fixtures --------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

inline const char* const kOldFixtures[] = {
    "old_v2", "old_v3", "old_v4", "old_v5", "old_v6", "old_v6_compact_be", "old_v6_compact_le",
};

inline Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes hex_bytes(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A manifest as the generator's reader prints it.
struct Manifest {
  std::map<std::string, std::string> value;  // scalar lines, as text
  std::vector<std::string> index_lines;      // "index ..." lines
  std::map<uint32_t, Bytes> blocks, records;
  uint64_t num(const std::string& key) const { return std::stoull(value.at(key)); }
};

inline Manifest parse_manifest(const std::string& text) {
  Manifest m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream is(line);
    std::string key;
    is >> key;
    if (key == "block" || key == "record") {
      uint32_t n = 0;
      uint64_t offset = 0;
      std::string hex;
      is >> n >> offset >> hex;
      (key == "block" ? m.blocks : m.records)[n] = hex_bytes(hex);
    } else if (key == "index") {
      m.index_lines.push_back(line);
    } else {
      std::string rest;
      std::getline(is, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      m.value[key] += m.value.count(key) ? "," + rest : rest;
    }
  }
  return m;
}

inline std::string fixture_dir() { return VORN_STORAGE_FIXTURES; }

// The "column NAME TYPE POSITION LENGTH" lines of a fixture's manifest
// (positions 1-based, as the manifest lists them).
struct ManifestColumn {
  std::string name;
  uint32_t position;
  int32_t length;
};
inline std::vector<ManifestColumn> manifest_columns(const std::string& fixture) {
  std::ifstream in(fixture_dir() + "/" + fixture + ".txt");
  std::vector<ManifestColumn> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag, name, type;
    ManifestColumn c;
    if (words >> tag >> name >> type >> c.position >> c.length && tag == "column") {
      c.name = name;
      out.push_back(c);
    }
  }
  return out;
}

// A test's own platform root into which committed fixtures are copied.
class FixtureRoot {
 protected:
  TempDir root{true};
  // Copies fixture NAME into the root as NAME.vdb; returns its platform path.
  std::string copy(const std::string& name) {
    put_file(root.file(name + ".vdb"), file_bytes(fixture_dir() + "/" + name + ".vdb"));
    return "/" + name + ".vdb";
  }
  // The host path of NAME.vdb in the root.
  std::string host(const std::string& name) { return root.file(name + ".vdb"); }
};

inline Manifest fixture_manifest(const std::string& name) {
  std::ifstream in(fixture_dir() + "/" + name + ".txt");
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_manifest(ss.str());
}

// Runs the generator's reader on a file (a host path); *manifest receives
// what it printed. Returns its exit code (0: the file reads and checks).
inline int run_reader(const std::string& host_path, std::string* manifest) {
  const std::string out = host_path + ".manifest";
  const std::string cmd =
      "python3 -B '" + fixture_dir() + "/gen/oldfmt.py' '" + host_path + "' > '" + out + "' 2> '" + out + ".err'";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  *manifest = ss.str();
  std::ifstream err(out + ".err");
  std::stringstream es;
  es << err.rdbuf();
  if (rc != 0) *manifest += es.str();
  return rc == 0 ? 0 : (rc == -1 ? -1 : (rc >> 8 != 0 ? rc >> 8 : 1));
}

// Runs the reader once on several files (python starts slowly); *manifests
// receives one manifest per file, in order. Returns its exit code (0: every
// file reads and checks).
inline int run_reader_many(const std::vector<std::string>& host_paths, std::vector<Manifest>* manifests) {
  std::string cmd = "python3 -B '" + fixture_dir() + "/gen/oldfmt.py'";
  for (const std::string& p : host_paths) cmd += " '" + p + "'";
  const std::string out = host_paths.at(0) + ".all.manifest";
  cmd += " > '" + out + "'";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  std::string line, current;
  manifests->clear();
  while (std::getline(in, line)) {
    if (line.rfind("version ", 0) == 0 && !current.empty()) {
      manifests->push_back(parse_manifest(current));
      current.clear();
    }
    current += line + "\n";
  }
  if (!current.empty()) manifests->push_back(parse_manifest(current));
  return rc == 0 ? 0 : 1;
}

}  // namespace vorn::test
