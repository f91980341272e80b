// A walker over a type-7 file's bytes, written from the layout tables and
// sharing no code with the engine: every page from 3 to the high-water page
// is on exactly one of the free chain and the two data-page lists, or is a
// page of a kind no list holds (SCHEMA, index, BLOB); each data page's list,
// flag, mark and free-slot chain agree; and the header counts the data
// pages and live rows found.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace vorn::test {

inline uint32_t be(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

// What the walker found: live rows by RowId with their first bytes.
struct Census {
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> rows;  // first 8 bytes of each
  uint32_t data_pages = 0;
};

// Walks the file's lists from the header and checks that every page from 3
// to the high-water page is on exactly one list, or is a page of a kind no
// list holds (schema, index, BLOB); that each data page's list, flag, mark
// and free-slot chain agree; and that the header counts the data pages and
// live rows found.
inline testing::AssertionResult accounted(const std::vector<uint8_t>& f, uint32_t record_length,
                                          Census* census = nullptr, uint32_t page_size = 8192) {
  using Bytes = std::vector<uint8_t>;
  const uint32_t kPage = page_size;
  const uint32_t slots = (kPage - 22) / record_length;
  const uint32_t high = be(f, 50, 4);
  if (uint64_t{high} * kPage > f.size()) return testing::AssertionFailure() << "high-water page beyond the file";
  auto page = [&](uint32_t p) { return f.data() + size_t{p} * kPage; };
  std::set<uint32_t> seen;
  Census c;
  auto take = [&](uint32_t p, const char* list) -> testing::AssertionResult {
    if (p < 3 || p >= high) return testing::AssertionFailure() << list << ": page " << p << " outside 3.." << high;
    if (!seen.insert(p).second) return testing::AssertionFailure() << list << ": page " << p << " seen twice";
    return testing::AssertionSuccess();
  };
  for (uint32_t p = be(f, 38, 4); p != 0; p = be(Bytes(page(p), page(p) + 13), 9, 4)) {
    if (auto r = take(p, "free chain"); !r) return r;
    if (page(p)[0] != 0) return testing::AssertionFailure() << "free page " << p << " of kind " << int(page(p)[0]);
  }
  for (int list = 0; list < 2; ++list) {
    uint32_t prev = 0;
    for (uint32_t p = be(f, list == 0 ? 42 : 46, 4); p != 0;) {
      if (auto r = take(p, list == 0 ? "room list" : "full list"); !r) return r;
      const Bytes h(page(p), page(p) + 22);
      if (h[0] != 4) return testing::AssertionFailure() << "page " << p << " on a data list is of kind " << int(h[0]);
      if (h[1] != (list == 0 ? 0 : 0xFF))
        return testing::AssertionFailure() << "page " << p << " full flag " << int(h[1]);
      if (be(h, 14, 4) != prev) return testing::AssertionFailure() << "page " << p << " previous link " << be(h, 14, 4);
      const uint32_t used = be(h, 20, 2), head = be(h, 18, 2);
      if (used == 0 || used > slots) return testing::AssertionFailure() << "page " << p << " mark " << used;
      const bool full = used == slots && head == 0xFFFF;
      if (full != (list == 1))
        return testing::AssertionFailure() << "page " << p << " full " << full << " on list " << list;
      std::set<uint32_t> chain;
      for (uint32_t s = head; s != 0xFFFF;) {
        if (s >= used || !chain.insert(s).second)
          return testing::AssertionFailure() << "page " << p << " chain slot " << s;
        const uint8_t* r = page(p) + 22 + size_t{s} * record_length;
        if (r[0] != 0xFF) return testing::AssertionFailure() << "page " << p << " chained slot " << s << " is live";
        s = be(Bytes(r, r + 3), 1, 2);
      }
      for (uint32_t s = 0; s < used; ++s) {
        const uint8_t* r = page(p) + 22 + size_t{s} * record_length;
        if (r[0] == 0xFF) {
          if (chain.count(s) == 0) return testing::AssertionFailure() << "page " << p << " slot " << s << " lost";
          if (s + 1 == used) return testing::AssertionFailure() << "page " << p << " top slot deleted";
        } else {
          c.rows[{p, s}] = Bytes(r, r + 8);
        }
      }
      ++c.data_pages;
      prev = p;
      p = be(h, 10, 4);
    }
  }
  for (uint32_t p = 3; p < high; ++p) {
    if (seen.count(p) != 0) continue;
    const uint8_t k = page(p)[0];
    if (k == 0 || k == 4) return testing::AssertionFailure() << "page " << p << " of kind " << int(k) << " on no list";
  }
  if (be(f, 54, 4) != c.data_pages)
    return testing::AssertionFailure() << "header counts " << be(f, 54, 4) << " data pages, found " << c.data_pages;
  if (be(f, 8, 4) != c.rows.size())
    return testing::AssertionFailure() << "header counts " << be(f, 8, 4) << " rows, found " << c.rows.size();
  if (census != nullptr) *census = c;
  return testing::AssertionSuccess();
}

}  // namespace vorn::test
