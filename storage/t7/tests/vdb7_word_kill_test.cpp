// Word indexes of a type-7 table under additions, updates and deletions
// killed with SIGKILL at each file change (instead of it, and inside it: of
// a write crossing a 4 KB boundary of the file only its beginning lands),
// in real child processes. After each kill the next process finds every
// live row by every word it holds, no search (of one word or of two, by
// either of the search's ways) returns a row that does not hold its words,
// the word index's leaves, runs and tree are whole, and it adds a row that
// its words then find.
//
// The word index is kept small-paged (leaves of 6 words, nodes of 4 keys,
// run pages of 5 row ids) so that one row's change splits and empties
// leaves, nodes and run pages, and moves the runs of words that other rows,
// added long before, hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_position.h"
#include "storage/t7/vdb7_record.h"
#include "storage/t7/vdb7_verify.h"
#include "storage/tests/vdb7_schema_store.h"
#include "storage/tests/vdb_new_table.h"
#include "storage/tests/vdb_table_handle.h"
#include "storage/words/vdb_wordbreak.h"
#include "storage/words/vdb_words_layout.h"
#include "storage/words/vdb_wsearch.h"
#include "storage/words/vdb_wsidx.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace word_kill {
namespace {

// Records of 100 bytes: 0 status, 1-8 CODE (a unique index), 9-12 RANK (the
// word index's sort key), 13-52 TITLE and 53-99 BODY (the indexed text).
constexpr uint32_t kRec = 100;
constexpr uint32_t kCode = 1, kCodeLength = 8;
constexpr uint32_t kRank = 9, kRankLength = 4;
constexpr uint32_t kTitle = 13, kTitleLength = 40;
constexpr uint32_t kBody = 53, kBodyLength = 47;
constexpr uint32_t kWidth = 8;
constexpr int32_t kPartition = 7;
constexpr const char* kPath = "/w.vdb";

using Bytes = std::vector<uint8_t>;
using Rows = std::map<std::string, Bytes>;    // by code
using Place = std::pair<uint32_t, uint16_t>;  // a row id, ordered

Place place(RowId id) { return {id.page, id.slot}; }

Bytes record(uint32_t code, uint32_t rank, const std::string& title, const std::string& body) {
  Bytes r(kRec, ' ');
  r[0] = 0;
  char text[16];
  std::snprintf(text, sizeof text, "K%07u", code);
  std::memcpy(&r[kCode], text, kCodeLength);
  std::snprintf(text, sizeof text, "%04u", rank % 10000);
  std::memcpy(&r[kRank], text, kRankLength);
  std::memcpy(&r[kTitle], title.data(), std::min<size_t>(title.size(), kTitleLength));
  std::memcpy(&r[kBody], body.data(), std::min<size_t>(body.size(), kBodyLength));
  return r;
}

std::string code_of(const Bytes& r) { return std::string(r.begin() + kCode, r.begin() + kCode + kCodeLength); }

// Words of the loaded rows: a few common ones, accented ones longer than
// the word width in bytes, and many that few rows hold.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w = {"amber",          "birch",        "cedar",
                                  "delta",          "ember",        "\xC3\xA9l\xC3\xA9phant",
                                  "ch\xC3\xA2teau", "for\xC3\xAAt", "harbour"};
    const char* syllables[] = {"ka", "lo", "mi", "nu", "pe", "ri", "so", "tu", "va", "ze"};
    for (int a = 0; a < 10; ++a)
      for (int b = 0; b < 4; ++b) w.push_back(std::string(syllables[a]) + syllables[(a + b + 3) % 10] + "n");
    return w;
  }();
  return words;
}

Bytes loaded_record(uint32_t n) {
  const std::vector<std::string>& v = vocabulary();
  const std::string title = v[n % 5] + " " + v[5 + n % 4] + " " + v[9 + (n * 7) % (v.size() - 9)];
  const std::string body = v[9 + (n * 3) % (v.size() - 9)] + " " + v[9 + (n * 11 + 5) % (v.size() - 9)] + " " +
                           (n % 13 == 0 ? "solitary" + std::to_string(n) : v[(n * 5) % 9]);
  return record(n, (n * 37) % 101, title, body);
}

// The table's file: the unique index on CODE, the stored schema, the word
// index over TITLE and BODY sorted by RANK, empty, with small pages.
void make_file() {
  {
    test::NewTable n;
    Bytes spec(kV7SpecSize, 0);
    spec[kV7SpecKind] = kV7SpecUnique;
    put_be(&spec[kV7SpecParts], kCode + 1, 2);
    spec[kV7SpecParts + 2] = kCodeLength;
    ASSERT_EQ(
        table_file_create_t7(n.t, kPath, 600, kRec, spec.data(), kV7SpecSize, 8, 90, kPartition, 7, nullptr, 0, 0),
        kStatusOk);
    n.t->header[kV7AutoExtend] = 0x40 | 20;
    ASSERT_EQ(vdb7_write_header(n.t, true), kStatusOk);
    ASSERT_EQ(n.t->ops->vdb_op_close(n.t), kStatusOk);
  }
  ASSERT_EQ(test::vdb7_schema_store(kPath, {{"CODE", 'C', kCode + 1, kCodeLength},
                                            {"RANK", 'C', kRank + 1, kRankLength},
                                            {"TITLE", 'C', kTitle + 1, kTitleLength},
                                            {"BODY", 'C', kBody + 1, kBodyLength}}),
            kStatusOk);
}

VdbTable* open_table() { return test::open_table_at(kPath, 'W', kPartition); }

// Gives the open table its word index (empty, built, in the header).
void add_word_index(VdbTable* t) {
  ASSERT_EQ(vdb7_load_header(t, 1, 0), kStatusOk);
  uint8_t* e = t->header + kV7WordEntries;
  std::memset(e, 0, kV7WordEntrySize);
  e[kV7WordSortIndex] = kV7WordSortUpgraded;
  e[kWsEntrySortLength] = kRankLength;
  e[kV7WordWidthFlags] = static_cast<uint8_t>(kWidth << kWsWidthShift);
  e[kWsEntryMinLength] = 3;
  put_be(e + kWsEntryNodeCapacity, 4, 2);
  put_be(e + kWsEntryLeafCapacity, 6, 2);
  put_be(e + kWsEntryRunCapacity, 5, 2);
  e[kV7WordColumnCount] = 2;
  put_be(e + kV7WordColumns, kTitle + 1, 2);
  put_be(e + kV7WordColumns + kWsColumnRefLength, kTitleLength, 2);
  put_be(e + kV7WordColumns + kV7WordColumnSize, kBody + 1, 2);
  put_be(e + kV7WordColumns + kV7WordColumnSize + kWsColumnRefLength, kBodyLength, 2);
  e[kV7WordKeyPartCount] = 1;
  put_be(e + kV7WordKeyParts, kRank + 1, 2);
  e[kV7WordKeyParts + kWsSortPartLength] = kRankLength;
  t->header[kV7WordIndexCount] = 1;
  ASSERT_EQ(wsidx_open_all(t), kStatusOk);
  ASSERT_EQ(word_index_build(t, 0), kStatusOk);
  ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
  vdb7_end_update(t, kStatusOk);
  ASSERT_NE(t->word_indexes[0], nullptr);
}

StatusCode add(VdbTable* t, const Bytes& r) {
  RowId id{};
  return vdb7_add_record(t, ByteSpan{r.data(), static_cast<int32_t>(r.size())}, 0, &id);
}

// The row of the code, found by the unique index.
StatusCode find(VdbTable* t, const std::string& code, RowId* id) {
  return t->ops->vdb_op_find_key(t, 1, reinterpret_cast<const uint8_t*>(code.data()), kCodeLength, 0, id);
}

StatusCode update(VdbTable* t, const Bytes& now) {
  RowId id{};
  Bytes buf(kRec);
  StatusCode s = find(t, code_of(now), &id);
  if (s == kStatusOk) s = vdb7_read_locked(t, id, buf.data(), kRec, 0);
  if (s == kStatusOk) s = vdb7_update_record(t, id, ByteSpan{now.data(), kRec}, 0);
  return s;
}

StatusCode remove(VdbTable* t, const std::string& code) {
  RowId id{};
  Bytes buf(kRec);
  StatusCode s = find(t, code, &id);
  if (s == kStatusOk) s = vdb7_read_locked(t, id, buf.data(), kRec, 0);
  if (s == kStatusOk) s = vdb7_delete_record(t, id, 1, 0);
  return s;
}

// The live rows in physical order, with where they are.
std::map<std::string, std::pair<RowId, Bytes>> live_rows(VdbTable* t) {
  std::map<std::string, std::pair<RowId, Bytes>> out;
  Bytes r(kRec);
  RowId id{};
  for (StatusCode s = t->ops->vdb_op_read_sequential(t, 1, r.data(), &id); s == kStatusOk;
       s = t->ops->vdb_op_read_sequential(t, 0, r.data(), &id)) {
    out[code_of(r)] = {id, r};
  }
  return out;
}

// The words the word index gives a record.
std::vector<std::string> words_of(VdbTable* t, const Bytes& r) {
  WordScan scan;
  word_scan_init(&scan, t->word_indexes[0], r.data());
  EXPECT_EQ(words_of_row(t, &scan), kStatusOk);
  std::vector<std::string> out;
  for (const WordNode* n = scan.list.head; n != nullptr; n = n->link.next) out.emplace_back(n->word);
  word_scan_release(&scan);
  return out;
}

// A change of the loaded table, and the rows it leaves once made.
struct WordChange {
  const char* name;
  std::function<StatusCode(VdbTable*)> run;
  std::function<Rows(Rows)> after;
};

void PrintTo(const WordChange& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kLoaded = 150;

std::vector<WordChange> word_changes() {
  const Bytes added = record(9000001, 5, "quokka zebu narwhal ocelot amber", "pangolin tapir kalon solitary13 cedar");
  const Bytes updated = record(40, 99, "okapi \xC3\xA9l\xC3\xA9phant harbour", "ibex lomin cedar");
  const Bytes reranked = [] {
    Bytes r = loaded_record(41);
    std::memcpy(&r[kRank], "0000", kRankLength);
    return r;
  }();
  const auto with = [](Bytes r) { return [r](Rows rows) { return rows[code_of(r)] = r, rows; }; };
  return {
      {"an addition with new words and words other rows hold", [added](VdbTable* t) { return add(t, added); },
       with(added)},
      {"an update of a row's words and its sort key", [updated](VdbTable* t) { return update(t, updated); },
       with(updated)},
      {"an update of a row's sort key alone", [reranked](VdbTable* t) { return update(t, reranked); }, with(reranked)},
      {"a deletion of a row holding a word no other row holds",
       [](VdbTable* t) { return remove(t, code_of(loaded_record(13))); },
       [](Rows rows) { return rows.erase(code_of(loaded_record(13))), rows; }},
  };
}

class LongVdb7WordKill : public ::testing::TestWithParam<WordChange> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_file());
    VdbTable* t = open_table();
    ASSERT_NE(t, nullptr);
    ASSERT_NO_FATAL_FAILURE(add_word_index(t));
    for (uint32_t n = 0; n < kLoaded; ++n) {
      const Bytes r = loaded_record(n);
      ASSERT_EQ(add(t, r), kStatusOk) << n;
      loaded[code_of(r)] = r;
    }
    test::close_table_at(t);
    after = GetParam().after(loaded);
    pristine = test::files_under(root.path());
  }

  // Each live row's place and words.
  using RowWords = std::vector<std::pair<Place, std::vector<std::string>>>;
  static RowWords words_by_row(VdbTable* t, const std::map<std::string, std::pair<RowId, Bytes>>& rows) {
    RowWords out;
    for (const auto& [code, row] : rows) out.emplace_back(place(row.first), words_of(t, row.second));
    return out;
  }

  // The rows of the query's words, by the one rule of word length: a query
  // word longer than the index's width matches by its first W bytes.
  static std::set<Place> expected(const RowWords& rows, const std::vector<std::string>& query) {
    std::set<Place> out;
    for (const auto& [at, words] : rows) {
      const bool all = std::all_of(query.begin(), query.end(), [&](const std::string& q) {
        const size_t l = std::min<size_t>(q.size(), kWidth);
        return std::any_of(words.begin(), words.end(),
                           [&](const std::string& w) { return w.size() >= l && w.compare(0, l, q, 0, l) == 0; });
      });
      if (all) out.insert(at);
    }
    return out;
  }

  static std::set<Place> found(VdbTable* t, const std::string& text) {
    int64_t count = 0;
    EXPECT_EQ(wsidx_search(t, text.data(), text.size(), 1, &count), kStatusOk) << text;
    std::set<Place> out;
    const RowIdList& list = t->word_search_state->list;
    for (int32_t k = list.position; k <= list.last && k < list.count; ++k)
      out.insert(place(search_item_row(list.items[k])));
    EXPECT_EQ(static_cast<size_t>(count), out.size()) << text;
    return out;
  }

  // What the next process finds after the change stopped at write n (or
  // ran to its end: acknowledged).
  void check_after(int n, bool acknowledged) {
    SCOPED_TRACE("write " + std::to_string(n) + (acknowledged ? ", acknowledged" : ""));
    VdbTable* t = open_table();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->word_indexes[0], nullptr);
    auto rows = live_rows(t);
    Rows bytes;
    for (const auto& [code, row] : rows) bytes[code] = row.second;
    if (acknowledged) {
      EXPECT_TRUE(bytes == after) << "the acknowledged change is not in the rows";
    } else {
      EXPECT_TRUE(bytes == loaded || bytes == after) << "a row changed in part, lost or torn";
    }
    const RowWords held = words_by_row(t, rows);
    std::set<std::string> words;
    for (const auto& [at, list] : held) words.insert(list.begin(), list.end());
    for (const Rows* model : {&loaded, &after})
      for (const auto& [code, r] : *model)
        for (const std::string& w : words_of(t, r)) words.insert(w);
    // Every word finds exactly the rows that hold it (each live row is found
    // by each of its words, and by no other); pairs of words (a rare
    // one beside common ones, so that both ways of the search are taken)
    // the rows that hold both.
    for (const std::string& w : words) {
      EXPECT_EQ(found(t, w), expected(held, {w})) << "word " << w;
    }
    const std::vector<std::string> common = {"AMBER", "CEDAR", "\xC3\x89L\xC3\x89PHANT", "HARBOUR"};
    for (const std::string& c : common) {
      for (const std::string& w : {std::string("KALON"), std::string("SOLITARY13"), std::string("OKAPI"),
                                   std::string("QUOKKA"), std::string("BIRCH")}) {
        EXPECT_EQ(found(t, c + " " + w), expected(held, {c, w})) << c << " " << w;
      }
    }
    // The leaves, runs and tree are whole.
    ASSERT_EQ(vdb7_load_header(t, 0, 0), kStatusOk);
    EXPECT_EQ(vdb7_verify_ws_set(t, true), kStatusOk);
    EXPECT_EQ(vdb7_verify_ws_index_set(t), kStatusOk);
    vdb7_end_update(t, kStatusOk);
    // The next writer adds a row its words find.
    const Bytes mine = record(8000000 + static_cast<uint32_t>(n), 7, "yak amber", "kalon newt");
    ASSERT_EQ(add(t, mine), kStatusOk) << "refused by the next process";
    rows = live_rows(t);
    ASSERT_EQ(rows.count(code_of(mine)), 1u);
    const RowWords now = words_by_row(t, rows);
    for (const char* w : {"YAK", "AMBER", "KALON", "NEWT"}) {
      EXPECT_EQ(found(t, w), expected(now, {w})) << "word " << w << " after the next addition";
    }
    ASSERT_EQ(vdb7_load_header(t, 0, 0), kStatusOk);
    EXPECT_EQ(vdb7_verify_ws_set(t, true), kStatusOk);
    vdb7_end_update(t, kStatusOk);
    test::close_table_at(t);
  }

  void kill_at_each_write(test::CrashWhen when) {
    const WordChange& change = GetParam();
    test::kill_at_each_change([&] { test::restore_files(root.path(), pristine); },
                              [&](int n) {
                                VdbTable* table = open_table();
                                if (table == nullptr || table->state != kVdbStateOpen) return 2;
                                test::CrashPoint crash(n, when);
                                return change.run(table) == kStatusOk ? 0 : 1;
                              },
                              [&](int n, bool acknowledged) { check_after(n, acknowledged); });
  }

  test::TempDir root{true};
  Rows loaded, after;
  std::map<std::string, std::string> pristine;
};

TEST_P(LongVdb7WordKill, AChangeKilledAtAnyWriteLeavesEveryRowFoundByItsWordsAndNoOther) {
  kill_at_each_write(test::CrashWhen::kInstead);
}

TEST_P(LongVdb7WordKill, AChangeKilledInsideAnyWriteLeavesEveryRowFoundByItsWordsAndNoOther) {
  kill_at_each_write(test::CrashWhen::kInside);
}

INSTANTIATE_TEST_SUITE_P(Long, LongVdb7WordKill, ::testing::ValuesIn(word_changes()),
                         [](const ::testing::TestParamInfo<WordChange>& p) { return test::case_name(p.param.name); });

}  // namespace
}  // namespace word_kill
}  // namespace vorn
