// Old-format changes killed inside their writes, with no repair after: a
// table of 100-byte records (some of which run across a 4 KB boundary of
// the file) with two unique indexes; each change runs in a child process
// killed inside its first file change (a write crossing a 4 KB boundary
// keeps only its part before it), then its second, ... and the next process
// that opens the table for writing finds every record whole, as before the
// change or after it, every record under both of its keys, every key naming
// a record of that key, and no key held twice; it adds records of its own
// and is refused one whose key a record holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_create.h"
#include "storage/old/vdb_old_index.h"
#include "storage/tests/vdb_new_table.h"
#include "storage/tests/vdb_old_test_file.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::Bytes;
using test::OldFile;

// Byte 0 status, positions 2-7 key A (index 1), 61-66 key B (index 2), the
// rest filler.
constexpr int32_t kRecord = 100;
constexpr uint32_t kA = 1, kB = 60, kKey = 6;
constexpr uint32_t kLoaded = 300;
constexpr const char* kPath = "/cut.vdb";

Bytes record_of(uint32_t a, uint32_t b, uint8_t fill = 'f') {
  Bytes r(kRecord, fill);
  r[0] = 0;
  char k[16];
  std::snprintf(k, sizeof k, "A%05u", a % 100000);
  std::memcpy(&r[kA], k, kKey);
  std::snprintf(k, sizeof k, "B%05u", b % 100000);
  std::memcpy(&r[kB], k, kKey);
  return r;
}

std::string key(const Bytes& r, uint32_t at) { return std::string(r.begin() + at, r.begin() + at + kKey); }

using Model = std::map<uint32_t, Bytes>;  // record number -> record

// A change of the table and what it leaves when made.
struct CutChange {
  const char* name;
  std::function<StatusCode(VdbTable*, const Model&, uint32_t)> run;  // on the record picked
  std::function<Model(const Model&, uint32_t)> after;
};

void PrintTo(const CutChange& c, std::ostream* os) { *os << c.name; }

StatusCode update(VdbTable* t, uint32_t n, const Bytes& r) {
  return t->ops->vdb_op_update_record(t, RowId{0, n}, ByteSpan{r.data(), kRecord}, 0);
}

Bytes new_payload(const Bytes& r) {
  Bytes out = r;
  for (uint32_t i = 20; i < static_cast<uint32_t>(kRecord); ++i)
    if (i < kB || i >= kB + kKey) out[i] = static_cast<uint8_t>('a' + i % 26);
  return out;
}

Bytes new_key(const Bytes& r) {
  Bytes out = new_payload(r);
  std::memcpy(&out[kA], "A99999", kKey);
  return out;
}

Model changed(const Model& m, uint32_t n, const Bytes& r) {
  Model out = m;
  out[n] = r;
  return out;
}

// The record an addition takes: the next record number (the table has no
// free records).
constexpr uint32_t kAdded = kLoaded + 1;

std::vector<CutChange> cut_changes() {
  return {
      CutChange{"an update of the payload of a record across a 4 KB boundary",
                [](VdbTable* t, const Model& m, uint32_t n) { return update(t, n, new_payload(m.at(n))); },
                [](const Model& m, uint32_t n) { return changed(m, n, new_payload(m.at(n))); }},
      CutChange{"an update of a key and the payload of a record across a 4 KB boundary",
                [](VdbTable* t, const Model& m, uint32_t n) { return update(t, n, new_key(m.at(n))); },
                [](const Model& m, uint32_t n) { return changed(m, n, new_key(m.at(n))); }},
      CutChange{"a deletion of a record across a 4 KB boundary",
                [](VdbTable* t, const Model&, uint32_t n) {
                  return t->ops->vdb_op_delete_record(t, RowId{0, n}, 1, 0);
                },
                [](const Model& m, uint32_t n) {
                  Model out = m;
                  out.erase(n);
                  return out;
                }},
      CutChange{"an addition",
                [](VdbTable* t, const Model&, uint32_t) {
                  const Bytes r = record_of(70000, 70000);
                  RowId id{};
                  return t->ops->vdb_op_add_record(t, ByteSpan{r.data(), kRecord}, 0, &id);
                },
                [](const Model& m, uint32_t) { return changed(m, kAdded, record_of(70000, 70000)); }},
      // Its second key is held: refused, made it changes nothing.
      CutChange{"an addition refused for its second key",
                [](VdbTable* t, const Model&, uint32_t) {
                  const Bytes r = record_of(70001, 5);
                  RowId id{};
                  const StatusCode s = t->ops->vdb_op_add_record(t, ByteSpan{r.data(), kRecord}, 0, &id);
                  return s == kOldStatusDuplicateKey ? kStatusOk : s;
                },
                [](const Model& m, uint32_t) { return m; }},
  };
}

class LongVdbOldCutWrite : public test::FixtureRoot, public ::testing::TestWithParam<CutChange> {
 protected:
  void SetUp() override {
    {
      test::NewTable made;
      Bytes specs(2 * kOldSpecSize, 0);
      for (uint32_t i = 0; i < 2; ++i) {
        specs[i * kOldSpecSize] = 'N';
        put_be(&specs[i * kOldSpecSize + 1], (i == 0 ? kA : kB) + 1, 2);
        specs[i * kOldSpecSize + 3] = kKey;
      }
      ASSERT_EQ(table_file_create(made.t, kPath, kLoaded + 50, kRecord, specs.data(),
                                  static_cast<int32_t>(specs.size()), 2, 50, 3, 6, nullptr, 0, 0, 0),
                kStatusOk);
      for (uint32_t i = 1; i <= kLoaded; ++i) {
        const Bytes r = record_of(i * 3, i * 5);
        RowId id{};
        ASSERT_EQ(made.t->ops->vdb_op_add_record(made.t, ByteSpan{r.data(), kRecord}, 0, &id), kStatusOk);
        ASSERT_EQ(id.slot, i);
        model[i] = r;
      }
      // The record picked: one whose bytes run across a 4 KB boundary.
      for (uint32_t n = 1; n <= kLoaded && picked == 0; ++n) {
        uint64_t at = 0;
        ASSERT_EQ(vdb_old_record_position(made.t, RowId{0, n}, &at), kStatusOk);
        if (at / 4096 != (at + kRecord - 1) / 4096) picked = n;
      }
      ASSERT_EQ(made.t->ops->vdb_op_close(made.t), kStatusOk);
    }
    ASSERT_NE(picked, 0u);
    pristine = test::file_bytes(host("cut"));
    after = GetParam().after(model, picked);
  }

  // The table as loaded, without a side file a killed writer left.
  void restore() {
    std::remove((host("cut") + ".undo").c_str());
    test::put_file(host("cut"), pristine);
  }

  // Reads every record and both indexes of the table open in f: the live
  // records, each checked against its keys.
  Model check_table(VdbTable* t) {
    Model live;
    EXPECT_EQ(vdb_old_load_header(t, 0, 0), kStatusOk);
    for (uint32_t n = 1; n < t->old_fields.next_record; ++n) {
      Bytes r(kRecord);
      EXPECT_EQ(vdb_old_read_record(t, RowId{0, n}, r.data(), kRecord, 1, 0, nullptr, 0), kStatusOk);
      if (r[0] == 0xFF) continue;
      live[n] = r;
    }
    for (const uint32_t at : {kA, kB}) {
      const int32_t index = at == kA ? 1 : 2;
      std::set<std::string> held;
      for (const auto& [n, r] : live) {
        EXPECT_TRUE(held.insert(key(r, at)).second) << "key " << key(r, at) << " held twice";
        RowId id{};
        EXPECT_EQ(t->ops->vdb_op_find_key(t, index, &r[at], kKey, 0, &id), kStatusOk) << key(r, at);
        EXPECT_EQ(id.slot, n) << "key " << key(r, at) << " names another record";
      }
      EXPECT_EQ(t->ops->vdb_op_index_first(t, index), kStatusOk);
      size_t entries = 0;
      uint8_t k[kKey];
      RowId id{};
      while (t->ops->vdb_op_read_next(t, index, k, kKey, 0, &id) == kStatusOk) {
        const auto it = live.find(id.slot);
        EXPECT_NE(it, live.end()) << "key " << std::string(k, k + kKey) << " names no live record";
        if (it != live.end()) {
          EXPECT_EQ(key(it->second, at), std::string(k, k + kKey)) << "a key names another record";
        }
        ++entries;
      }
      EXPECT_EQ(entries, live.size()) << "index " << index << " names a record twice, or misses one";
    }
    return live;
  }

  void check_after(int n, bool acknowledged) {
    SCOPED_TRACE("write " + std::to_string(n) + (acknowledged ? ", acknowledged" : ""));
    OldFile f;
    ASSERT_EQ(f.open(kPath, 'W', 2), kStatusOk);
    const Model live = check_table(f.t);
    if (acknowledged) {
      EXPECT_EQ(live, after) << "an acknowledged change is not in the records";
    } else {
      EXPECT_TRUE(live == model || live == after) << "a record changed in part, lost or torn";
    }
    const Bytes mine = record_of(80000 + static_cast<uint32_t>(n), 80000 + static_cast<uint32_t>(n));
    RowId id{};
    EXPECT_EQ(f.t->ops->vdb_op_add_record(f.t, ByteSpan{mine.data(), kRecord}, 0, &id), kStatusOk)
        << "refused by the next process";
    const Bytes& any = std::next(live.begin(), static_cast<long>(live.size() / 2))->second;
    const Bytes twin = record_of(90000 + static_cast<uint32_t>(n), 0, 'g');
    Bytes held = twin;
    std::memcpy(&held[kB], &any[kB], kKey);
    EXPECT_EQ(f.t->ops->vdb_op_add_record(f.t, ByteSpan{held.data(), kRecord}, 0, &id), kOldStatusDuplicateKey);
    check_table(f.t);
  }

  void kill_at_each_write(test::CrashWhen when) {
    const CutChange& change = GetParam();
    test::kill_at_each_change([&] { restore(); },
                              [&](int n) {
                                OldFile f;
                                if (f.open(kPath, 'W', 5) != kStatusOk) return 2;
                                test::CrashPoint crash(n, when);
                                return change.run(f.t, model, picked) == kStatusOk ? 0 : 1;
                              },
                              [&](int n, bool acknowledged) { check_after(n, acknowledged); });
  }

  Model model, after;
  uint32_t picked = 0;
  Bytes pristine;
};

TEST_P(LongVdbOldCutWrite, AChangeKilledInsideAnyWriteLeavesNoRecordOrKeyInPartForTheNextWriter) {
  kill_at_each_write(test::CrashWhen::kInside);
}

TEST_P(LongVdbOldCutWrite, AChangeKilledAtAnyWriteLeavesNoRecordOrKeyInPartForTheNextWriter) {
  kill_at_each_write(test::CrashWhen::kInstead);
}

INSTANTIATE_TEST_SUITE_P(Long, LongVdbOldCutWrite, ::testing::ValuesIn(cut_changes()),
                         [](const ::testing::TestParamInfo<CutChange>& p) { return test::case_name(p.param.name); });

}  // namespace
}  // namespace vorn
