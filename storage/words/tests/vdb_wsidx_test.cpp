// Word indexes over a table: descriptors from header entries and stored
// lists, the bulk build, maintenance by row changes, search against a
// brute-force scan, row checks, dumps and the noise-word document.
//
// The corpus: a few thousand documents drawn from a word list with a fixed
// seed. The system's word list (/usr/share/dict/words) is used when it is
// installed; otherwise the words are generated from syllables with the same
// seed. Randomised tests print their seed; VORN_TEST_SEED overrides it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "storage/t7/vdb7_build.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_position.h"
#include "storage/t7/vdb7_record.h"
#include "storage/words/tests/ws_test_table.h"
#include "storage/words/vdb_wordbreak.h"
#include "storage/words/vdb_wsearch.h"
#include "storage/words/vdb_wstree.h"

namespace vorn {
namespace {

using test::EntrySpec;
using test::RowKey;
using test::WordTable;

uint32_t test_seed(uint32_t fallback) {
  const char* env = std::getenv("VORN_TEST_SEED");
  const uint32_t seed = env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : fallback;
  std::printf("seed %u (set VORN_TEST_SEED to repeat)\n", seed);
  return seed;
}

// ---- Corpus ----------------------------------------------------------------------------------

std::vector<std::string> vocabulary(uint32_t seed, size_t count) {
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  std::ifstream dict("/usr/share/dict/words");
  std::set<std::string> seen;
  for (std::string w; std::getline(dict, w);) {
    if (w.size() >= 2 && w.find('\'') == std::string::npos && seen.insert(w).second) words.push_back(w);
  }
  if (words.size() < count) {  // no system word list: syllables from the seed
    words.clear();
    seen.clear();
    const char* onsets[] = {"b", "c", "d", "f", "g", "h", "k",  "l",  "m",  "n",  "p",
                            "r", "s", "t", "v", "w", "z", "br", "st", "tr", "ch", "sh"};
    const char* vowels[] = {"a", "e", "i", "o", "u", "ou", "ea", "\xC3\xA9", "\xC3\xB6", "\xC3\xA5"};
    while (words.size() < count) {
      std::string w;
      const int syllables = 1 + static_cast<int>(rng() % 4);
      for (int s = 0; s < syllables; ++s) {
        w += onsets[rng() % 22];
        w += vowels[rng() % (rng() % 8 == 0 ? 10 : 7)];
      }
      if (rng() % 3 == 0) w += "n";
      if (seen.insert(w).second) words.push_back(w);
    }
  }
  std::shuffle(words.begin(), words.end(), rng);
  words.resize(count);
  return words;
}

std::string vary_case(std::string w, std::mt19937& rng) {
  switch (rng() % 4) {
    case 0:
      if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
      break;
    case 1:
      for (char& c : w) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
      break;
    default:
      break;
  }
  return w;
}

// Text of up to max bytes of whole words.
std::string words_text(const std::vector<std::string>& vocab, std::mt19937& rng, int n, size_t max) {
  std::string s;
  static const char* noise[] = {"the", "and", "of"};
  for (int i = 0; i < n; ++i) {
    std::string w;
    const uint32_t r = rng() % 20;
    if (r == 0)
      w = noise[rng() % 3];
    else if (r == 1)
      w = std::to_string(rng() % 3000);
    else {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      w = vary_case(vocab[static_cast<size_t>(u * u * u * static_cast<double>(vocab.size()))], rng);
    }
    if (s.size() + w.size() + 1 > max) break;
    if (!s.empty()) s += rng() % 7 == 0 ? ", " : " ";
    s += w;
  }
  return s;
}

// ---- The fixture -------------------------------------------------------------------------

class WordIndex : public WordTable {
 protected:
  void SetUp() override {
    WordTable::SetUp();
    // Index 1: W 16, words of title, body and number, sorted by rank; the
    // stored exclude list "the", "and", "of".
    set_entry(0, EntrySpec{16,
                           3,
                           0,
                           {{test::kTitlePos, test::kTitleLen},
                            {test::kBodyPos, test::kBodyLen},
                            {test::kNumberPos, test::kNumberLen}},
                           {{test::kRankPos, test::kRankLen}},
                           ""});
    std::string exclude(48, '\0');
    exclude.replace(0, 3, "the");
    exclude.replace(16, 3, "and");
    exclude.replace(32, 2, "of");
    store_list(0, kV7WordChainB, kWsListExclude, exclude);
    // Index 2: W 8, title and body, no sort key; a combined list.
    set_entry(1, EntrySpec{8, 2, 0, {{test::kTitlePos, test::kTitleLen}, {test::kBodyPos, test::kBodyLen}}, {}, ""});
    std::string combined;
    combined += "I";
    combined += std::string("\0\1", 2) + "Q" + std::string(1, '\0');
    combined += "E";
    combined += std::string("\0\1", 2) + "THE" + std::string(1, '\0');
    combined += "R";
    combined += std::string("\0\1", 2) + "\xC3\x9F" + std::string(1, '\0') + "SS" + std::string(1, '\0');
    store_list(1, kV7WordChainA, kWsListCombined, combined);
  }

  void make_corpus(uint32_t seed, int documents) {
    vocab = vocabulary(seed, 3000);
    rng.seed(seed);
    for (int i = 0; i < documents; ++i) add_row(random_record());
  }
  std::string random_record() {
    std::string rank;
    for (int k = 0; k < 4; ++k) rank += static_cast<char>('A' + rng() % 6);
    return record(rank, words_text(vocab, rng, 4, test::kTitleLen), words_text(vocab, rng, 18, test::kBodyLen),
                  rng() % 5000, rng() % 50 == 0);
  }

  void build_all() {
    ASSERT_EQ(wsidx_open_all(t), kStatusOk);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(word_index_build(t, i), kStatusOk) << i;
    ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  }

  std::vector<std::string> row_words(int i, const std::string& rec) {
    auto cached = word_cache.find({i, rec});
    if (cached != word_cache.end()) return cached->second;
    WordScan scan;
    word_scan_init(&scan, t->word_indexes[i], reinterpret_cast<const uint8_t*>(rec.data()));
    EXPECT_EQ(words_of_row(t, &scan), kStatusOk);
    std::vector<std::string> out;
    for (const WordNode* n = scan.list.head; n != nullptr; n = n->link.next) out.emplace_back(n->word);
    word_scan_release(&scan);
    word_cache[{i, rec}] = out;
    return out;
  }

  // The rows whose words hold every query word as a prefix (over at most W
  // bytes), in sort-key then row-id order: what the search must return.
  std::vector<RowKey> brute_force(int i, const std::string& query) {
    WordIndexDesc* d = t->word_indexes[i];
    WordScan scan;
    word_scan_init(&scan, d, nullptr);
    scan.mode = kScanModeQuery;
    WordStatusArea area{};
    words_of_text(&scan, query.data(), query.size(), 0, 0, &area);
    std::vector<std::string> q;
    for (const WordNode* n = scan.list.head; n != nullptr; n = n->link.next) q.emplace_back(n->word);
    word_scan_release(&scan);
    std::vector<std::pair<std::string, RowKey>> hits;
    if (q.empty()) return {};
    for (const auto& [key, rec] : rows) {
      const std::vector<std::string> words = row_words(i, rec);
      bool all = true;
      for (const std::string& w : q) {
        const size_t l = std::min<size_t>(w.size(), d->width);
        all = all && std::any_of(words.begin(), words.end(),
                                 [&](const std::string& rw) { return rw.compare(0, l, w, 0, l) == 0; });
      }
      if (all) hits.push_back({d->sort_length > 0 ? rec.substr(test::kRankPos, test::kRankLen) : "", key});
    }
    std::sort(hits.begin(), hits.end());
    std::vector<RowKey> out;
    for (const auto& hit : hits) out.push_back(hit.second);
    return out;
  }

  // Both word indexes built over no row.
  void empty_indexes() {
    ASSERT_EQ(wsidx_open_all(t), kStatusOk);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(word_index_build(t, i), kStatusOk);
  }
  // The run of the word (upper case) in index i, exact or of its prefix.
  WordRun run_of(int i, const char* word, int exact) {
    WordNode node{};
    std::snprintf(node.word, sizeof node.word, "%s", word);
    node.length = static_cast<uint8_t>(std::strlen(node.word));
    WordRun run{};
    EXPECT_EQ(wsidx_lookup(t, &run, t->word_indexes[i], &node, exact), kStatusOk) << word;
    return run;
  }

  std::vector<RowKey> search(int n, const std::string& query, int64_t* count) {
    EXPECT_EQ(wsidx_search(t, query.data(), query.size(), n, count), kStatusOk) << query;
    std::vector<RowKey> out;
    const RowIdList& list = t->word_search_state->list;
    for (int32_t k = list.position; k <= list.last && k < list.count; ++k) {
      out.push_back(test::key_of(search_item_row(list.items[k])));
    }
    return out;
  }

  // The index as it reads: each word with its row-id count and items, the run
  // chain checked to be the words' runs in word order.
  std::vector<std::string> dump(int i) {
    WordIndexDesc* d = wsidx_refresh_entry(t, i + 1);
    const uint8_t* e = d->entry;
    const uint32_t w = d->width;
    const uint32_t isz = d->sort_length + kWsRowIdSize;
    std::vector<std::string> out;
    std::string all_items;
    std::vector<uint8_t> leaf(t->page_size);
    uint32_t words = 0;
    uint32_t last = 0;
    for (uint32_t page = get_be(e + kWsEntryFirstLeaf, 4); page != 0; page = get_be(leaf.data() + kWsLeafNext, 4)) {
      EXPECT_EQ(vdb7_read_page(t, page, leaf.data()), kStatusOk);
      EXPECT_EQ(leaf[kWsPageKind], kV7KindWordLeaf);
      last = page;
      const uint32_t c = get_be(leaf.data() + kWsPageCount, 2);
      for (uint32_t k = 0; k < c; ++k) {
        const uint8_t* en = leaf.data() + kWsLeafEntries + k * (w + kWsLeafTail);
        const uint32_t count = get_be(en + w + kWsTailCount, 4);
        std::string items;
        auto collect = [](const uint8_t* item, void* ctx) {
          auto* p = static_cast<std::pair<std::string*, uint32_t>*>(ctx);
          p->first->append(reinterpret_cast<const char*>(item), p->second);
          return true;
        };
        std::pair<std::string*, uint32_t> ctx{&items, isz};
        EXPECT_EQ(ws_run_walk(t, d, get_be(en + w + kWsTailRunPage, 4), get_be(en + w + kWsTailRunIndex, 2), count,
                              collect, &ctx),
                  kStatusOk);
        EXPECT_TRUE(count > 0 && items.size() == count * isz);
        all_items += items;
        out.push_back(std::string(reinterpret_cast<const char*>(en), w) + "#" + std::to_string(count) + "#" + items);
        ++words;
      }
    }
    EXPECT_EQ(get_be(e + kWsEntryWordCount, 4), words);
    EXPECT_EQ(get_be(e + kWsEntryLastLeaf, 4), last);
    // The chain of run pages holds exactly the runs, in word order.
    std::string chain;
    std::vector<uint8_t> run(t->page_size);
    uint32_t prev = 0;
    for (uint32_t page = get_be(e + kWsEntryFirstRun, 4); page != 0; page = get_be(run.data() + kWsRunNext, 4)) {
      EXPECT_EQ(vdb7_read_page(t, page, run.data()), kStatusOk);
      EXPECT_EQ(run[kWsPageKind], kV7KindWordRun);
      EXPECT_EQ(get_be(run.data() + kWsRunPrev, 4), prev);
      prev = page;
      const uint32_t n = get_be(run.data() + kWsRunCount, 2);
      EXPECT_GT(n, 0u);
      chain.append(reinterpret_cast<const char*>(run.data() + kWsRunItems), n * isz);
    }
    EXPECT_TRUE(chain == all_items) << "run chain differs from the words' runs";
    return out;
  }

  // A fresh bulk build of index i into new pages; its dump.
  std::vector<std::string> rebuilt(int i) {
    uint8_t* e = entry(static_cast<uint32_t>(i));
    for (uint32_t at : {kWsEntryWordCount, kWsEntryFirstLeaf, kWsEntryLastLeaf, kWsEntryRoot, kWsEntryFirstRun}) {
      put_be(e + at, 0, 4);
    }
    e[kWsEntryHeight] = 0;
    EXPECT_EQ(word_index_build(t, i), kStatusOk);
    return dump(i);
  }

  void change_row(RowId id, const std::string* before, const std::string* after) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(
          wsidx_row_change(t, i, after ? reinterpret_cast<const uint8_t*>(after->data()) : nullptr, test::kWsRecord,
                           before ? reinterpret_cast<const uint8_t*>(before->data()) : nullptr, test::kWsRecord, id),
          kStatusOk);
    }
  }
  void random_changes(int n) {
    for (int k = 0; k < n; ++k) {
      const uint32_t op = rng() % 3;
      if (op == 0 || rows.empty()) {
        const std::string rec = random_record();
        const RowId id = add_row(rec);
        change_row(id, nullptr, &rec);
        continue;
      }
      auto it = rows.begin();
      std::advance(it, static_cast<long>(rng() % rows.size()));
      const RowId id{it->first.first, it->first.second};
      const std::string before = it->second;
      if (op == 1) {
        std::string after = before;
        if (rng() % 4 == 0)
          after = random_record();  // everything new
        else if (rng() % 2 == 0)
          after.replace(test::kRankPos, 1, "Z");  // only the sort key
        else
          after.replace(test::kBodyPos, test::kBodyLen,
                        (words_text(vocab, rng, 18, test::kBodyLen) + std::string(test::kBodyLen, ' '))
                            .substr(0, test::kBodyLen));
        update_row(id, after);
        change_row(id, &before, &after);
      } else {
        delete_row(id);
        change_row(id, &before, nullptr);
      }
    }
    ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  }

  std::vector<std::string> vocab;
  std::mt19937 rng;
  std::map<std::pair<int, std::string>, std::vector<std::string>> word_cache;  // by index and record

  void changes_match_a_fresh_build(uint32_t seed, int documents, int changes);
  void row_by_row_matches_a_fresh_build(uint32_t seed, int documents);
};

// ---- Descriptors and stored lists ----------------------------------------------------------

TEST_F(WordIndex, EntriesInUseBecomeDescriptorsWithTheirStoredLists) {
  entry(2)[kV7WordWidthFlags] = 7;  // not in use
  t->header[kV7WordIndexCount] = 3;
  ASSERT_EQ(wsidx_open_all(t), kStatusOk);
  ASSERT_NE(t->word_indexes[0], nullptr);
  ASSERT_NE(t->word_indexes[1], nullptr);
  EXPECT_EQ(t->word_indexes[2], nullptr);
  const WordIndexDesc* d = t->word_indexes[0];
  EXPECT_EQ(d->width, 16u);
  EXPECT_EQ(d->sort_length, test::kRankLen);
  EXPECT_EQ(d->columns[0], 3);  // title: the third column
  EXPECT_EQ(d->columns[2], 5);
  EXPECT_EQ(d->exclude.word_count, 3);
  for (const char* w : {"THE", "AND", "OF"}) EXPECT_TRUE(wordset_contains(&d->exclude, w)) << w;
  const WordIndexDesc* m = t->word_indexes[1];
  EXPECT_TRUE(wordset_contains(&m->include, "Q"));
  EXPECT_TRUE(wordset_contains(&m->exclude, "THE"));
  size_t len = 0;
  ASSERT_NE(replace_lookup(0xDF, m, &len), nullptr);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(t->exclusion_count, 1);
}

TEST_F(WordIndex, ExtraCharactersMapAsciiAndListTheOthers) {
  set_entry(0, EntrySpec{16, 3, 0, {{test::kTitlePos, test::kTitleLen}}, {}, "_\xC3\xA9"});
  WordIndexDesc* d = wsidx_desc_from_entry(t, entry(0));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->char_map[static_cast<uint8_t>('_')], '_');
  EXPECT_EQ(d->char_map[static_cast<uint8_t>('a')], 'A');
  EXPECT_EQ(d->char_map[static_cast<uint8_t>('!')], 0);
  ASSERT_EQ(d->extra_point_count, 1u);
  EXPECT_EQ(d->extra_points[0], 0xE9);
  wsidx_desc_free(d, 1);
}

// ---- Build and search ---------------------------------------------------------------------

TEST_F(WordIndex, TableWithoutWordsBuildsOneEmptyLeaf) {
  add_row(record("AAAA", "", "", 0, true));
  ASSERT_EQ(wsidx_open_all(t), kStatusOk);
  ASSERT_EQ(word_index_build(t, 0), kStatusOk);
  const uint32_t top = get_be(entry(0) + kWsEntryRoot, 4);
  EXPECT_NE(top, 0u);
  EXPECT_EQ(get_be(entry(0) + kWsEntryFirstLeaf, 4), top);
  EXPECT_EQ(get_be(entry(0) + kWsEntryLastLeaf, 4), top);
  EXPECT_EQ(entry(0)[kWsEntryHeight], 1);
  EXPECT_TRUE(dump(0).empty());
}

TEST_F(WordIndex, BuildFillsLeavesToThePackingAndRunPagesToTheirCapacity) {
  put_be(entry(1) + kWsEntryLeafCapacity, 100, 2);
  put_be(entry(1) + kWsEntryRunCapacity, 7, 2);
  ASSERT_EQ(t->header[kV7Packing], 80);
  add_row(record("AAAA", "alpha beta", "", 0));
  for (int k = 1; k < 8; ++k) add_row(record("AAAA", "alpha", "", 0));
  for (int k = 0; k < 85; ++k)
    add_row(record(
        "AAAA", "w" + std::string(1, static_cast<char>('a' + k / 26)) + std::string(1, static_cast<char>('a' + k % 26)),
        "", 0));
  ASSERT_EQ(wsidx_open_all(t), kStatusOk);
  ASSERT_EQ(word_index_build(t, 1), kStatusOk);
  const uint8_t* e = entry(1);
  EXPECT_EQ(e[kWsEntryHeight], 2);
  EXPECT_EQ(get_be(e + kWsEntryWordCount, 4), 87u);
  std::vector<uint8_t> leaf(t->page_size), run(t->page_size);
  const uint32_t first_leaf = get_be(e + kWsEntryFirstLeaf, 4);
  ASSERT_EQ(vdb7_read_page(t, first_leaf, leaf.data()), kStatusOk);
  EXPECT_EQ(leaf[kWsPageKind], kV7KindWordLeaf);
  EXPECT_EQ(leaf[kWsPageIndex], 1);
  EXPECT_EQ(get_be(leaf.data() + kWsPageCount, 2), 80u);  // 100 x 80 %
  EXPECT_EQ(get_be(leaf.data() + kWsLeafPrev, 4), 0u);
  const uint32_t second_leaf = get_be(leaf.data() + kWsLeafNext, 4);
  EXPECT_EQ(get_be(e + kWsEntryLastLeaf, 4), second_leaf);
  const uint32_t esz = 8 + kWsLeafTail;
  const uint8_t* alpha = leaf.data() + kWsLeafEntries;
  const uint8_t* beta = alpha + esz;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpha), 8), std::string("ALPHA\0\0\0", 8));
  EXPECT_EQ(get_be(alpha + 8 + kWsTailCount, 4), 8u);
  const uint32_t first_run = get_be(e + kWsEntryFirstRun, 4);
  EXPECT_EQ(get_be(alpha + 8 + kWsTailRunPage, 4), first_run);
  EXPECT_EQ(get_be(alpha + 8 + kWsTailRunIndex, 2), 0u);
  ASSERT_EQ(vdb7_read_page(t, first_run, run.data()), kStatusOk);
  EXPECT_EQ(run[kWsPageKind], kV7KindWordRun);
  EXPECT_EQ(get_be(run.data() + kWsRunCount, 2), 7u);
  const uint32_t second_run = get_be(run.data() + kWsRunNext, 4);
  // The 8th row id of ALPHA starts the second run page; BETA starts there at item 1.
  EXPECT_EQ(get_be(beta + 8 + kWsTailCount, 4), 1u);
  EXPECT_EQ(get_be(beta + 8 + kWsTailRunPage, 4), second_run);
  EXPECT_EQ(get_be(beta + 8 + kWsTailRunIndex, 2), 1u);
  ASSERT_EQ(vdb7_read_page(t, second_run, run.data()), kStatusOk);
  EXPECT_EQ(get_be(run.data() + kWsRunPrev, 4), first_run);
  ASSERT_EQ(vdb7_read_page(t, second_leaf, leaf.data()), kStatusOk);
  EXPECT_EQ(get_be(leaf.data() + kWsPageCount, 2), 7u);
  EXPECT_EQ(get_be(leaf.data() + kWsLeafPrev, 4), first_leaf);
  EXPECT_EQ(get_be(leaf.data() + kWsLeafNext, 4), 0u);
  const uint32_t top = get_be(e + kWsEntryRoot, 4);
  ASSERT_EQ(vdb7_read_page(t, top, run.data()), kStatusOk);
  EXPECT_EQ(run[kWsPageKind], kV7KindWordNode);
  EXPECT_EQ(get_be(run.data() + kWsPageCount, 2), 1u);
  EXPECT_EQ(get_be(run.data() + kWsNodeChild0, 4), first_leaf);
  EXPECT_EQ(std::memcmp(run.data() + kWsNodeEntries, leaf.data() + kWsLeafEntries, 8), 0);
  EXPECT_EQ(get_be(run.data() + kWsNodeEntries + 8, 4), second_leaf);
}

TEST_F(WordIndex, BuildRefusesCountsThatDifferFromTheHeader) {
  add_row(record("AAAA", "alpha", "beta", 1));
  put_be(t->header + kV7RowCount, 2, 4);
  ASSERT_EQ(wsidx_open_all(t), kStatusOk);
  EXPECT_EQ(word_index_build(t, 0), kWsStatusCountsDiffer);
}

// The words of index i as the leaves hold them, without their padding.
std::set<std::string> index_words(const std::vector<std::string>& dumped) {
  std::set<std::string> out;
  for (const std::string& d : dumped) {
    const std::string w = d.substr(0, d.find('#'));
    out.insert(w.substr(0, w.find('\0')));
  }
  return out;
}

TEST_F(WordIndex, ARowGivesTheBulkBuildItsFirst64WordsOnly) {
  // Symbols joined by dashes: a word starts after every dash, so one row
  // breaks into more than 64 words.
  std::mt19937 symbols(test_seed(64));
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  auto dashed = [&](size_t length) {
    std::string out;
    while (out.size() + 2 <= length) out += std::string(1, alphabet[symbols() % alphabet.size()]) + "-";
    return out;
  };
  const std::string rec = record("AAAA", dashed(test::kTitleLen), dashed(test::kBodyLen), 0);
  add_row(rec);
  ASSERT_EQ(wsidx_open_all(t), kStatusOk);
  const std::vector<std::string> words = row_words(0, rec);
  ASSERT_GT(words.size(), size_t{kWsRowWordsMax});
  ASSERT_EQ(word_index_build(t, 0), kStatusOk);
  EXPECT_EQ(index_words(dump(0)), std::set<std::string>(words.begin(), words.begin() + kWsRowWordsMax));
}

TEST_F(WordIndex, ABuildWhoseRecordsExceedTheSortBudgetEqualsOneWithinIt) {
  make_corpus(test_seed(4096), 300);
  ASSERT_EQ(wsidx_open_all(t), kStatusOk);
  ASSERT_EQ(word_index_build(t, 0), kStatusOk);
  const std::vector<std::string> within = dump(0);
  uint8_t* e = entry(0);
  for (uint32_t at : {kWsEntryWordCount, kWsEntryFirstLeaf, kWsEntryLastLeaf, kWsEntryRoot, kWsEntryFirstRun}) {
    put_be(e + at, 0, 4);
  }
  e[kWsEntryHeight] = 0;
  // A few hundred records a run: the sort merges many runs.
  ASSERT_EQ(word_index_build(t, 0, 8192), kStatusOk);
  EXPECT_TRUE(dump(0) == within);
  EXPECT_GT(within.size(), 1000u);
}

TEST_F(WordIndex, ABulkBuildOverNoRowsLeavesEveryWordIndexEmpty) {
  make_corpus(test_seed(0), 40);
  build_all();
  const std::map<RowKey, std::string> all = rows;
  for (const auto& [key, rec] : all) delete_row(RowId{key.first, key.second});
  ASSERT_EQ(vdb7_rebuild_btrees(t, 0, 0), kStatusOk);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(dump(static_cast<int>(i)).empty()) << i;
    const uint32_t top = get_be(entry(i) + kWsEntryRoot, 4);
    EXPECT_NE(top, 0u);
    EXPECT_EQ(get_be(entry(i) + kWsEntryFirstLeaf, 4), top);
    EXPECT_EQ(entry(i)[kWsEntryHeight], 1);
  }
}

TEST_F(WordIndex, SearchEqualsABruteForceScanOverTheCorpus) {
  make_corpus(test_seed(1807), 3000);
  build_all();
  // An accented word of the corpus (a word list without any gets one of ours).
  auto accented_at = std::find_if(vocab.begin(), vocab.end(), [](const std::string& w) {
    return w.find('\xC3') != std::string::npos && w.size() >= 4;
  });
  if (accented_at == vocab.end()) {
    const std::string rec = record("AAAA", "Caf\xC3\xA9 cr\xC3\xA8me",
                                   "\xC3\xA9"
                                   "clair",
                                   7);
    add_row(rec);
    for (int i = 0; i < 2; ++i) {
      put_be(entry(static_cast<uint32_t>(i)) + kWsEntryRoot, 0, 4);
      ASSERT_EQ(word_index_build(t, i), kStatusOk);
    }
    ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  }
  const std::string accented = accented_at != vocab.end() ? *accented_at : "caf\xC3\xA9";
  const auto long_at = std::find_if(vocab.begin() + 20, vocab.end(), [](const std::string& w) {
    return w.size() > 9 && w.find('\xC3') == std::string::npos;
  });
  const std::string long_word = long_at != vocab.end() ? *long_at : vocab[0] + vocab[1] + vocab[2];
  std::string mixed = vocab[7];
  for (size_t k = 0; k < mixed.size(); k += 2) mixed[k] = static_cast<char>(std::toupper(mixed[k]));
  const uint32_t number = get_be(rows.begin()->second.data() + test::kNumberPos, 4);
  struct Query {
    int index;
    std::string text;
  };
  const std::vector<Query> queries = {
      {1, vocab[0]},                                      // a common word
      {1, vocab[2500]},                                   // a rare word
      {1, vocab[1] + " " + vocab[5]},                     // two words
      {1, vocab[2] + ", " + vocab[9] + " " + vocab[30]},  // three words
      {-1, vocab[3]},                                     // descending flag
      {2, long_word},                                     // beyond the width of index 2
      {2, long_word.substr(0, 8)},                        // at the width of index 2
      {1, long_word},                                     // within the width of index 1
      {1, "the"},                                         // a noise word alone
      {1, "The " + vocab[0]},                             // a noise word beside a word
      {2, "the " + vocab[4]},                             // the combined list's noise word
      {1, std::to_string(number)},                        // a number column's value
      {1, "1 2"},                                         // short numbers
      {1, mixed},                                         // mixed case
      {2, vocab[6].substr(0, 3)},                         // a prefix
      {1, accented},                                      // accented letters
      {1, "zzzzqqq"},                                     // a word in no row
  };
  for (const Query& q : queries) {
    int64_t count = 0;
    const std::vector<RowKey> got = search(q.index, q.text, &count);
    const std::vector<RowKey> want = brute_force(std::abs(q.index) - 1, q.text);
    EXPECT_EQ(got, want) << "query '" << q.text << "' on index " << q.index;
    EXPECT_EQ(count, static_cast<int64_t>(want.size())) << q.text;
    EXPECT_EQ(t->word_search_state->descending, q.index < 0 ? 1 : 0);
  }
}

// "éléphant" is 8 letters and 10 bytes: index 2 (W = 8) keeps "ÉLÉPHA",
// which "éléphas" begins too. Alone, beside a rarer word whose candidate
// rows are read again (the commoner word checked in each row's words) and
// beside a word whose run is walked, it finds the rows holding a word that
// begins with its first 8 bytes, as the brute force over the rows does.
// Run pages of 5 row ids, every one full, give the search's estimate of
// the pages a walk reads: ceil(28 / 5) = 6, against 2 candidates of
// "rare" (read) and 6 of "blanc" (walked).
TEST_F(WordIndex, AWordLongerThanTheWidthFindsTheSameRowsOnEveryWayOfTheSearch) {
  put_be(entry(1) + kWsEntryRunCapacity, 5, 2);
  const std::string elephant = "\xC3\xA9l\xC3\xA9phant", elephas = "\xC3\xA9l\xC3\xA9phas";
  ASSERT_EQ(elephant.size(), 10u);
  const struct {
    std::string title;
    int rows;
  } texts[] = {{elephant + " commun", 12}, {elephas + " commun", 8},      {elephant + " rare", 1},
               {elephas + " rare", 1},     {elephant + " blanc", 4},      {elephas + " blanc", 2},
               {"commun", 30},             {"commun \xC3\xA9l\xC3\xA9", 2}};
  for (const auto& text : texts)
    for (int k = 0; k < text.rows; ++k) add_row(record("AAAA", text.title, "", 0));
  ASSERT_EQ(wsidx_open_all(t), kStatusOk);
  // Filler rows of one word until every run page of index 2 is full.
  uint32_t items = 0;
  for (const auto& [key, rec] : rows) items += static_cast<uint32_t>(row_words(1, rec).size());
  for (; items % 5 != 0; ++items) add_row(record("AAAA", "zzfill", "", 0));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(word_index_build(t, i), kStatusOk);
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  const struct {
    std::string query;
    size_t rows;
  } cases[] = {
      {elephant, 28},             // alone
      {elephant + " commun", 20}, // the rarer of the two
      {elephant + " rare", 2},    // the commoner, checked in the rows read
      {elephant + " blanc", 6},   // the commoner, its run walked
      {"rare " + elephant, 2},    // the same in the other order
  };
  for (const auto& c : cases) {
    int64_t count = 0;
    const std::vector<RowKey> got = search(2, c.query, &count);
    EXPECT_EQ(got, brute_force(1, c.query)) << c.query;
    EXPECT_EQ(got.size(), c.rows) << c.query;
  }
}

TEST_F(WordIndex, OneWordSearchIsCutAtTheLimit) {
  make_corpus(test_seed(77), 400);
  build_all();
  int64_t count = 0;
  const std::vector<RowKey> all = search(2, vocab[0], &count);
  ASSERT_GT(all.size(), 3u);
  t->word_search_limit = 3;
  EXPECT_EQ(search(2, vocab[0], &count).size(), 3u);
  EXPECT_EQ(count, -3);
  t->word_search_limit = 0;
  EXPECT_TRUE(search(2, vocab[0], &count).empty());
  EXPECT_EQ(count, 0);
}

// ---- Maintenance ------------------------------------------------------------------------------

// Random adds, updates and deletes, then each index against a fresh build of
// the same rows, and searches against the brute-force scan.
void WordIndex::changes_match_a_fresh_build(uint32_t seed, int documents, int changes) {
  make_corpus(seed, documents);
  build_all();
  rng.seed(seed + 1);
  random_changes(changes);
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::string> kept = dump(i);
    EXPECT_TRUE(kept == rebuilt(i)) << "index " << i + 1 << " differs from a fresh build";
  }
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  for (const std::string& q : {vocab[0], vocab[1] + " " + vocab[2], vocab[40]}) {
    int64_t count = 0;
    EXPECT_EQ(search(1, q, &count), brute_force(0, q)) << q;
  }
}

// Rows entered one by one into empty indexes, then against a fresh build.
void WordIndex::row_by_row_matches_a_fresh_build(uint32_t seed, int documents) {
  ASSERT_NO_FATAL_FAILURE(empty_indexes());
  vocab = vocabulary(seed, 3000);
  rng.seed(seed);
  for (int k = 0; k < documents; ++k) {
    const std::string rec = random_record();
    const RowId id = add_row(rec);
    change_row(id, nullptr, &rec);
  }
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::string> kept = dump(i);
    EXPECT_GT(kept.size(), 100u);
    EXPECT_TRUE(kept == rebuilt(i)) << "index " << i + 1;
  }
}

TEST_F(WordIndex, IndexStaysEqualToAFreshBuildAfterRandomChanges) {
  changes_match_a_fresh_build(test_seed(2026), 250, 60);
}

TEST_F(WordIndex, AnIndexFilledRowByRowEqualsTheBulkBuild) { row_by_row_matches_a_fresh_build(test_seed(99), 250); }

// Rows added, updated (excluded rows among them) and deleted through the
// record slots keep both word indexes equal to a fresh bulk build.
TEST_F(WordIndex, ChangesThroughTheRecordSlotsMatchAFreshBuild) {
  const uint32_t seed = test_seed(7);
  ASSERT_NO_FATAL_FAILURE(empty_indexes());
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  vocab = vocabulary(seed, 3000);
  rng.seed(seed);
  std::map<test::RowKey, std::string> model;
  const auto span = [](const std::string& r) {
    return ByteSpan{reinterpret_cast<const uint8_t*>(r.data()), static_cast<int32_t>(r.size())};
  };
  std::vector<uint8_t> buf(test::kWsRecord);
  for (int k = 0; k < 400; ++k) {
    const uint32_t op = k < 150 ? 0 : rng() % 3;
    if (op == 0 || model.empty()) {
      const std::string rec = random_record();
      RowId id{};
      ASSERT_EQ(vdb7_add_record(t, span(rec), 0, &id), kStatusOk);
      model[test::key_of(id)] = rec;
      continue;
    }
    auto it = model.begin();
    std::advance(it, static_cast<long>(rng() % model.size()));
    const RowId id{it->first.first, it->first.second};
    ASSERT_EQ(vdb7_read_locked(t, id, buf.data(), test::kWsRecord, 0), kStatusOk);
    if (op == 1) {
      const std::string after = random_record();
      ASSERT_EQ(vdb7_update_record(t, id, span(after), 0), kStatusOk);
      it->second = after;
    } else {
      ASSERT_EQ(vdb7_delete_record(t, id, 1, 0), kStatusOk);
      model.erase(it);
    }
  }
  EXPECT_EQ(get_be(t->header + kV7RowCount, 4), model.size());
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::string> kept = dump(i);
    EXPECT_FALSE(kept.empty());
    EXPECT_TRUE(kept == rebuilt(i)) << "index " << i + 1 << " differs from a fresh build; seed " << seed;
  }
}

class LongWordIndex : public WordIndex {};

TEST_F(LongWordIndex, IndexStaysEqualToAFreshBuildAfterManyRandomChanges) {
  changes_match_a_fresh_build(test_seed(4242), 2000, 800);
}

TEST_F(LongWordIndex, AnIndexFilledRowByRowEqualsTheBulkBuild) {
  row_by_row_matches_a_fresh_build(test_seed(1234), 1500);
}

// A bulk build with full pages (packing 100) over enough distinct words that
// the first node above the leaves is full; entering a row then splits a leaf
// and, on the way down, that node.
TEST_F(LongWordIndex, FullNodeSplitsOnTheWayDownAndKeepsEveryWordFindable) {
  t->header[kV7Packing] = 100;
  uint32_t next = 0;
  auto unique_word = [&next]() {
    std::string w = "w";
    for (uint32_t v = next++, k = 0; k < 4; ++k, v /= 26) w += static_cast<char>('a' + v % 26);
    return w;
  };
  std::vector<std::string> probes;
  while (next < 125000) {
    std::string body;
    while (body.size() + 6 <= test::kBodyLen) body += unique_word() + " ";
    if (next % 10000 < 20) probes.push_back(body.substr(0, 5));
    add_row(record("ABCD", "", body, 0));
  }
  build_all();
  EXPECT_EQ(entry(0)[kWsEntryHeight], 3);
  const uint32_t top = get_be(entry(0) + kWsEntryRoot, 4);
  std::vector<uint8_t> node(t->page_size);
  ASSERT_EQ(vdb7_read_page(t, top, node.data()), kStatusOk);
  const uint32_t first_child = get_be(node.data() + kWsNodeChild0, 4);
  ASSERT_EQ(vdb7_read_page(t, first_child, node.data()), kStatusOk);
  ASSERT_EQ(get_be(node.data() + kWsPageCount, 2), ws_node_capacity(t->page_size, 16));  // full
  // New words that sort among the first leaves' words.
  std::vector<std::string> added;
  for (int k = 0; k < 3; ++k) {
    const std::string word = "waaa" + std::string(1, static_cast<char>('a' + k)) + "x";
    added.push_back(word);
    const std::string rec = record("ABCD", word, "", 0);
    change_row(add_row(rec), nullptr, &rec);
  }
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  ASSERT_EQ(vdb7_read_page(t, top, node.data()), kStatusOk);
  EXPECT_EQ(get_be(node.data() + kWsPageCount, 2), 2u);  // the split node's separator went up
  for (const std::string& p : probes) {
    int64_t count = 0;
    EXPECT_EQ(search(1, p, &count).size(), 1u) << p;
  }
  for (const std::string& w : added) {
    int64_t count = 0;
    EXPECT_EQ(search(1, w, &count).size(), 1u) << w;
    EXPECT_EQ(search(2, w, &count).size(), 1u) << w;
  }
  for (const auto& [key, rec] : rows) {
    ASSERT_EQ(wsidx_verify_row_words(t, t->word_indexes[0], reinterpret_cast<const uint8_t*>(rec.data()),
                                     RowId{key.first, key.second}, nullptr),
              kStatusOk);
  }
}

TEST_F(WordIndex, UnchangedRowChangesNoPageAndSortKeyChangeReentersItsWords) {
  make_corpus(test_seed(5), 50);
  build_all();
  const RowId id{rows.begin()->first.first, rows.begin()->first.second};
  const std::string before = rows.begin()->second;
  const uint64_t writes = vdb_io_totals().writes;
  change_row(id, &before, &before);
  EXPECT_EQ(vdb_io_totals().writes, writes);
  std::string after = before;
  after[test::kRankPos] = 'Z';
  update_row(id, after);
  change_row(id, &before, &after);
  EXPECT_TRUE(dump(0) == rebuilt(0));
}

TEST_F(WordIndex, WordNodeAllocationFailureLeavesTheIndexAsItWas) {
  make_corpus(test_seed(31), 200);
  build_all();
  const RowId id{rows.begin()->first.first, rows.begin()->first.second};
  const std::string before = rows.begin()->second;
  const std::string after = record("BBBB", "completely different", "words altogether here", 4321);
  const std::vector<std::string> was = dump(0);
  static int allowed;
  allowed = 3;
  heap_set_hooks(
      [](size_t n) -> void* {
        if (n == sizeof(WordNode) && allowed-- <= 0) return nullptr;
        return std::malloc(n);
      },
      &std::realloc, &std::free);
  const StatusCode s = wsidx_row_change(t, 0, reinterpret_cast<const uint8_t*>(after.data()), test::kWsRecord,
                                        reinterpret_cast<const uint8_t*>(before.data()), test::kWsRecord, id);
  heap_set_hooks(&std::malloc, &std::realloc, &std::free);
  EXPECT_EQ(s, kWsStatusNodeMemory);
  EXPECT_TRUE(dump(0) == was);
}

TEST_F(WordIndex, PrefixLookupSpansTheRunsOfEveryWordItBegins) {
  ASSERT_NO_FATAL_FAILURE(empty_indexes());
  std::vector<std::string> texts = {"abc", "abc abd", "abd", "abd ac", "ac"};
  for (const std::string& text : texts) {
    const std::string rec = record("AAAA", text, "", 0);
    change_row(add_row(rec), nullptr, &rec);
  }
  const WordRun prefix = run_of(1, "AB", 0);
  EXPECT_EQ(prefix.count, 5u);  // ABC in 2 rows, ABD in 3 rows
  const WordRun first = run_of(1, "ABC", 1);
  EXPECT_EQ(first.count, 2u);
  EXPECT_EQ(prefix.run_page, first.run_page);
  EXPECT_EQ(prefix.first_index, first.first_index);
  EXPECT_EQ(run_of(1, "AB", 1).count, 0u);
}

TEST_F(WordIndex, DeletingARowIdNotInTheRunIsReported) {
  ASSERT_NO_FATAL_FAILURE(empty_indexes());
  const std::string rec = record("AAAA", "alpha", "", 0);
  change_row(add_row(rec), nullptr, &rec);
  const std::vector<std::string> was = dump(1);
  EXPECT_EQ(
      wsidx_row_change(t, 1, nullptr, 0, reinterpret_cast<const uint8_t*>(rec.data()), test::kWsRecord, RowId{999, 7}),
      kWsStatusRowIdMissing);
  const WordRun run = run_of(1, "ALPHA", 1);
  // The walk stops one item past the run.
  EXPECT_EQ(std::string(wsidx_message()), "del word 'ALPHA' not in run 1 [" + std::to_string(run.run_page) + "." +
                                              std::to_string(run.first_index + 1) + "] for rowid [999.7]");
  EXPECT_TRUE(dump(1) == was);
}

// ---- Damaged pages and lists -----------------------------------------------------------------

// The run page all of a small index's items share, damaged: an item count
// beyond what the page holds, or an empty page naming itself next. Deleting
// and adding rows give a status, and neither reads past the page nor spins.
TEST_F(WordIndex, DamagedRunPagesGiveAStatusInsteadOfReadingPastThemOrSpinning) {
  ASSERT_NO_FATAL_FAILURE(empty_indexes());
  const std::string first = record("AAAA", "alpha", "", 0);
  const RowId indexed = add_row(first);
  change_row(indexed, nullptr, &first);
  const std::string second = record("BBBB", "alpha", "", 0);
  const RowId added = add_row(second);
  const WordRun run = run_of(1, "ALPHA", 1);
  ASSERT_NE(run.run_page, 0u);
  std::vector<uint8_t> pristine(t->page_size);
  ASSERT_EQ(vdb7_read_page(t, run.run_page, pristine.data()), kStatusOk);
  const std::vector<uint8_t> header(t->header, t->header + kV7HeaderFullSize);
  const auto* first_row = reinterpret_cast<const uint8_t*>(first.data());
  const auto* second_row = reinterpret_cast<const uint8_t*>(second.data());
  struct Case {
    const char* what;
    uint32_t count, next;  // next 0: as it was
    bool remove;           // remove the indexed row, else index the other
    StatusCode want;
    uint32_t claimed;  // the header's count of the file's pages; 0: as it was
  } cases[] = {
      {"count beyond the page, row removed", 0xFFFF, 0, true, kWsStatusRunCount, 0},
      {"count beyond the page, row added", 0xFFFF, 0, false, kWsStatusRunCount, 0},
      {"empty page naming itself next, row removed", 0, run.run_page, true, kWsStatusRunCycle, 0},
      // A loop bounded by what the header claims would take hours here: the
      // pages the file holds bound it.
      {"the same under a header claiming 2^32 - 1 pages", 0, run.run_page, true, kWsStatusRunCycle, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> page = pristine;
    put_be(page.data() + kWsRunCount, c.count, 2);
    if (c.next != 0) put_be(page.data() + kWsRunNext, c.next, 4);
    ASSERT_EQ(vdb7_write_page(t, run.run_page, page.data()), kStatusOk);
    if (c.claimed != 0) {
      put_be(t->header + kV7FilePages, c.claimed, 4);
      ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
    }
    const StatusCode s = c.remove ? wsidx_row_change(t, 1, nullptr, 0, first_row, test::kWsRecord, indexed)
                                  : wsidx_row_change(t, 1, second_row, test::kWsRecord, nullptr, 0, added);
    EXPECT_EQ(s, c.want);
    ASSERT_EQ(vdb7_write_page(t, run.run_page, pristine.data()), kStatusOk);
    std::memcpy(t->header, header.data(), header.size());
    ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
  }
}

// A run's row id that names no page in use (page 0, a page past the file)
// is damage: the search says so and hands out no row.
TEST_F(WordIndex, ASearchMeetingARowIdOfNoPageInUseSaysSoAndHandsOutNoRow) {
  ASSERT_NO_FATAL_FAILURE(empty_indexes());
  for (const char* title : {"alpha", "alpha beta"}) {
    const std::string rec = record("AAAA", title, "", 0);
    change_row(add_row(rec), nullptr, &rec);
  }
  const WordRun run = run_of(1, "ALPHA", 1);
  ASSERT_EQ(run.count, 2u);
  std::vector<uint8_t> pristine(t->page_size);
  ASSERT_EQ(vdb7_read_page(t, run.run_page, pristine.data()), kStatusOk);
  for (const uint32_t page : {0u, 0xFFFFFFu}) {
    SCOPED_TRACE(page);
    std::vector<uint8_t> damaged = pristine;
    put_be(damaged.data() + kWsRunItems + (run.first_index + 1) * kWsRowIdSize, page, 4);  // S = 0
    ASSERT_EQ(vdb7_write_page(t, run.run_page, damaged.data()), kStatusOk);
    int64_t count = 0;
    EXPECT_EQ(wsidx_search(t, "alpha", 5, 2, &count), kWsStatusPageLink);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(t->word_search_state->list.count, 0);
  }
  ASSERT_EQ(vdb7_write_page(t, run.run_page, pristine.data()), kStatusOk);
  int64_t count = 0;
  EXPECT_EQ(search(2, "alpha", &count).size(), 2u);
}

// Stored word lists whose length or counts promise more than their pages
// hold are refused when the descriptors are made.
TEST_F(WordIndex, StoredListsPromisingMoreThanTheirPagesHoldAreRefused) {
  // A length of 2^32 - 1 in a file whose header claims room for it.
  const uint32_t page = get_be(entry(0) + kV7WordChainB, 4);
  std::vector<uint8_t> list(t->page_size);
  ASSERT_EQ(vdb7_read_page(t, page, list.data()), kStatusOk);
  std::vector<uint8_t> damaged = list;
  put_be(damaged.data() + kWsListTotal, 0xFFFFFFFFu, 4);
  ASSERT_EQ(vdb7_write_page(t, page, damaged.data()), kStatusOk);
  const uint32_t pages = get_be(t->header + kV7FilePages, 4);
  put_be(t->header + kV7FilePages, 0x01000000u, 4);
  EXPECT_EQ(wsidx_open_all(t), kWsStatusListDamaged);
  put_be(t->header + kV7FilePages, pages, 4);
  ASSERT_EQ(vdb7_write_page(t, page, list.data()), kStatusOk);
  // Combined lists whose sections count more texts than they hold.
  const std::string cases[] = {
      std::string("I\0\5Q", 4),                // five include words, one given
      std::string("R\0\2\xC3\x9F\0SS", 8),     // two replace pairs, one given, unended
      std::string("E\0\1THE\0I\0\3A\0B", 13),  // a good section, then one short of texts
  };
  for (const std::string& data : cases) {
    SCOPED_TRACE(testing::PrintToString(data));
    store_list(1, kV7WordChainA, kWsListCombined, data);
    EXPECT_EQ(wsidx_open_all(t), kWsStatusListDamaged);
  }
}

// ---- Row checks, dumps, documents -----------------------------------------------------------

TEST_F(WordIndex, RowCheckFindsAWordMissingFromTheIndex) {
  make_corpus(test_seed(11), 100);
  build_all();
  for (const auto& [key, rec] : rows) {
    ASSERT_EQ(wsidx_verify_row_words(t, t->word_indexes[0], reinterpret_cast<const uint8_t*>(rec.data()),
                                     RowId{key.first, key.second}, nullptr),
              kStatusOk);
  }
  const uint32_t number = get_be(rows.begin()->second.data() + test::kNumberPos, 4);
  const std::string stranger = record("AAAA", "unindexedword", "", number);
  const RowId first{rows.begin()->first.first, rows.begin()->first.second};
  WordVerifyReport report{};
  EXPECT_EQ(
      wsidx_verify_row_words(t, t->word_indexes[0], reinterpret_cast<const uint8_t*>(stranger.data()), first, &report),
      kWsVerifyWordMissing);
  EXPECT_STREQ(report.message, "word 'UNINDEXEDWORD', count = 0, run rowid=[0.0]");
  report = WordVerifyReport{9, 0, 0, {}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      wsidx_verify_row_words(t, t->word_indexes[0], reinterpret_cast<const uint8_t*>(stranger.data()), first, &report),
      kStatusOk);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Word 'UNINDEXEDWORD' not found in WS index 1, rowid was [" +
                                                        std::to_string(first.page) + "." + std::to_string(first.slot) +
                                                        "]\n");
  EXPECT_EQ(report.words_missing, 1);
}

TEST_F(WordIndex, DumpPrintsEachIndexsWords) {
  ASSERT_EQ(wsidx_open_all(t), kStatusOk);
  const std::string rec = record("AAAA", "Alpha", "betagamma", 7);
  testing::internal::CaptureStdout();
  EXPECT_EQ(wsidx_dump_row(t, reinterpret_cast<const uint8_t*>(rec.data())), kStatusOk);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WS index #1\n\t'BETAGAMMA'\tlen=9\n\t'ALPHA'\t\tlen=5\n\t'7'\t\tlen=1\n"
            "WS index #2\n\t'BETAGAMM'\tlen=8\n\t'ALPHA'\t\tlen=5\n");
}

TEST_F(WordIndex, NoiseWordDocumentIsEscapedAndReplacedInOneStep) {
  ASSERT_EQ(wsidx_open_all(t), kStatusOk);
  WordIndexDesc* d = t->word_indexes[0];
  wordset_free(&d->exclude);
  char* text = nullptr;
  size_t length = 0;
  ASSERT_EQ(noise_words_export(t, 1, &text, &length), kStatusOk);
  EXPECT_EQ(length, 71u);  // prologue and end alone
  heap_free(text);
  wordset_add(&d->include, word_node_new("AB", 2, 0));
  ASSERT_EQ(noise_words_export(t, 1, &text, &length), kStatusOk);
  EXPECT_STREQ(text,
               "<?xml version=\"1.0\"?>\n<!DOCTYPE NoiseWords>\n<NoiseWords>\n"
               "\t<IncludeList>\n\t\t<Word>AB</Word>\n\t</IncludeList>\n</NoiseWords>\n");
  EXPECT_EQ(length, std::strlen(text));
  heap_free(text);
  wordset_add(&d->exclude, word_node_new("AT&T<\"'>", 8, 0));
  ASSERT_EQ(noise_words_export(t, 1, &text, &length), kStatusOk);
  EXPECT_NE(std::strstr(text, "\t\t<Word>AT&amp;T&lt;&quot;&apos;&gt;</Word>\n"), nullptr);
  EXPECT_EQ(length, std::strlen(text));
  heap_free(text);
  EXPECT_EQ(noise_words_export(t, 3, &text, &length), kWsStatusBadIndex);

  ASSERT_TRUE(test::write_file(root.file("noise.xml"), "old document"));
  ASSERT_EQ(noise_words_write_file(t, 1, "/noise.xml"), kStatusOk);
  EXPECT_NE(test::read_file(root.file("noise.xml")).find("AT&amp;T"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root.file("noise.xml.~new")));
  // A document that cannot be written leaves the old one.
  EXPECT_EQ(noise_words_write_file(t, 1, "/missing/noise.xml"), kWsStatusDocWrite);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// ---- Descriptors from a definition ---------------------------------------------------------

StatusCode fake_noise_words(const char* file, NoiseWordLists* out) {
  if (file == nullptr || std::string(file) != "noise.xml") return 0x00120099;
  *out = NoiseWordLists{{"AB"}, {"THE"}, {"\xC3\x9F", "SS"}};
  return kStatusOk;
}

// The SQL engine's row test stood in for: a row matches when its title holds
// the first query word (case-blind).
struct FakeMatch {
  std::string title;
};
const WordMatchHooks kFakeHooks = {
    [](WordIndexDesc*, const uint8_t* record, int32_t) -> void* {
      return new FakeMatch{std::string(reinterpret_cast<const char*>(record) + test::kTitlePos, test::kTitleLen)};
    },
    [](VdbTable*, void*) -> StatusCode { return kStatusOk; },
    [](WordScan* scan, void* context) -> int {
      std::string title = static_cast<FakeMatch*>(context)->title;
      for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return title.find(scan->list.head->word) != std::string::npos ? 1 : 0;
    },
    [](void* context) { delete static_cast<FakeMatch*>(context); },
};

TEST_F(WordIndex, DefinitionBuildsADescriptorWhoseSearchTestsEveryRow) {
  std::vector<uint8_t> def(kWsDefSize, 0);
  def[kWsDefMinLength] = 1;  // raised to 2
  def[kWsDefWidth] = 20;     // cut to 16
  std::memcpy(def.data() + kWsDefExtra, "_               ", 16);
  def[kWsDefColumnCount] = 3;
  put_be(def.data() + kWsDefColumns, 3, 2);      // title
  put_be(def.data() + kWsDefColumns + 2, 9, 2);  // no such column: the list ends
  def[kWsDefSortCount] = 1;
  put_be(def.data() + kWsDefSortColumns, 2, 2);  // rank
  wsidx_set_noise_words_loader(fake_noise_words);
  EXPECT_EQ(wsidx_desc_from_definition(t, 3, def.data(), "other.xml"), 0x00120099);
  EXPECT_EQ(t->word_indexes[2], nullptr);
  ASSERT_EQ(wsidx_desc_from_definition(t, 3, def.data(), "noise.xml"), kStatusOk);
  wsidx_set_noise_words_loader(nullptr);
  const WordIndexDesc* d = t->word_indexes[2];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->width, 16u);
  EXPECT_EQ(d->min_length, 2u);
  EXPECT_EQ(d->column_count, 1u);
  EXPECT_EQ(d->sort_length, test::kRankLen);
  EXPECT_STREQ(d->extra, "_");
  char* text = nullptr;
  size_t length = 0;
  ASSERT_EQ(noise_words_export(t, 3, &text, &length), kStatusOk);
  EXPECT_STREQ(text,
               "<?xml version=\"1.0\"?>\n<!DOCTYPE NoiseWords>\n<NoiseWords>\n"
               "\t<IncludeList>\n\t\t<Word>AB</Word>\n\t</IncludeList>\n"
               "\t<ExcludeList>\n\t\t<Word>THE</Word>\n\t</ExcludeList>\n"
               "\t<ReplaceList>\n\t\t<Pair>\n\t\t\t<in>\xC3\x9F</in><out>SS</out>\n\t\t</Pair>\n\t</ReplaceList>\n"
               "</NoiseWords>\n");
  heap_free(text);

  for (const char* title : {"red fox", "blue whale", "Red panda", "green frog"}) {
    add_row(record(std::string(1, title[0]) + "AAA", title, "", 1));
  }
  ASSERT_EQ(wsidx_open_all(t), kStatusOk);
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  int64_t count = 0;
  EXPECT_EQ(wsidx_search(t, "red", 3, 3, &count), kVdbStatusNotSupported);  // no hooks registered
  wsidx_set_match_hooks(&kFakeHooks);
  const std::vector<RowKey> got = search(3, "red", &count);
  wsidx_set_match_hooks(nullptr);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(got.size(), 2u);
  // Sorted by rank: "RAAA" (Red panda) before "rAAA" (red fox).
  EXPECT_EQ(rows[got[0]].substr(test::kTitlePos, 9), "Red panda");
  EXPECT_EQ(rows[got[1]].substr(test::kTitlePos, 7), "red fox");
}

}  // namespace
}  // namespace vorn
