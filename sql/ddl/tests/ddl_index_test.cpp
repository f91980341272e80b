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
#include <string>
#include <vector>

#include "platform/plat_calls.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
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
};

class SqlDdlIndex : public test::TableRootTest {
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
    }
    heap_free(message);
    if (out.status == 0) {
      out.error = sql_protected(cursor.statement, [&] { out.status = sql_execute_ddl(&cursor); });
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

  Bytes file(const std::string& path) { return test::file_bytes(root.file(path.substr(1))); }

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
TEST_F(SqlDdlIndex, CreateIndexOnAType7TableWritesItsDescriptorAndBuildsTheIndex) {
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
TEST_F(SqlDdlIndex, CreateIndexOnAnOldFormatTableWritesItsDescriptorAndBuildsTheIndex) {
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

}  // namespace
}  // namespace vorn
