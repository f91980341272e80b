// A type-7 file for the schema tests: a header page and zeroed pages,
// built byte by byte from the header's layout table, with a handle whose
// header buffer holds the header's bytes; and small byte helpers.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_page.h"
#include "storage/tests/vdb_test_table.h"
#include "testsupport/testsupport.h"

namespace vorn::test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kPage = 8192;
inline constexpr uint32_t kPayload = kPage - 31;

inline void be(Bytes& b, size_t at, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<uint8_t>(v);
}
inline uint32_t be_at(const Bytes& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

inline Bytes pattern(uint32_t n, uint8_t seed) {
  Bytes b(n);
  for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// A type-7 file of `pages` zeroed pages behind its header (8 KB pages,
// record length 100, high-water page 3); the handle's header buffer holds
// the header's bytes.
class T7File {
 public:
  explicit T7File(uint32_t pages = 10) : root_(true), tt_("/s7.vdb", kVdbFormat7), header_(kPage, 0) {
    t = tt_.t;
    // Header fields: magic, format, sub-version, page size in KB, record
    // length, high-water page, pages in the file.
    const struct {
      size_t at;
      uint32_t value;
      int width;
    } fields[] = {{0, 'V', 1}, {1, '7', 1}, {2, '4', 1}, {3, 8, 1}, {4, 100, 2}, {50, 3, 4}, {66, pages, 4}};
    for (const auto& field : fields) be(header_, field.at, field.value, field.width);
    Bytes f(size_t{pages} * kPage, 0);
    std::memcpy(f.data(), header_.data(), kPage);
    put(f);
    t->header = header_.data();
  }
  ~T7File() {
    vdb7_buffer_release(t, &t->page_buffer_a, kVdb7PoolPage2);
    t->header = nullptr;
  }

  Bytes file() const {
    std::ifstream in(native(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void put(const Bytes& f) {
    std::ofstream out(native(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }
  // The header buffer as the file holds it (what a new open would read).
  void reload() {
    const Bytes f = file();
    std::memcpy(header_.data(), f.data(), kPage);
  }
  Bytes page(uint32_t n) const {
    const Bytes f = file();
    return Bytes(f.begin() + size_t{n} * kPage, f.begin() + size_t{n + 1} * kPage);
  }
  Bytes& header() { return header_; }

  VdbTable* t;

 private:
  std::string native() const { return root_.path() + "/s7.vdb"; }
  TempDir root_;
  TestTable tt_;
  Bytes header_;
};

// Writes a stream as table creation does: pages, then the header.
inline StatusCode create_schema(VdbTable* t, const Bytes& stream) {
  StatusCode s = vdb7_schema_pages_write(t, stream.data(), static_cast<uint32_t>(stream.size()));
  if (s != kStatusOk) return s;
  return vdb7_write_header(t, false);
}

}  // namespace vorn::test
