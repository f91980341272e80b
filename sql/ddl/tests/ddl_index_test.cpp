// The index statements prepared and executed against a database: a type-7
// catalogue and permissions table from the independent generator
// (storage/tests/fixtures/gen/catalogue7.py), whose table files are replaced
// by tables of both formats that the storage engine makes with a stored
// schema. Every effect is read back from the file: the header's index
// descriptors, the built index through the engine's key search, and the
// whole file's bytes where a statement must leave it as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/plat_calls.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/ddl_index.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/catalog/tests/catalogue_test_db.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_create.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_dict.h"
#include "storage/schema/vdb_schema_load.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"
#include "storage/tests/vdb_table_root.h"
#include "storage/tests/vdb_test_opener.h"
#include "storage/words/vdb_words_layout.h"
#include "storage/words/vdb_wsearch.h"
#include "storage/words/vdb_wsidx.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

struct TestEnvironment {
  VdbDatabase* current = nullptr;
};
void* env_of(void* database) { return static_cast<VdbDatabase*>(database)->environment; }
const void* no_alt(const void*) { return nullptr; }
const char* data_dir(const void*) { return "/"; }
const VdbDatabaseLinks kLinks = {env_of, no_alt, data_dir};
VdbDatabase* current_of(void* env) { return static_cast<TestEnvironment*>(env)->current; }
void set_current(void* env, VdbDatabase* db) { static_cast<TestEnvironment*>(env)->current = db; }
const VdbEnvironmentLinks kEnvLinks = {current_of, set_current};
const Vdb7OpenParts kKeyLists{.key_lists = vdb7_index_keys_load};

// The columns of every test table: CODE unique, GRP with equal values.
constexpr uint32_t kRecord = 40;
constexpr int kRows = 30;
struct ColumnSpec {
  const char* name;
  char type;
  uint32_t position, length;
};
// Byte 1 of a record is its status byte, 0 for a live row.
const ColumnSpec kColumns[] = {{"CODE", 'C', 2, 8}, {"INFO", 'C', 10, 20}, {"GRP", 'C', 30, 2}, {"QTY", 'C', 32, 9}};

void schema_store(const std::string& path);
std::vector<std::string> by_code();
void add_rows(const std::string& path);

Bytes row_of(int i) {
  Bytes r(kRecord, ' ');
  r[0] = 0;
  char text[64];
  std::snprintf(text, sizeof text, "C%07d", 1000 - i);  // descending, so the index orders them
  std::memcpy(&r[1], text, 8);
  std::snprintf(text, sizeof text, "name %d", i);
  std::memcpy(&r[9], text, std::strlen(text));
  r[29] = 'G';
  r[30] = static_cast<uint8_t>('0' + i % 3);
  return r;
}

// The rows in CODE order.
std::vector<std::string> by_code() {
  std::vector<std::string> rows;
  for (int i = kRows - 1; i >= 0; --i) {
    const Bytes r = row_of(i);
    rows.emplace_back(r.begin(), r.end());
  }
  return rows;
}

// A table of the test columns at path (root-relative), made by the engine
// (format 7 or 6) with its stored schema and kRows rows.
void make_table(const std::string& root, const std::string& path, int format) {
  std::remove((root + path).c_str());
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  const StatusCode made = table_file_create(t, path.c_str(), 100, kRecord, nullptr, 0,
                                            format == 7 ? 8 : 4, 50, 5, format, nullptr, 0, 1, 0);
  ASSERT_EQ(made, kStatusOk) << std::hex << made;
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
  if (format == 7) schema_store(path);
  add_rows(path);
}

// The stored schema of the test columns.
void schema_store(const std::string& path) {
  std::vector<DictRecord> entries(std::size(kColumns));
  for (size_t i = 0; i < entries.size(); ++i) {
    dict_record_clear(&entries[i]);
    std::snprintf(entries[i].dr_name, sizeof entries[i].dr_name, "%s", kColumns[i].name);
    entries[i].dr_type = kColumns[i].type;
    put_be(entries[i].dr_position, kColumns[i].position, 3);
    put_be(entries[i].dr_length, kColumns[i].length, 3);
    if (i + 1 < entries.size()) entries[i].dr_next = &entries[i + 1];
  }
  TableDefinition def{};
  def.td_columns = entries.data();
  def.td_schema_size = 4096;
  std::string p = path;
  def.td_path = p.data();
  ASSERT_EQ(table_schema_write(nullptr, &def), kStatusOk);
}

void add_rows(const std::string& path) {
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'W', path.c_str(), 5, 0, 0), kStatusOk);
  for (int i = 0; i < kRows; ++i) {
    const Bytes r = row_of(i);
    RowId id{};
    ASSERT_EQ(t->ops->vdb_op_add_record(t, ByteSpan{r.data(), static_cast<int32_t>(r.size())}, 0, &id), kStatusOk);
  }
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

struct Ran {
  StatusCode status = 0;  // of the prepare, or of the execution
  int error = 0;          // the engine error raised, 0 none
  std::string text;       // the raised error's text (or the prepare's message)
};

class LongSqlDdlIndex : public test::TableRootTest {
 protected:
  void SetUp() override {
    vdb_set_database_links(&kLinks);
    vdb_set_environment_links(&kEnvLinks);
    vdb7_set_open_parts(&kKeyLists);
    ddl_install();
    const std::string cmd = "python3 -B '" + test::fixture_dir() + "/gen/catalogue7.py' '" + root.path() + "' > '" +
                            root.file("generator.out") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Our tables in place of the generator's: ITEMS (flat tablespace) and
    // 01_AR_INVOICES (tree tablespace, 01/AR) of type 7, 02_AP_BILLS (tree,
    // 02/AP) of the old format, PRICES (flat, catalogue flag 'N') of type 7.
    make_table(root.path(), "/db7/flat/ITEMS.vdb", 7);
    make_table(root.path(), "/db7/tree/01/AR/01_AR_INVOICES.vdb", 7);
    make_table(root.path(), "/db7/tree/02/AP/02_AP_BILLS.vdb", 6);
    make_table(root.path(), "/db7/flat/PRICES.vdb", 7);
    spaces[0].ts_name = "main";
    spaces[0].ts_kind = kTablespaceFlat;
    spaces[0].ts_path = "/db7/flat";
    spaces[1].ts_name = "branches";
    spaces[1].ts_kind = kTablespaceTree;
    spaces[1].ts_path = "db7/tree";
    db.tablespaces = spaces;
    db.tablespace_count = 2;
    db.environment = reinterpret_cast<DbEnvironment*>(&env);
    env.current = &db;
    db.partition = 1;
    db.update_allowed = 1;
    db.catalogue_ops = &kVdb7CatalogueOps;
    user("vcc");
    ASSERT_EQ(vdb_table_new(&db, &db.catalogue), kStatusOk);
    ASSERT_EQ(vdb_table_open(db.catalogue, 'W', "/db7/catalog.vdb", 1, 0, 0), kStatusOk);
    ASSERT_EQ(vdb_table_new(&db, &db.permissions), kStatusOk);
    ASSERT_EQ(vdb_table_open(db.permissions, 'W', "/db7/perms.vdb", 1, 0, 0), kStatusOk);
  }
  void TearDown() override {
    test::database_tables_free(db);
    sql_set_ddl_executor(nullptr);
    sql_set_prepare_seams(nullptr);
    vdb7_set_open_parts(nullptr);
    vdb_set_environment_links(nullptr);
    vdb_set_database_links(nullptr);
    TableRootTest::TearDown();
  }
  void user(const char* name) { test::database_user_set(db, name, kVdb7UserKey); }

  // Prepares and executes one statement as the database's user.
  Ran run(const std::string& text) {
    Ran out;
    SqlConnection connection{&db};
    SqlCursor cursor{nullptr, &connection};
    char* message = nullptr;
    out.status = sql_prepare(&cursor, text.data(), text.size(), sql_prepare_dispatch, &message);
    if (message != nullptr) {
      const std::string m = message;
      const size_t at = m.find("error ");
      if (at != std::string::npos) out.error = std::atoi(m.c_str() + at + 6);
      out.text = m;
    }
    heap_free(message);
    if (out.status == 0) {
      out.error = sql_protected(cursor.statement, [&] { out.status = sql_execute_ddl(&cursor); });
      if (cursor.statement->error_text != nullptr) out.text = cursor.statement->error_text;
    }
    sql_close_statement(&cursor, 1);
    return out;
  }

  // The file's header, read afresh by a new reading handle.
  Bytes header_of(const std::string& path) {
    VdbTable* t = nullptr;
    EXPECT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
    EXPECT_EQ(vdb_table_open(t, 'R', path.c_str(), 5, 0, 0), kStatusOk);
    Bytes h = t->format == kVdbFormat7 ? Bytes(t->header, t->header + t->header_short_size)
                                       : Bytes(t->old_header, t->old_header + t->header_length);
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
    return h;
  }

  // The records in the order of index `index` (1-based), read by a new
  // reading handle stepping through the index.
  std::vector<std::string> index_order(const std::string& path, int32_t index) {
    VdbTable* t = nullptr;
    EXPECT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
    EXPECT_EQ(vdb_table_open(t, 'R', path.c_str(), 5, 0, 0), kStatusOk);
    std::vector<std::string> out;
    EXPECT_EQ(t->ops->vdb_op_index_first(t, index), kStatusOk);
    Bytes r(kRecord);
    RowId id{};
    for (int n = 0; n <= kRows && t->ops->vdb_op_next_record(t, index, 0, r.data(), &id) == kStatusOk; ++n)
      out.emplace_back(r.begin(), r.end());
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
    return out;
  }

  // The engine's verification of the file (its deepest level).
  StatusCode verified(const std::string& path) {
    VdbTable* t = nullptr;
    EXPECT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
    EXPECT_EQ(vdb_table_open(t, 'R', path.c_str(), 5, 0, 0), kStatusOk);
    const StatusCode s = t->ops->vdb_op_verify(t, 6);
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
    return s;
  }

  Bytes file(const std::string& path) { return test::file_bytes(root.file(path.substr(1))); }

  // The rows word index n of the file finds for the text, searched through
  // the storage engine by a new reading handle.
  int64_t word_search(const std::string& path, int n, const std::string& text) {
    VdbTable* t = nullptr;
    EXPECT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
    EXPECT_EQ(vdb_table_open(t, 'R', path.c_str(), 5, 0, 0), kStatusOk);
    int64_t count = -1;
    EXPECT_EQ(wsidx_search(t, text.data(), text.size(), n, &count), kStatusOk) << text;
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
    return count;
  }

  // Writes a NoiseWords document at the root's /noise.xml.
  void noise_file(const std::string& document) {
    test::put_file(root.file("noise.xml"), Bytes(document.begin(), document.end()));
  }

  TestEnvironment env;
  TablespaceDef spaces[2];
  VdbDatabase db{};
};

const std::string kItems = "/db7/flat/ITEMS.vdb";
const std::string kBills = "/db7/tree/02/AP/02_AP_BILLS.vdb";

// CREATE UNIQUE INDEX on a type-7 table: the count, the descriptor (number,
// key length, height, capacities, key parts) and an index whose search finds
// every row; a plain index is refused (190); a second CREATE of the slot
// gives 191 and a number beyond the next gives 189, neither changing a byte.
TEST_F(LongSqlDdlIndex, CreateIndexOnAType7TableWritesItsDescriptorAndBuildsTheIndex) {
  EXPECT_EQ(run("CREATE INDEX items_a1 ON items (code)").error, 190);
  const Ran ran = run("CREATE UNIQUE INDEX items_a1 ON items (code, SUBSTR(info, 2, 3) DESC)");
  ASSERT_EQ(ran.error, 0);
  ASSERT_EQ(ran.status, kStatusOk);
  const Bytes h = header_of(kItems);
  EXPECT_EQ(h[kV7IndexCount], 1);
  const uint8_t* d = &h[kV7IndexDescs];
  EXPECT_EQ(d[kV7DescIndexNumber], 0);
  EXPECT_EQ(d[kV7DescKeyLength], 11);
  EXPECT_EQ(d[kV7DescKeyPartCount], 2);
  EXPECT_EQ(get_be(d + kV7DescNodeCapacity, 2), (8192u - 16) / (11 + 4));
  EXPECT_EQ(get_be(d + kV7DescLeafCapacity, 2), (8192u - 20) / (11 + 7));
  EXPECT_EQ(Bytes(d + kV7DescKeyParts, d + kV7DescKeyParts + 12), (Bytes{0, 2, 8, 0, 0, 11, 3, 1, 0, 0, 0, 0}));
  EXPECT_NE(get_be(d + kV7DescRoot, 4), 0u);
  EXPECT_EQ(get_be(d + kV7DescKeyCount, 4), static_cast<uint32_t>(kRows));
  EXPECT_EQ(index_order(kItems, 1), by_code());
  const Bytes before = file(kItems);
  EXPECT_EQ(run("CREATE UNIQUE INDEX items_a1 ON items (info)").error, 191);
  EXPECT_EQ(run("CREATE UNIQUE INDEX items_a3 ON items (info)").error, 189);
  EXPECT_EQ(run("CREATE UNIQUE INDEX items_a2 ON items (nothing)").error, 72);
  EXPECT_EQ(file(kItems), before);
}

// Opens the table at path for writing in n processes in turn (files in
// dir), each killed (SIGKILL) once it has the table open.
void kill_openers(const std::string& dir, const std::string& path, int n) {
  static int opened = 0;
  for (int i = 0; i < n; ++i, ++opened) {
    const std::string ready = dir + "/ready" + std::to_string(opened);
    test::Child opener = test::spawn_child("table_opener", {path, "W", ready, dir + "/never"});
    test::wait_for_file(ready);
    opener.kill();
    opener.wait();
  }
}

// Openers killed with the table open leave their count in its header, and
// keep no index statement out: CREATE INDEX and CREATE WORD INDEX share the
// table with the openers counted, and DROP INDEX and DROP WORD INDEX, which
// open it exclusively, find no live handle marking the file and count again
// from none. While an opener lives, a DROP is refused saying that others
// have the table open.
TEST_F(LongSqlDdlIndex, KilledOpenersKeepNoIndexStatementOut) {
  const auto openers = [&] { return get_be(&header_of(kItems)[kV7OpenerCount], 2); };
  kill_openers(root.path(), kItems, 5);
  EXPECT_EQ(openers(), 5u);
  ASSERT_EQ(run("CREATE UNIQUE INDEX items_a1 ON items (code)").error, 0);
  kill_openers(root.path(), kItems, 2);
  ASSERT_EQ(run("CREATE WORD INDEX items_w1 ON items (info)").error, 0);
  EXPECT_EQ(openers(), 7u);
  ASSERT_EQ(run("DROP WORD INDEX items_w1").error, 0);
  EXPECT_EQ(openers(), 0u);
  kill_openers(root.path(), kItems, 3);
  ASSERT_EQ(run("DROP INDEX items_a1").error, 0);
  EXPECT_EQ(openers(), 0u);
  EXPECT_EQ(header_of(kItems)[kV7IndexCount], 0);
  EXPECT_EQ(header_of(kItems)[kV7WordIndexCount], 0);
  EXPECT_EQ(verified(kItems), kStatusOk);

  ASSERT_EQ(run("CREATE UNIQUE INDEX items_a1 ON items (code)").error, 0);
  const std::string ready = root.file("live"), go = root.file("live.go");
  test::Child live = test::spawn_child("table_opener", {kItems, "W", ready, go});
  test::wait_for_file(ready);
  const Bytes before = file(kItems);
  const Ran refused = run("DROP INDEX items_a1");
  EXPECT_EQ(refused.error, 540);
  EXPECT_NE(refused.text.find("others have the table open"), std::string::npos) << refused.text;
  EXPECT_EQ(refused.text.find("permission"), std::string::npos) << refused.text;
  EXPECT_EQ(file(kItems), before);
  test::write_file(go, "1");
  EXPECT_EQ(live.wait(), 0);
  EXPECT_EQ(run("DROP INDEX items_a1").error, 0);
}

// The test columns given to a handle by hand (an old-format table made by
// the engine carries no stored schema of its own).
void columns_give(VdbTable* t) {
  ASSERT_EQ(colmeta_grow(t, static_cast<int>(std::size(kColumns))), kStatusOk);
  column_hash_init(t);
  for (size_t i = 0; i < std::size(kColumns); ++i) {
    ColumnDesc* c = &t->columns[i];
    column_set_name(c, kColumns[i].name);
    c->type = kColumnChar;
    c->occurs = 1;
    c->position = static_cast<uint16_t>(kColumns[i].position - 1);
    c->length = static_cast<int16_t>(kColumns[i].length);
    ++t->column_count;
    column_hash_add(t, c, 0);
  }
}

// CREATE INDEX on an old-format table, checked and executed on the bound
// handle: count, descriptor (key length, kind, height, capacities at most
// 126, key parts) and a built index that finds every row.
TEST_F(LongSqlDdlIndex, CreateIndexOnAnOldFormatTableWritesItsDescriptorAndBuildsTheIndex) {
  SqlConnection connection{&db};
  SqlCursor cursor{nullptr, &connection};
  const std::string text = "CREATE INDEX \"02_AP_BILLS_A1\" ON \"02_AP_BILLS\" (code)";
  ASSERT_EQ(sql_prepare(&cursor, text.data(), text.size(), nullptr, nullptr), kStatusOk);
  ParseNode* node = cursor.statement->parse.root->left;
  const int error = sql_protected(cursor.statement, [&] {
    node->table = ddl_index_table_open(&db, "02_AP_BILLS", 0);
    columns_give(node->table);
    EXPECT_EQ(ddl_check_create_index(&cursor, node, nullptr, 0), 23);
    ddl_create_index(node, 1);
  });
  EXPECT_EQ(error, 0);
  EXPECT_EQ(node->table, nullptr);
  sql_close_statement(&cursor, 1);
  const Bytes h = header_of(kBills);
  EXPECT_EQ(h[kOldIndexCount], 1);
  const uint8_t* d = &h[kOldDescriptors];
  EXPECT_EQ(d[kOldDescKeyLength], 8);
  EXPECT_EQ(d[kOldDescKind], 'Y');
  EXPECT_GE(d[kOldDescHeight], 1);
  // Version 6: block references of 3 bytes, row ids of 4, a node header of
  // 4 bytes and a leaf header of 8.
  const int block = h[kOldBlockSizeByte] * 256;
  EXPECT_EQ(d[kOldDescNodeCapacity], std::min(126, (block - 4) / (3 + 8)));
  EXPECT_EQ(d[kOldDescLeafCapacity], std::min(126, (block - 8) / (4 + 8)));
  EXPECT_EQ(Bytes(d + kOldDescKeyParts, d + kOldDescKeyParts + 8), (Bytes{0, 2, 8, 0, 0, 0, 0, 0}));
  EXPECT_EQ(get_be(d + kOld6DescKeyCount, 4), static_cast<uint32_t>(kRows));
  EXPECT_EQ(index_order(kBills, 1), by_code());
}

// DROP INDEX on a type-7 table: the slot is emptied (key length and key
// part positions 0) and its pages go to the free chain; the count drops only
// past the highest definitions, here past an already empty middle slot; an
// empty slot's drop writes nothing; the remaining index still reads in order.
TEST_F(LongSqlDdlIndex, DropIndexOnAType7TableEmptiesTheSlotAndLowersTheCountPastEmptySlots) {
  ASSERT_EQ(run("CREATE UNIQUE INDEX items_a1 ON items (code)").error, 0);
  ASSERT_EQ(run("CREATE UNIQUE INDEX items_a2 ON items (grp, code)").error, 0);
  ASSERT_EQ(run("CREATE UNIQUE INDEX items_a3 ON items (info)").error, 0);
  const uint32_t free_before = get_be(&header_of(kItems)[kV7FreePageHead], 4);
  ASSERT_EQ(run("DROP INDEX items_a2").error, 0);
  Bytes h = header_of(kItems);
  EXPECT_EQ(h[kV7IndexCount], 3);
  const uint8_t* d2 = &h[kV7IndexDescs + kV7IndexDescSize];
  EXPECT_EQ(d2[kV7DescKeyLength], 0);
  EXPECT_EQ(get_be(d2 + kV7DescRoot, 4), 0u);
  EXPECT_EQ(get_be(d2 + kV7DescKeyParts, 2), 0u);
  EXPECT_EQ(get_be(d2 + kV7DescKeyParts + 4, 2), 0u);
  EXPECT_NE(get_be(&h[kV7FreePageHead], 4), free_before);
  const Bytes before = file(kItems);
  EXPECT_EQ(run("DROP INDEX items_a2").error, 0);
  EXPECT_EQ(file(kItems), before);
  EXPECT_EQ(run("DROP INDEX items_a4").error, 538);
  ASSERT_EQ(run("DROP INDEX items_a3").error, 0);
  h = header_of(kItems);
  EXPECT_EQ(h[kV7IndexCount], 1);
  EXPECT_EQ(index_order(kItems, 1), by_code());
  // The freed pages serve the next index.
  ASSERT_EQ(run("CREATE UNIQUE INDEX items_a2 ON items (info)").error, 0);
  EXPECT_EQ(header_of(kItems)[kV7IndexCount], 2);
}

// INDEX ... DELETE declares a slot empty: on a slot that holds an index it
// is refused with 191 and the file keeps every byte (its pages would be lost
// to the file for good); once DROP INDEX has emptied the slot, the statement
// is taken.
TEST_F(LongSqlDdlIndex, IndexDeleteIsRefusedOnASlotThatHoldsAnIndex) {
  ASSERT_EQ(run("CREATE UNIQUE INDEX items_a1 ON items (code)").error, 0);
  const Bytes before = file(kItems);
  EXPECT_EQ(run("INDEX items_a1 DELETE").error, 191);
  EXPECT_EQ(file(kItems), before);
  ASSERT_EQ(run("DROP INDEX items_a1").error, 0);
  EXPECT_EQ(run("INDEX items_a1 DELETE").error, 0);
}

// The index slot reset (an operation of the engine that no statement runs)
// clears the slot without touching pages: page fields, key length and
// height 0, 126 in bytes 11-12, key parts kept; the count stays. A slot
// beyond the count changes nothing.
TEST_F(LongSqlDdlIndex, TheIndexSlotResetClearsTheSlotAndLeavesTheCount) {
  ASSERT_EQ(run("CREATE UNIQUE INDEX items_a1 ON items (code)").error, 0);
  const Bytes before = file(kItems);
  const auto reset = [&](const std::string& text) {
    SqlConnection connection{&db};
    SqlCursor cursor{nullptr, &connection};
    EXPECT_EQ(sql_prepare(&cursor, text.data(), text.size(), nullptr, nullptr), kStatusOk);
    ParseNode* node = cursor.statement->parse.root->left;
    const int error = sql_protected(cursor.statement, [&] {
      node->table = ddl_index_table_open(&db, "ITEMS", 0);
      ddl_index_slot_reset(node);
    });
    EXPECT_EQ(error, 0);
    sql_close_statement(&cursor, 1);
  };
  reset("INDEX items_a2 DELETE");
  EXPECT_EQ(file(kItems), before);
  reset("INDEX items_a1 DELETE");
  const Bytes h = header_of(kItems);
  EXPECT_EQ(h[kV7IndexCount], 1);
  const uint8_t* d = &h[kV7IndexDescs];
  EXPECT_EQ(Bytes(d + 1, d + 3), (Bytes{0, 0}));
  EXPECT_EQ(Bytes(d + 5, d + 9), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Bytes(d + 13, d + 25), Bytes(12, 0));
  EXPECT_EQ(get_be(d + 11, 2), 126u);
  const uint8_t* was = &before[kV7IndexDescs];
  EXPECT_EQ(Bytes(d + kV7DescKeyParts, d + kV7DescKeyParts + 4), Bytes(was + kV7DescKeyParts, was + kV7DescKeyParts + 4));
}

// Users and rights against the index statements. The tool account may
// change every table whose catalogue entry allows writing; a table of the
// flat tablespace allows every user; a table of the tree tablespace what the
// permissions table gives the user for its company and module (alice: 01/AR
// level 8, bob none) or the database's administrator; a catalogue entry that
// forbids writing (PRICES) and a database opened without update refuse
// everyone. A refusal is 533 and changes no byte of the table. (DROP INDEX
// names the table by the part of the index name before its first "_", so
// the tree tablespace's "01_AR_..." tables are reached by CREATE INDEX only.)
TEST_F(LongSqlDdlIndex, UsersAndRightsAgainstTheIndexStatements) {
  db.admin_name = "dba";
  struct Case {
    const char* user;
    const char* table;  // as written in the statement
    const char* path;
    bool update;        // the database allows updates
    bool may_change;
  };
  const char* const ar = "\"01_AR_INVOICES\"";
  const char* const ar_path = "/db7/tree/01/AR/01_AR_INVOICES.vdb";
  const Case cases[] = {
      {"vcc", "items", "/db7/flat/ITEMS.vdb", true, true},
      {"alice", "items", "/db7/flat/ITEMS.vdb", true, true},
      {"bob", "items", "/db7/flat/ITEMS.vdb", true, true},
      {"vcc", "items", "/db7/flat/ITEMS.vdb", false, false},
      {"alice", "items", "/db7/flat/ITEMS.vdb", false, false},
      {"vcc", "prices", "/db7/flat/PRICES.vdb", true, false},
      {"alice", "prices", "/db7/flat/PRICES.vdb", true, false},
      {"vcc", ar, ar_path, true, true},
      {"DBA", ar, ar_path, true, true},
      {"alice", ar, ar_path, true, true},
      {"bob", ar, ar_path, true, false},
      {"vccx", ar, ar_path, true, false},
      {"administrator", ar, ar_path, true, false},
      {"alice", ar, ar_path, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.table + (c.update ? "" : " without update"));
    const bool quoted = c.table[0] == '"';
    const std::string bare = quoted ? std::string(c.table + 1, std::strlen(c.table) - 2) : c.table;
    const std::string index = quoted ? "\"" + bare + "_A1\"" : bare + "_a1";
    const std::string create = "CREATE UNIQUE INDEX " + index + " ON " + c.table + " (code)";
    const int want = c.may_change ? 0 : 533;
    const Bytes before = file(c.path);
    user(c.user);
    db.update_allowed = c.update;
    EXPECT_EQ(run(create).error, want);
    if (!c.may_change) {
      EXPECT_EQ(file(c.path), before);
      // The index made by the tool account where the user could not.
      user("vcc");
      db.update_allowed = 1;
      run(create);
      user(c.user);
      db.update_allowed = c.update;
    }
    const Bytes made = file(c.path);
    if (!quoted) {
      EXPECT_EQ(run("DROP INDEX " + index).error, want);
      if (!c.may_change) {
        EXPECT_EQ(file(c.path), made);
      }
    }
    // Back to the table as it was for the next user.
    test::put_file(root.file(std::string(c.path).substr(1)), before);
  }
}

// Runs one index statement on the old-format table 02_AP_BILLS, whose
// columns are given by hand: bound, checked (CREATE INDEX and DROP INDEX as
// their prepare steps do) and executed. Returns the raised error.
int old_statement(VdbDatabase* db, const std::string& text) {
  SqlConnection connection{db};
  SqlCursor cursor{nullptr, &connection};
  EXPECT_EQ(sql_prepare(&cursor, text.data(), text.size(), nullptr, nullptr), kStatusOk);
  ParseNode* node = cursor.statement->parse.root->left;
  const int32_t kind = cursor.statement->parse.kind;
  const int error = sql_protected(cursor.statement, [&] {
    node->table = ddl_index_table_open(db, "02_AP_BILLS", kind == 26);
    columns_give(node->table);
    if (kind == 23) {
      ddl_check_create_index(&cursor, node, nullptr, 0);
      ddl_create_index(node, 1);
    } else {
      ASSERT_EQ(ddl_prep_index_step(&cursor, kind, node), 0);
      ddl_drop_index(node);
    }
  });
  sql_close_statement(&cursor, 1);
  return error;
}

// Openers of an old-format table killed with it open keep no index
// statement out either: DROP INDEX, which opens the table exclusively,
// counts them again from none; a live opener's refusal names the reason.
TEST_F(LongSqlDdlIndex, KilledOpenersKeepNoIndexStatementOutOfAnOldFormatTable) {
  const auto openers = [&] { return get_be(&header_of(kBills)[kOldOpenerCount], 2); };
  kill_openers(root.path(), kBills, 4);
  EXPECT_EQ(openers(), 4u);
  ASSERT_EQ(old_statement(&db, "CREATE INDEX bills_a1 ON bills (code)"), 0);
  kill_openers(root.path(), kBills, 2);
  EXPECT_EQ(openers(), 6u);
  ASSERT_EQ(old_statement(&db, "DROP INDEX bills_a1"), 0);
  EXPECT_EQ(openers(), 0u);
  EXPECT_EQ(header_of(kBills)[kOldIndexCount], 0);
  ASSERT_EQ(old_statement(&db, "CREATE INDEX bills_a1 ON bills (code)"), 0);
  EXPECT_EQ(index_order(kBills, 1), by_code());
  EXPECT_EQ(verified(kBills), kStatusOk);

  const std::string ready = root.file("live"), go = root.file("live.go");
  test::Child live = test::spawn_child("table_opener", {kBills, "W", ready, go});
  test::wait_for_file(ready);
  const Bytes before = file(kBills);
  EXPECT_EQ(old_statement(&db, "DROP INDEX bills_a1"), 540);
  EXPECT_EQ(file(kBills), before);
  test::write_file(go, "1");
  EXPECT_EQ(live.wait(), 0);
  EXPECT_EQ(old_statement(&db, "DROP INDEX bills_a1"), 0);
}

// DROP INDEX on an old-format table: the descriptor emptied, the count
// lowered past the empty middle slot, the index blocks handed back as free
// blocks (fewer blocks in use), so that a new index takes them again; the
// remaining index still reads in order.
TEST_F(LongSqlDdlIndex, DropIndexOnAnOldFormatTableHandsItsBlocksBack) {
  // The old table's index name holds its table name, "02_AP_BILLS", whose
  // "_" the index-name split of DROP INDEX does not allow: the statements
  // are written with a table name of one part and bound to the table here.
  ASSERT_EQ(old_statement(&db, "CREATE INDEX bills_a1 ON bills (code)"), 0);
  ASSERT_EQ(old_statement(&db, "CREATE INDEX bills_a2 ON bills (grp, code)"), 0);
  ASSERT_EQ(old_statement(&db, "CREATE INDEX bills_a3 ON bills (info)"), 0);
  const VdbOldLayout& l = kOldLayout6;
  const Bytes full = header_of(kBills);
  const uint32_t in_use = get_be(&full[l[kOldLayBlocksInUse]], 3);
  ASSERT_EQ(old_statement(&db, "DROP INDEX bills_a2"), 0);
  Bytes h = header_of(kBills);
  EXPECT_EQ(h[kOldIndexCount], 3);
  const uint8_t* d2 = &h[kOldDescriptors + kOld6DescSize];
  EXPECT_EQ(d2[kOldDescKeyLength], 0);
  EXPECT_EQ(get_be(d2 + l[kOldLayDescRoot], 3), 0u);
  EXPECT_EQ(get_be(d2 + kOldDescKeyParts, 2), 0u);
  EXPECT_LT(get_be(&h[l[kOldLayBlocksInUse]], 3), in_use);
  const Bytes before = file(kBills);
  EXPECT_EQ(old_statement(&db, "DROP INDEX bills_a2"), 0);
  EXPECT_EQ(file(kBills), before);
  ASSERT_EQ(old_statement(&db, "DROP INDEX bills_a3"), 0);
  h = header_of(kBills);
  EXPECT_EQ(h[kOldIndexCount], 1);
  EXPECT_EQ(index_order(kBills, 1), by_code());
  ASSERT_EQ(old_statement(&db, "CREATE INDEX bills_a2 ON bills (info)"), 0);
  EXPECT_EQ(header_of(kBills)[kOldIndexCount], 2);
  EXPECT_EQ(verified(kBills), kStatusOk);
}

// ---- The header as it is under the lock ---------------------------------------------------

// Adds the row after the test rows (its code, C0000970, sorts first) through
// a handle of its own.
void add_row_elsewhere(const std::string& path) {
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'W', path.c_str(), 5, 0, 0), kStatusOk);
  const Bytes r = row_of(kRows);
  RowId id{};
  EXPECT_EQ(t->ops->vdb_op_add_record(t, ByteSpan{r.data(), static_cast<int32_t>(r.size())}, 0, &id), kStatusOk);
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

// The rows in CODE order with the row add_row_elsewhere adds.
std::vector<std::string> by_code_with_added() {
  std::vector<std::string> rows = by_code();
  const Bytes r = row_of(kRows);
  rows.insert(rows.begin(), std::string(r.begin(), r.end()));
  return rows;
}

// Another handle changes the table's header after an index statement has
// bound its table (the header read at the open) and before its check takes
// the header lock: the statement decides from, and writes back, the header
// read under the lock. A slot another CREATE took meanwhile is refused (191)
// and that index stays as it was made; rows added meanwhile stay in the
// table and come into the new index. Both formats; word indexes too.
TEST_F(LongSqlDdlIndex, AnIndexStatementDecidesFromTheHeaderReadUnderItsLock) {
  // Binds the statement's table, runs change, then the check (the prepare
  // step) and the execution. Returns the raised error.
  const auto bound_then_changed = [&](const std::string& text, const char* table, bool old_format,
                                      const std::function<void()>& change) {
    SqlConnection connection{&db};
    SqlCursor cursor{nullptr, &connection};
    EXPECT_EQ(sql_prepare(&cursor, text.data(), text.size(), nullptr, nullptr), kStatusOk);
    ParseNode* node = cursor.statement->parse.root->left;
    int error = sql_protected(cursor.statement, [&] {
      node->table = ddl_index_table_open(&db, table, 0);
      if (old_format) columns_give(node->table);
    });
    if (error == 0) {
      change();
      error = sql_protected(cursor.statement, [&] { EXPECT_EQ(sql_prepare_dispatch(&cursor), kStatusOk); });
    }
    if (error == 0) error = sql_protected(cursor.statement, [&] { EXPECT_EQ(sql_execute_ddl(&cursor), kStatusOk); });
    sql_close_statement(&cursor, 1);
    return error;
  };
  const Bytes items = file(kItems);
  const Bytes bills = file(kBills);
  struct Case {
    const char* what;
    const std::string& path;
    const char* table;
    bool old_format;
    const char* statement;
    std::function<void()> change;
    int error;
    std::function<void()> expect;
  };
  const Case cases[] = {
      {"type 7: the slot taken", kItems, "ITEMS", false, "CREATE UNIQUE INDEX items_a1 ON items (info)",
       [&] { ASSERT_EQ(run("CREATE UNIQUE INDEX items_a1 ON items (code)").error, 0); }, 191,
       [&] { EXPECT_EQ(index_order(kItems, 1), by_code()); }},
      {"type 7: a row added", kItems, "ITEMS", false, "CREATE UNIQUE INDEX items_a1 ON items (code)",
       [&] { add_row_elsewhere(kItems); }, 0, [&] { EXPECT_EQ(index_order(kItems, 1), by_code_with_added()); }},
      {"old format: the slot taken", kBills, "02_AP_BILLS", true, "CREATE INDEX bills_a1 ON bills (info)",
       [&] { ASSERT_EQ(old_statement(&db, "CREATE INDEX bills_a1 ON bills (code)"), 0); }, 191,
       [&] { EXPECT_EQ(index_order(kBills, 1), by_code()); }},
      {"old format: a row added", kBills, "02_AP_BILLS", true, "CREATE INDEX bills_a1 ON bills (code)",
       [&] { add_row_elsewhere(kBills); }, 0, [&] { EXPECT_EQ(index_order(kBills, 1), by_code_with_added()); }},
      {"word index: the entry taken", kItems, "ITEMS", false, "CREATE WORD INDEX items_w1 ON items (info)",
       [&] { ASSERT_EQ(run("CREATE WORD INDEX items_w1 ON items (code)").error, 0); }, 191,
       [&] { EXPECT_EQ(word_search(kItems, 1, "C0000985"), 1); }},
      {"word index: a row added", kItems, "ITEMS", false, "CREATE WORD INDEX items_w1 ON items (code)",
       [&] { add_row_elsewhere(kItems); }, 0, [&] { EXPECT_EQ(word_search(kItems, 1, "C0000970"), 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::put_file(root.file(kItems.substr(1)), items);
    test::put_file(root.file(kBills.substr(1)), bills);
    EXPECT_EQ(bound_then_changed(c.statement, c.table, c.old_format, c.change), c.error);
    c.expect();
    EXPECT_EQ(verified(c.path), kStatusOk);
  }
}

// ---- Failures leave the file as it was ---------------------------------------------------

// The platform call table with the nth write (pwrite or write) failing, once.
int g_write_calls = 0;
int g_fail_write = 0;
const plat::PlatCalls* g_real_calls = nullptr;
bool write_fails() { return ++g_write_calls == g_fail_write; }
ssize_t failing_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (write_fails()) {
    errno = EIO;
    return -1;
  }
  return g_real_calls->pwrite(fd, buf, n, offset);
}
ssize_t failing_write(int fd, const void* buf, size_t n) {
  if (write_fails()) {
    errno = EIO;
    return -1;
  }
  return g_real_calls->write(fd, buf, n);
}

// Runs work with write `nth` failing.
template <class Work>
void with_failing_write(int nth, Work&& work) {
  plat::PlatCalls calls = plat::plat_calls_real();
  calls.pwrite = failing_pwrite;
  calls.write = failing_write;
  g_real_calls = &plat::plat_calls_real();
  g_write_calls = 0;
  g_fail_write = nth;
  const plat::PlatCalls* before = plat::plat_calls_replace(&calls);
  work();
  plat::plat_calls_replace(before);
  g_fail_write = 0;
}

// A CREATE UNIQUE INDEX over equal keys fails with 467 and leaves the
// type-7 file byte for byte as it was (also after a first index, and with
// bytes in a page past the high-water page, as a file written elsewhere may
// hold them), and the table still takes the index on a unique key
// afterwards.
TEST_F(LongSqlDdlIndex, AUniqueIndexOverEqualKeysLeavesTheType7FileAsItWas) {
  {
    // Two pages more in the file, the second of them not all zeros.
    Bytes bytes = file(kItems);
    const uint32_t high = get_be(&bytes[kV7HighWaterPage], 4), pages = get_be(&bytes[kV7FilePages], 4);
    ASSERT_EQ(high, pages);
    const size_t page_size = size_t{bytes[kV7PageKb]} * 1024;
    ASSERT_EQ(bytes.size(), pages * page_size);
    bytes.resize((pages + 2) * page_size, 0);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((pages + 1) * page_size + 100), 16, uint8_t{0x5A});
    put_be(&bytes[kV7FilePages], pages + 2, 4);
    test::put_file(root.file(kItems.substr(1)), bytes);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Bytes before = file(kItems);
    const std::string n = std::to_string(round + 1);
    EXPECT_EQ(run("CREATE UNIQUE INDEX items_a" + n + " ON items (grp)").error, 467);
    EXPECT_EQ(file(kItems), before);
    ASSERT_EQ(run("CREATE UNIQUE INDEX items_a" + n + " ON items (code)").error, 0);
  }
  EXPECT_EQ(header_of(kItems)[kV7IndexCount], 2);
  EXPECT_EQ(index_order(kItems, 2), by_code());
}

// The same on an old-format table, checked and executed on the bound handle.
TEST_F(LongSqlDdlIndex, AUniqueIndexOverEqualKeysLeavesTheOldFormatFileAsItWas) {
  const Bytes before = file(kBills);
  SqlConnection connection{&db};
  SqlCursor cursor{nullptr, &connection};
  const std::string text = "CREATE UNIQUE INDEX \"02_AP_BILLS_A1\" ON \"02_AP_BILLS\" (grp)";
  ASSERT_EQ(sql_prepare(&cursor, text.data(), text.size(), nullptr, nullptr), kStatusOk);
  ParseNode* node = cursor.statement->parse.root->left;
  const int error = sql_protected(cursor.statement, [&] {
    node->table = ddl_index_table_open(&db, "02_AP_BILLS", 0);
    columns_give(node->table);
    ddl_check_create_index(&cursor, node, nullptr, 0);
    ddl_create_index(node, 1);
  });
  EXPECT_EQ(error, 467);
  sql_close_statement(&cursor, 1);  // closes the table the failure left bound
  EXPECT_EQ(file(kBills), before);
}

// A write that fails anywhere in a CREATE INDEX (each write in turn, until
// the statement gets through) fails the statement and leaves the file byte
// for byte as it was.
TEST_F(LongSqlDdlIndex, AFailedWriteAnywhereInCreateIndexLeavesTheFileAsItWas) {
  const Bytes before = file(kItems);
  int nth = 1;
  for (; nth < 200; ++nth) {
    SCOPED_TRACE(nth);
    Ran ran;
    with_failing_write(nth, [&] { ran = run("CREATE UNIQUE INDEX items_a1 ON items (code)"); });
    if (ran.error == 0 && ran.status == kStatusOk) break;
    EXPECT_EQ(file(kItems), before);
    test::put_file(root.file(kItems.substr(1)), before);
  }
  EXPECT_GT(nth, 1);
  EXPECT_LT(nth, 200);
  EXPECT_EQ(index_order(kItems, 1), by_code());
}

// ---- Word indexes ------------------------------------------------------------------------

const uint8_t* word_entry_of(const Bytes& h, int w) { return &h[kV7WordEntries + (w - 1) * kV7WordEntrySize]; }

// CREATE WORD INDEX on a type-7 table: the count, the header entry (number,
// ordering, word width and flags, minimum length, capacities, word columns,
// ordering key parts, both for an ORDER BY list and for an ordering index)
// and a built index whose words the storage engine's search finds. A second
// CREATE of the entry (191), a number beyond the next (189), an ORDER BY
// index that does not exist (537) and a database without update (533)
// change no byte.
TEST_F(LongSqlDdlIndex, CreateWordIndexWritesItsHeaderEntryAndBuildsASearchableIndex) {
  const Ran ran = run("CREATE WORD INDEX items_w1 ON items (code, info) ORDER BY (grp) BREAK LOGOGRAM");
  ASSERT_EQ(ran.error, 0);
  ASSERT_EQ(ran.status, kStatusOk);
  Bytes h = header_of(kItems);
  EXPECT_EQ(h[kV7WordIndexCount], 1);
  EXPECT_GE(h[kV7SubVersion], '4');
  const uint8_t* e = word_entry_of(h, 1);
  EXPECT_EQ(e[kWsEntryNumber], 0);
  EXPECT_EQ(e[kV7WordSortIndex], 255);
  EXPECT_EQ(e[kWsEntrySortLength], 2);
  EXPECT_EQ(e[kV7WordWidthFlags], (8 << 3) | 1);
  EXPECT_EQ(e[kWsEntryMinLength], 3);
  // A WS node key takes the word and a 4-byte child page.
  EXPECT_EQ(get_be(e + kWsEntryNodeCapacity, 2), (8192u - 16) / (8 + 4));
  EXPECT_EQ(get_be(e + kWsEntryLeafCapacity, 2), (8192u - 20) / (8 + 12));
  EXPECT_EQ(get_be(e + kWsEntryRunCapacity, 2), (8192u - 20) / (2 + 6));
  EXPECT_EQ(e[kV7WordColumnCount], 2);
  EXPECT_EQ(Bytes(e + kV7WordColumns, e + kV7WordColumns + 10), (Bytes{0, 2, 0, 8, 0, 0, 10, 0, 20, 0}));
  EXPECT_EQ(e[kV7WordKeyPartCount], 1);
  EXPECT_EQ(Bytes(e + kV7WordKeyParts, e + kV7WordKeyParts + 8), (Bytes{0, 30, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(get_be(e + kV7WordChainA, 4), 0u);
  EXPECT_EQ(get_be(e + kV7WordChainB, 4), 0u);
  EXPECT_NE(get_be(e + kWsEntryRoot, 4), 0u);
  EXPECT_EQ(word_search(kItems, 1, "C0000985"), 1);
  EXPECT_EQ(word_search(kItems, 1, "c0000985 name"), 1);
  EXPECT_EQ(word_search(kItems, 1, "name"), kRows);
  EXPECT_EQ(word_search(kItems, 1, "C0000985 nothing"), 0);

  // Ordered by an index: its key length and key parts copied.
  ASSERT_EQ(run("CREATE UNIQUE INDEX items_a1 ON items (code)").error, 0);
  ASSERT_EQ(run("CREATE WORD INDEX items_w2 ON items (info) ORDER BY items_a1 MIN 4, MAX 12").error, 0);
  h = header_of(kItems);
  EXPECT_EQ(h[kV7WordIndexCount], 2);
  e = word_entry_of(h, 2);
  EXPECT_EQ(e[kWsEntryNumber], 1);
  EXPECT_EQ(e[kV7WordSortIndex], 0);
  EXPECT_EQ(e[kWsEntrySortLength], 8);
  EXPECT_EQ(e[kV7WordWidthFlags], 12 << 3);
  EXPECT_EQ(e[kWsEntryMinLength], 4);
  EXPECT_EQ(e[kV7WordKeyPartCount], 1);
  EXPECT_EQ(Bytes(e + kV7WordKeyParts, e + kV7WordKeyParts + 4), (Bytes{0, 2, 8, 0}));
  EXPECT_EQ(word_search(kItems, 2, "name"), kRows);
  EXPECT_EQ(word_search(kItems, 1, "C0000971"), 1);
  EXPECT_EQ(verified(kItems), kStatusOk);

  const Bytes before = file(kItems);
  EXPECT_EQ(run("CREATE WORD INDEX items_w1 ON items (info)").error, 191);
  EXPECT_EQ(run("CREATE WORD INDEX items_w4 ON items (info)").error, 189);
  EXPECT_EQ(run("CREATE WORD INDEX items_w3 ON items (info) ORDER BY items_a2").error, 537);
  db.update_allowed = 0;
  EXPECT_EQ(run("CREATE WORD INDEX items_w3 ON items (info)").error, 533);
  EXPECT_EQ(run("DROP WORD INDEX items_w1").error, 533);
  db.update_allowed = 1;
  EXPECT_EQ(file(kItems), before);
}

// A converted table's index with duplicates becomes an index ending with a
// row-id key part; the indexes and word indexes created after it load their
// key lists with that part in them and build: the new unique index finds
// every row, the word index every word, and the file verifies.
TEST_F(LongSqlDdlIndex, IndexesAndWordIndexesFollowAnIndexWithARowIdKeyPart) {
  vdb7_set_open_parts(nullptr);  // key lists built when first wanted, as the engine's open does
  ddl_upgrade_switch = 1;
  const Ran plain = run("CREATE INDEX items_a1 ON items (grp)");
  ddl_upgrade_switch = 0;
  ASSERT_EQ(plain.error, 0);
  ASSERT_EQ(plain.status, kStatusOk);
  Bytes h = header_of(kItems);
  const uint8_t* d = &h[kV7IndexDescs];
  ASSERT_EQ(d[kV7DescKeyPartCount], 2);
  EXPECT_EQ(Bytes(d + kV7DescKeyParts, d + kV7DescKeyParts + 8), (Bytes{0, 30, 2, 0, 0, kRecord + 1, 6, 0}));

  const Ran unique = run("CREATE UNIQUE INDEX items_a2 ON items (code)");
  ASSERT_EQ(unique.error, 0);
  ASSERT_EQ(unique.status, kStatusOk);
  EXPECT_EQ(index_order(kItems, 2), by_code());
  const Ran words = run("CREATE WORD INDEX items_w1 ON items (info) ORDER BY items_a2");
  ASSERT_EQ(words.error, 0);
  ASSERT_EQ(words.status, kStatusOk);
  h = header_of(kItems);
  EXPECT_EQ(h[kV7IndexCount], 2);
  EXPECT_EQ(h[kV7WordIndexCount], 1);
  EXPECT_EQ(word_search(kItems, 1, "name"), kRows);
  EXPECT_EQ(index_order(kItems, 1).size(), static_cast<size_t>(kRows));
  EXPECT_EQ(verified(kItems), kStatusOk);
}

// DROP WORD INDEX: the word index's pages and its word-list pages go to the
// free chain; the entry is emptied but for its break flags; the count drops
// past the highest unused entries; a number beyond the count is 538 and
// writes nothing. The freed pages serve the next word index.
TEST_F(LongSqlDdlIndex, DropWordIndexFreesItsPagesAndEmptiesItsEntry) {
  noise_file("<NoiseWords><ExcludeList><Word>name</Word></ExcludeList></NoiseWords>");
  ASSERT_EQ(run("CREATE WORD INDEX items_w1 ON items (code)").error, 0);
  ASSERT_EQ(run("CREATE WORD INDEX items_w2 ON items (code, info) BREAK IDEOGRAM, NOISE '/noise.xml'").error, 0);
  const uint32_t free_before = get_be(&header_of(kItems)[kV7FreePageHead], 4);
  ASSERT_EQ(run("DROP WORD INDEX items_w1").error, 0);
  Bytes h = header_of(kItems);
  EXPECT_EQ(h[kV7WordIndexCount], 2);
  ASSERT_EQ(run("DROP WORD INDEX items_w2").error, 0);
  h = header_of(kItems);
  EXPECT_EQ(h[kV7WordIndexCount], 0);
  const uint8_t* e = word_entry_of(h, 2);
  EXPECT_EQ(e[kV7WordWidthFlags], 1);
  EXPECT_EQ(e[kWsEntryMinLength], 0);
  EXPECT_EQ(e[kV7WordColumnCount], 0);
  EXPECT_EQ(get_be(e + kV7WordColumns, 2), 0u);
  EXPECT_EQ(get_be(e + kV7WordColumns + kV7WordColumnSize, 2), 0u);
  EXPECT_EQ(get_be(e + kWsEntryRoot, 4), 0u);
  EXPECT_EQ(get_be(e + kV7WordChainB, 4), 0u);
  EXPECT_NE(get_be(&h[kV7FreePageHead], 4), free_before);
  EXPECT_EQ(verified(kItems), kStatusOk);
  const Bytes before = file(kItems);
  EXPECT_EQ(run("DROP WORD INDEX items_w3").error, 538);
  EXPECT_EQ(file(kItems), before);
  // The freed pages serve the next word index: the file does not grow.
  ASSERT_EQ(run("CREATE WORD INDEX items_w1 ON items (code, info)").error, 0);
  EXPECT_EQ(file(kItems).size(), before.size());
  EXPECT_EQ(word_search(kItems, 1, "C0000985"), 1);
}

// A NOISE file's words are left out of the index (one without a sort key,
// which verification walks too): an exclude list is kept
// in an 'E' chain (sub-version '4'), and with replace pairs the lists go
// into one combined 'M' chain (sub-version '5'). The index then holds one
// word less than without the file. A file that is not a NoiseWords
// document is refused (534) and changes no byte.
TEST_F(LongSqlDdlIndex, ANoiseFilesWordsAreLeftOutOfTheIndex) {
  const Bytes clean = file(kItems);
  ASSERT_EQ(run("CREATE WORD INDEX items_w1 ON items (code, info)").error, 0);
  const uint32_t words = get_be(word_entry_of(header_of(kItems), 1) + kWsEntryWordCount, 4);
  EXPECT_EQ(word_search(kItems, 1, "name"), kRows);
  struct Case {
    const char* document;
    uint8_t chain_a, chain_b;  // the list kinds of the two chains, 0 none
    uint8_t sub_version;
  };
  const Case cases[] = {
      {"<NoiseWords><ExcludeList><Word>name</Word></ExcludeList></NoiseWords>", 0, 'E', '4'},
      {"<NoiseWords><ExcludeList><Word>name</Word></ExcludeList><ReplaceList><Pair><in>x</in><out>y</out></Pair>"
       "</ReplaceList></NoiseWords>",
       'M', 0, '5'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    test::put_file(root.file(kItems.substr(1)), clean);
    noise_file(c.document);
    ASSERT_EQ(run("CREATE WORD INDEX items_w1 ON items (code, info) NOISE '/noise.xml'").error, 0);
    const Bytes h = header_of(kItems);
    const uint8_t* e = word_entry_of(h, 1);
    EXPECT_EQ(h[kV7SubVersion], c.sub_version);
    EXPECT_EQ(get_be(e + kWsEntryWordCount, 4), words - 1);
    EXPECT_EQ(word_search(kItems, 1, "name"), 0);
    EXPECT_EQ(word_search(kItems, 1, "C0000985"), 1);
    const Bytes all = file(kItems);
    for (const auto& [field, kind] : {std::pair{kV7WordChainA, c.chain_a}, std::pair{kV7WordChainB, c.chain_b}}) {
      const uint32_t page = get_be(e + field, 4);
      if (kind == 0) {
        EXPECT_EQ(page, 0u);
        continue;
      }
      ASSERT_NE(page, 0u);
      const uint8_t* p = &all[size_t{page} * 8192];
      EXPECT_EQ(p[kWsPageKind], kV7KindWordList);
      EXPECT_EQ(p[kWsListIndex], 0);
      EXPECT_EQ(p[kWsListKind], kind);
      EXPECT_EQ(get_be(p + kWsListNext, 4), 0u);
      if (kind == 'E') {
        EXPECT_EQ(get_be(p + kWsListTotal, 4), 16u);
        Bytes want(16, 0);
        std::memcpy(want.data(), "NAME", 4);
        EXPECT_EQ(Bytes(p + kWsListData, p + kWsListData + 16), want);
      } else {
        const Bytes want{'I', 0, 0, 'E', 0, 1, 'N', 'A', 'M', 'E', 0, 'R', 0, 1, 'X', 0, 'Y', 0};
        EXPECT_EQ(get_be(p + kWsListTotal, 4), want.size());
        EXPECT_EQ(Bytes(p + kWsListData, p + kWsListData + want.size()), want);
      }
    }
    EXPECT_EQ(verified(kItems), kStatusOk);
  }
  test::put_file(root.file(kItems.substr(1)), clean);
  noise_file("<Other/>");
  EXPECT_EQ(run("CREATE WORD INDEX items_w1 ON items (code) NOISE '/noise.xml'").error, 534);
  EXPECT_EQ(run("CREATE WORD INDEX items_w1 ON items (code) NOISE '/missing.xml'").error, 534);
  EXPECT_EQ(file(kItems), clean);
}

// A write that fails anywhere in a CREATE WORD INDEX with noise-word lists
// (each write in turn, until the statement gets through) fails the
// statement and leaves the file byte for byte as it was.
TEST_F(LongSqlDdlIndex, AFailedWriteAnywhereInCreateWordIndexLeavesTheFileAsItWas) {
  noise_file("<NoiseWords><IncludeList><Word>name</Word></IncludeList><ExcludeList><Word>grp</Word>"
             "</ExcludeList></NoiseWords>");
  const std::string statement = "CREATE WORD INDEX items_w1 ON items (code, info) ORDER BY (grp) NOISE '/noise.xml'";
  const Bytes before = file(kItems);
  int nth = 1;
  for (; nth < 200; ++nth) {
    SCOPED_TRACE(nth);
    Ran ran;
    with_failing_write(nth, [&] { ran = run(statement); });
    if (ran.error == 0 && ran.status == kStatusOk) break;
    EXPECT_NE(ran.error, 0);
    EXPECT_EQ(file(kItems), before);
    test::put_file(root.file(kItems.substr(1)), before);
  }
  EXPECT_GT(nth, 3);
  EXPECT_LT(nth, 200);
  EXPECT_EQ(word_search(kItems, 1, "C0000985"), 1);
  EXPECT_EQ(verified(kItems), kStatusOk);
}

}  // namespace
}  // namespace vorn
