// Word (full-text) indexes against SQLite FTS5 over the same corpus: building
// the index of 3,000 documents (title and body) and running 10,000 searches
// of one or two word prefixes, each collecting every matching row id. Ours
// builds from rows already stored in a type-7 table file; FTS5 stores the
// documents as it indexes them, in a database file (as ours is one). Neither
// side forces anything to the disk (no fsync) or keeps a journal. 200
// documents and 500 searches when VORN_BENCH_SMOKE=1.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_create.h"
#include "storage/schema/vdb_column.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_page.h"
#include "storage/words/vdb_words_layout.h"
#include "storage/words/vdb_wsearch.h"
#include "storage/words/vdb_wsidx.h"

namespace {

using namespace vorn;

// Only the exact value "1" selects the small run; an unset variable or any other text, such as
// "true", gives the full sizes.
bool smoke() {
  const char* s = std::getenv("VORN_BENCH_SMOKE");
  return s != nullptr && std::strcmp(s, "1") == 0;
}
int documents() { return smoke() ? 200 : 3000; }
int searches() { return smoke() ? 500 : 10000; }

// Offsets are 0-based within the record: title in bytes 4 to 43, body in 44 to 163. The 4 bytes
// before and the 4 after belong to neither column.
constexpr int32_t kRecord = 168;
constexpr uint32_t kTitle = 4, kTitleLen = 40, kBody = 44, kBodyLen = 120;

struct Corpus {
  std::vector<std::string> vocab;
  std::vector<std::pair<std::string, std::string>> docs;  // title, body
  std::vector<std::vector<std::string>> queries;
};

// Built once, on the first call, and shared by every benchmark, so both sides index the same
// documents and run the same queries. The benchmarks reach it before their timed loops, which
// keeps its cost out of the figures.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus k;
    std::mt19937 rng(1807);
    const char* onsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "z"};
    const char* vowels[] = {"a", "e", "i", "o", "u", "ou", "ea"};
    std::set<std::string> seen;
    // Words shorter than 3 letters are dropped, matching the minimum length of 3 set in the index
    // entry: "ba" is rejected, "bou" kept. The set rejects repeats, so the vocabulary holds 3,000
    // distinct words.
    while (k.vocab.size() < 3000) {
      std::string w;
      for (int s = 0, n = 1 + static_cast<int>(rng() % 4); s < n; ++s)
        w += std::string(onsets[rng() % 17]) + vowels[rng() % 7];
      if (w.size() >= 3 && seen.insert(w).second) k.vocab.push_back(w);
    }
    // Cubing the uniform draw makes early words far more frequent: u = 0.5 gives 0.125 * 3000 =
    // index 375, so about half of all draws fall on the first 375 words. Searches use the same
    // skew and therefore often ask for common words.
    auto pick = [&]() -> const std::string& {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      return k.vocab[static_cast<size_t>(u * u * u * static_cast<double>(k.vocab.size()))];
    };
    // Stops at the first word that does not fit instead of trying a shorter one. With max 40, 35
    // bytes of text and a 4-letter word, 35 + 4 + 1 = 40 still fits. A word has at most 4
    // syllables of 3 letters, so the first always fits and no text is empty.
    auto text = [&](size_t max) {
      std::string s;
      for (;;) {
        const std::string& w = pick();
        if (s.size() + w.size() + 1 > max) return s;
        s += (s.empty() ? "" : " ") + w;
      }
    };
    for (int d = 0; d < documents(); ++d) k.docs.push_back({text(kTitleLen), text(kBodyLen)});
    // Even queries have one word and odd ones two, an equal share of each.
    for (int q = 0; q < searches(); ++q) {
      std::vector<std::string> words{pick()};
      if (q % 2 == 1) words.push_back(pick());
      k.queries.push_back(words);
    }
    return k;
  }();
  return c;
}

// A type-7 table holding the corpus, with one word index (W 16, title and
// body, no sort key) described in its header.
class WordTable {
 public:
  // A failure is reported through ok, which callers must test before using the table. The counter
  // in the path gives each instance its own file, as the benchmark library may run a function
  // several times.
  WordTable() {
    t_ = new VdbTable{};
    t_->state = kVdbStateFresh;
    static int made = 0;
    const std::string path = "/bench_words" + std::to_string(made++);
    if (table_file_create_t7(t_, path.c_str(), documents() + 100, kRecord, nullptr, 0, 8, 100, 1, 0, nullptr, 0, 0) !=
        kStatusOk) {
      ok = false;
      return;
    }
    t_->header[kV7AutoExtend] = 0x40 | 20;
    cols_[0] = ColumnDesc{0, 0, 1, kTitle, kTitleLen, 0, 0, 0, kColumnChar, 0, 0, 0};
    cols_[1] = ColumnDesc{0, 0, 1, kBody, kBodyLen, 0, 0, 0, kColumnChar, 0, 0, 0};
    t_->columns = cols_;
    t_->column_count = 2;
    uint8_t* e = t_->header + kV7WordEntries;
    e[kV7WordSortIndex] = kV7WordSortUpgraded;
    e[kV7WordWidthFlags] = 16 << kWsWidthShift;
    e[kWsEntryMinLength] = 3;
    e[kV7WordColumnCount] = 2;
    // The header entry stores column positions 1-based, unlike the ColumnDesc offsets above: the
    // title at 4 is written as 5, the body at 44 as 45.
    put_be(e + kV7WordColumns, kTitle + 1, 2);
    put_be(e + kV7WordColumns + kWsColumnRefLength, kTitleLen, 2);
    put_be(e + kV7WordColumns + kV7WordColumnSize, kBody + 1, 2);
    put_be(e + kV7WordColumns + kV7WordColumnSize + kWsColumnRefLength, kBodyLen, 2);
    t_->header[kV7WordIndexCount] = 1;
    store_rows();
    ok = ok && wsidx_open_all(t_) == kStatusOk;
    // Taken after the rows are stored, so the copy includes their page chain and counts but no
    // built index.
    saved_.assign(t_->header, t_->header + t_->page_size);
  }
  ~WordTable() {
    wsidx_release_all(t_);
    vdb7_wsindex_release(t_);
    // The columns live in cols_, a member of this object and not a heap block, so they are
    // detached before the table's buffers are freed.
    t_->columns = nullptr;
    t_->column_count = 0;
    if (t_->channel != nullptr) chan_close(t_->channel);
    t_->channel = nullptr;
    same_file_leave(t_);
    vdb_table_free_buffers(t_);
    heap_free(t_->rowid_bytes);
    heap_free(t_->default_record);
    heap_free(t_->work_record);
    vdb_metrics_free(t_);
    delete t_;
  }
  // Builds the index from scratch: the header as it was before any build, so
  // every build takes the same pages.
  bool build() {
    std::memcpy(t_->header, saved_.data(), saved_.size());
    // Writing the header is part of each timed build, and is skipped when the build fails.
    return word_index_build(t_, 0) == kStatusOk && vdb7_write_header(t_, true) == kStatusOk;
  }
  VdbTable* table() { return t_; }
  bool ok = true;

 private:
  // Full data pages on the chain of full pages, written a page at a time.
  void store_rows() {
    const Corpus& c = corpus();
    std::vector<uint8_t> page(t_->page_size);
    uint32_t prev = 0;
    size_t d = 0;
    uint32_t pages = 0;
    while (d < c.docs.size() && ok) {
      uint32_t number = 0;
      ok = vdb7_alloc_page(t_, &number) == kStatusOk;
      std::fill(page.begin(), page.end(), 0);
      Vdb7PageHeader h;
      h.prev = prev;
      h.full = kV7PageFullMark;
      uint16_t slot = 0;
      // The last page may run out of documents before slots, so slot ends as the number of rows
      // really placed, which goes into slots_used below.
      for (; slot < t_->slots_per_page && d < c.docs.size(); ++slot, ++d) {
        uint8_t* r = page.data() + kV7PageHeaderSize + slot * kRecord;
        // Blanks pad both columns to their fixed width; the copies below cannot overrun them
        // because text() capped the lengths at 40 and 120.
        std::memset(r, ' ', kRecord);
        std::memcpy(r + kTitle, c.docs[d].first.data(), c.docs[d].first.size());
        std::memcpy(r + kBody, c.docs[d].second.data(), c.docs[d].second.size());
      }
      h.slots_used = slot;
      vdb7_page_header_encode(h, page.data(), page.size());
      ok = ok && vdb7_write_page(t_, number, page.data()) == kStatusOk;
      // A page's successor is unknown until it is allocated, so the link forward is patched into
      // the previous page's header afterwards. A prev of 0 means there is no earlier page, and the
      // table header then takes this one as the head of the chain.
      if (prev != 0) {
        uint8_t head[kV7PageHeaderSize];
        vdb7_read_page_header(t_, prev, head);
        put_be(head + kV7PageNext, number, 4);
        vdb7_write_page_header(t_, prev, head);
      } else {
        put_be(t_->header + kV7FullChainHead, number, 4);
      }
      prev = number;
      ++pages;
    }
    put_be(t_->header + kV7RowCount, static_cast<uint32_t>(c.docs.size()), 4);
    put_be(t_->header + kV7DataPages, pages, 4);
  }
  VdbTable* t_;
  ColumnDesc cols_[2]{};
  std::vector<uint8_t> saved_;
};

void BM_WordIndexBuild(benchmark::State& state) {
  WordTable w;
  if (!w.ok) return state.SkipWithError("table not made");
  for (auto _ : state) {
    if (!w.build()) return state.SkipWithError("build failed");
  }
}

// An FTS5 table holding the corpus in a new database file at name (as ours
// is a file), with no fsync and no journal as ours; null when FTS5 is
// missing.
sqlite3* fts5_corpus_db(const Corpus& c, const char* name) {
  const std::string path = bench::native_path(name);
  // A file left from an earlier iteration would already contain the docs table and make the CREATE
  // fail.
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(title, body)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, so it is closed on this path too;
    // closing null does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  // One transaction around all the inserts; otherwise each would commit on its own.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(title, body) VALUES(?, ?)", -1, &ins, nullptr);
  for (const auto& [title, body] : c.docs) {
    // SQLITE_STATIC avoids a copy, which holds because the corpus strings outlive the statement.
    sqlite3_bind_text(ins, 1, title.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, body.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

// The time covers the whole life of the database: removing the old file, creating the table,
// inserting, committing and closing.
void BM_Fts5Build(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    sqlite3* db = fts5_corpus_db(c, "/fts5-build.sqlite");
    if (db == nullptr) return state.SkipWithError("no FTS5");
    sqlite3_close(db);
  }
}

void BM_WordSearch(benchmark::State& state) {
  WordTable w;
  if (!w.ok || !w.build()) return state.SkipWithError("index not built");
  // The FTS5 query has no LIMIT, so our limit is raised to its maximum to keep the work
  // comparable.
  w.table()->word_search_limit = UINT32_MAX;
  const Corpus& c = corpus();
  int64_t rows = 0;
  for (auto _ : state) {
    for (const auto& q : c.queries) {
      // Both words go into one search text, separated by a space. Building it is timed, as is
      // building the match string on the FTS5 side.
      const std::string text = q.size() == 1 ? q[0] : q[0] + " " + q[1];
      int64_t count = 0;
      if (wsidx_search(w.table(), text.data(), text.size(), 1, &count) != kStatusOk) {
        return state.SkipWithError("search failed");
      }
      rows += count;
    }
  }
  benchmark::DoNotOptimize(rows);
}

void BM_Fts5Search(benchmark::State& state) {
  const Corpus& c = corpus();
  sqlite3* db = fts5_corpus_db(c, "/fts5-search.sqlite");
  if (db == nullptr) return state.SkipWithError("no FTS5");
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE docs MATCH ?", -1, &find, nullptr);
  int64_t rows = 0;
  for (auto _ : state) {
    for (const auto& q : c.queries) {
      // Prefix terms, as our search takes each word as a prefix.
      std::string match = "\"" + q[0] + "\"*";
      // Adjacent phrases in FTS5 are an implicit AND, so "kou"* "tea"* finds documents having a
      // word with each prefix.
      if (q.size() > 1) match += " \"" + q[1] + "\"*";
      // SQLITE_TRANSIENT makes SQLite copy the text, since match is destroyed at the end of each
      // pass while the binding stays on the statement.
      sqlite3_bind_text(find, 1, match.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(find) == SQLITE_ROW) rows += sqlite3_column_int64(find, 0) != 0;
      // A statement must be reset before it can be bound again for the next query.
      sqlite3_reset(find);
    }
  }
  sqlite3_finalize(find);
  sqlite3_close(db);
  benchmark::DoNotOptimize(rows);
}

BENCHMARK(BM_WordIndexBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5Build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5Search)->Unit(benchmark::kMillisecond);

}  // namespace

// These strings must equal the function names registered above; the compiler does not check them,
// so a rename has to be made in both places.
VORN_BENCH_RATIO_MAIN(
    {"BM_WordIndexBuild", "BM_Fts5Build",
     "index every document, each side into a file, no fsync, no journal: ours from the rows stored in the table "
     "vs FTS5 storing each document as it indexes it, in one transaction (synchronous=OFF, journal_mode=OFF)"},
    {"BM_WordSearch", "BM_Fts5Search",
     "word-prefix searches collecting every matching row, the index in a file read through the operating "
     "system's cache (ours) or SQLite's page cache (FTS5), no transaction kept open"})
