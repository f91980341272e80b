// Short-name mode's dictionary files, written by CREATE TABLE and given
// "$KEY" records by CREATE INDEX, run through the statement runner against
// the databases the fixture generator writes (tests/fixtures/gen/): the
// records read back raw and through the dictionary readers, the dictionary
// text dictdump makes of them, the refusals and injected write failures,
// each leaving the dictionary files as they were.
#include "sql/ddl/ddl_dictionary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/config/vconf.h"
#include "sql/db/database.h"
#include "sql/ddl/ddl_table.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"
#include "sql/ddl/runner.h"
#include "sql/dict/dict.h"
#include "sql/dict/dict_layout.h"
#include "sql/dict/schema_text.h"
#include "sql/parse/definition.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_errors.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "testsupport/fault.h"
#include "sql/ddl/tests/ddl_tables_fixture.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::EnvVar;
// The files under a folder with their bytes, but a table's side file of
// undo images that holds none: the engine's scratch
// (storage/core/vdb_undo.h), whatever bytes lie behind its mark.
std::map<std::string, std::string> files_under(const std::string& dir) {
  std::map<std::string, std::string> files = test::files_under(dir);
  std::erase_if(files, [](const auto& f) { return f.first.ends_with(".undo") && f.second.compare(0, 4, "VUND") != 0; });
  return files;
}
using test::read_file;
using test::TempDir;
using test::write_file;



// The live records of an old-format table file in file order (a record
// whose first byte is 255 is on the free chain).
std::vector<std::string> raw_records(const std::string& path) {
  std::vector<std::string> records;
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return records;
  if (vdb_table_open(t, 'R', path.c_str(), 1, 0, 0) == kStatusOk && t->ops->vdb_op_need_header(t, 0, 0) == kStatusOk) {
    for (uint32_t n = 1; n < t->old_fields.next_record; ++n) {
      std::string r(kDdRecordSize, '\0');
      if (t->ops->vdb_op_read_record(t, RowId{0, n}, reinterpret_cast<uint8_t*>(r.data()),
                                     static_cast<int32_t>(kDdRecordSize), 1, 0, nullptr, 0) != kStatusOk)
        break;
      if (static_cast<uint8_t>(r[0]) != 0xFF) records.push_back(r);
    }
    t->ops->vdb_op_close(t);
  }
  vdb_table_free(t);
  return records;
}

// The record of raw whose name field (bytes 1-8) is name, blank-padded; empty
// when none.
std::string record_named(const std::vector<std::string>& raw, const std::string& name) {
  const std::string field = name + std::string(kDdNameWidth - name.size(), ' ');
  for (const std::string& r : raw)
    if (r.compare(kDdName, kDdNameWidth, field) == 0) return r;
  return {};
}

// What dictdump prints for a dictionary: its records read (dict_load), the
// "$" records applied (dict_process_indices) and the schema text written.
std::string dictdump_text(const std::string& path) {
  DictContext context;
  EXPECT_EQ(dict_init(&context, path.c_str()), 1);
  DictRecord* list = nullptr;
  std::string out;
  int r = dict_load(path.c_str(), &list, 0, nullptr);
  EXPECT_EQ(r, 1) << path;
  if (r == 1) r = dict_process_indices(&context, list);
  EXPECT_EQ(r, 1) << path;
  if (r == 1) {
    SchemaText text;
    EXPECT_EQ(schema_write_create_table(SchemaWriteRequest{path.c_str(), list, &context, &text}), 1);
    if (text.data != nullptr) out = text.data;
    schema_text_free(&text);
  }
  dict_free(list);
  dict_context_free(&context);
  return out;
}

// The columns (name, type, position, length) of a list of records, "$"
// records left out.
std::vector<std::string> columns_of(const DictRecord* list) {
  std::vector<std::string> columns;
  for (const DictRecord* d = list; d != nullptr; d = d->dr_next) {
    if (d->dr_name[0] == '$') continue;
    columns.push_back(std::string(d->dr_name) + " " + d->dr_type + " " + std::to_string(dict_position(d)) + " " +
                      std::to_string(dict_length(d)));
  }
  return columns;
}

class ShortNameDictionary : public test::DdlTablesTest {
 protected:
  void SetUp() override {
    DdlTablesTest::SetUp();
    // A dictionary is made in the current directory.
    std::filesystem::create_directories(root.file("work"));
    saved_directory = std::filesystem::current_path();
    std::filesystem::current_path(root.file("work"));
    ddl_short_names = 1;
  }
  void TearDown() override {
    ddl_short_names = 0;
    std::filesystem::current_path(saved_directory);
    DdlTablesTest::TearDown();
  }
  void open(const char* service) {
    DdlTablesTest::open(service);
    db->partition = 1;  // a writing open of a table needs one
  }
  void close() {
    db_close(db);
    db = nullptr;
  }
  std::string work(const std::string& name) { return root.file("work/" + name); }

  std::filesystem::path saved_directory;
};

const std::string kColumns =
    "(ORDERNO INTEGER(4) STARTBYTE 2, CUSTNO CHAR(8) NAME 'Customer', AMOUNT NUMERIC(9,2), "
    "FLAG CHAR(1) VALIDATE C 'YN', REGION CHAR(2))";
// A type-7 table (IPREFIX) and an old-format one, whose indexes may allow
// duplicates, in the current directory.
const std::string kOrders =
    "CREATE TABLE orders " + kColumns + " NAME 'Customer orders', NOEDIT 'NE', IPREFIX 'OR_', SERIAL A ORDERNO";
const std::string kOrdersOld =
    "CREATE TABLE orders " + kColumns + " NAME 'Customer orders', NOEDIT 'NE', SERIAL A ORDERNO, TYPE 6";

// CREATE TABLE makes ORDERS.dd beside the table: one field record per
// column, the same columns the table's stored schema gives, and the "$"
// records of the table options, byte for byte.
TEST_F(ShortNameDictionary, CreateTableWritesTheColumnsAndAttributeRecords) {
  open("t7");
  ASSERT_EQ(run(kOrders), kStatusOk) << report.message;
  EXPECT_FALSE(read_file(root.file("db7/flat/ORDERS.vdb")).empty());

  DictRecord* written = nullptr;
  ASSERT_EQ(dict_load("/work/ORDERS.dd", &written, 0, nullptr), 1);
  DictContext context;
  ASSERT_EQ(dict_init(&context, "/db7/flat/ORDERS.vdb"), 1);
  DictRecord* stored = nullptr;
  ASSERT_EQ(dict_load_from_table("/db7/flat/ORDERS.vdb", &stored, &context), 1);
  EXPECT_EQ(columns_of(written), (std::vector<std::string>{"ORDERNO B 2 4", "CUSTNO C 6 8", "AMOUNT P 14 5",
                                                           "FLAG C 19 1", "REGION C 20 2"}));
  EXPECT_EQ(columns_of(written), columns_of(stored));
  dict_free(written);
  dict_free(stored);
  dict_context_free(&context);

  const std::vector<std::string> raw = raw_records("/work/ORDERS.dd");
  ASSERT_EQ(raw.size(), 9u);  // five columns, four "$" records
  const std::string custno = record_named(raw, "CUSTNO");
  ASSERT_FALSE(custno.empty());  // the name blank-padded
  EXPECT_EQ(custno.substr(kDdDescription, kDdDescriptionWidth), "Customer" + std::string(12, '\0'));
  struct Attribute {
    const char* name;
    std::string text;  // bytes 127-158
  };
  for (const Attribute& a :
       {Attribute{"$NAME", "Customer orders"}, Attribute{"$NOEDIT", "NE"}, Attribute{"$IPREFIX", "OR_"}}) {
    SCOPED_TRACE(a.name);
    const std::string r = record_named(raw, a.name);
    ASSERT_EQ(r.size(), kDdRecordSize);
    EXPECT_EQ(r.substr(kDdAttributeText, kDdAttributeWidth),
              a.text + std::string(kDdAttributeWidth - a.text.size(), ' '));
  }
  const std::string serial = record_named(raw, "$SERIAL");
  ASSERT_EQ(serial.size(), kDdRecordSize);
  EXPECT_EQ(serial[kDdType], 'A');
  EXPECT_EQ(serial.substr(kDdAlias, kDdNameWidth), "ORDERNO ");
  // A "$" record starts blank with its numbers set: position unknown, the
  // rest 0.
  const auto* s = reinterpret_cast<const uint8_t*>(serial.data());
  EXPECT_EQ(get_be(s + kDdPosition, 3), kDictPositionUnknown);
  EXPECT_EQ(get_be(s + kDdLength, 3), 0u);
  EXPECT_EQ(get_be(s + kDdSequence, 2), 0u);
  EXPECT_EQ(std::string(serial, kDdRangeLow, 2 * kDdLimitSize), std::string(2 * kDdLimitSize, '\0'));
  EXPECT_EQ(serial.substr(kDdDescription, kDdDescriptionWidth), std::string(kDdDescriptionWidth, ' '));
  EXPECT_EQ(serial.substr(kDdSpecial, kDdSpecialWidth), std::string(kDdSpecialWidth, ' '));

  // An attribute text keeps its first 32 characters; the field after it
  // stays blank.
  const std::string long_name = "Forty characters of a table's NAME text.";
  ASSERT_EQ(long_name.size(), 40u);
  ASSERT_EQ(run("CREATE TABLE wide (A CHAR(1) STARTBYTE 2) NAME '" + long_name.substr(0, 27) + "''" +
                long_name.substr(28) + "'"),
            kStatusOk)
      << report.message;
  const std::string wide = record_named(raw_records("/work/WIDE.dd"), "$NAME");
  ASSERT_EQ(wide.size(), kDdRecordSize);
  EXPECT_EQ(wide.substr(kDdAttributeText, kDdAttributeWidth), long_name.substr(0, kDdAttributeWidth));
  EXPECT_EQ(wide.substr(kDdSpecial, kDdSpecialWidth), std::string(kDdSpecialWidth, ' '));
}

// Each CREATE INDEX adds its "$KEY<n>" record: the kind at byte 126 ('P'
// for a unique index 1, 'U' for another unique index, 'D' when duplicates
// are allowed), the first four key columns from byte 127, the next four
// from byte 218, where the readers take them; index 10 and above carries
// two digits. The dictionary text of the written dictionary gives back the
// statements.
TEST_F(ShortNameDictionary, CreateIndexAddsItsKeyRecordAndDictdumpGivesBackTheStatements) {
  open("old");
  ASSERT_EQ(run(kOrdersOld), kStatusOk) << report.message;
  EXPECT_FALSE(read_file(work("ORDERS.vdb")).empty());
  const std::string indexes[] = {
      "CREATE UNIQUE INDEX orders_A1 ON orders (ORDERNO)",
      "CREATE INDEX orders_A2 ON orders (CUSTNO, REGION)",
      "CREATE UNIQUE INDEX orders_A3 ON orders (REGION, CUSTNO, FLAG, AMOUNT, ORDERNO)",
      "CREATE INDEX orders_A4 ON orders (FLAG)",
  };
  for (const std::string& text : indexes) ASSERT_EQ(run(text), kStatusOk) << text << ": " << report.message;

  const std::vector<std::string> raw = raw_records("/work/ORDERS.dd");
  EXPECT_EQ(raw.size(), 12u);  // five columns, $NAME, $NOEDIT, $SERIAL, four keys
  struct Key {
    const char* name;
    char kind;
    std::string first;   // bytes 127-158
    std::string second;  // bytes 218-249
  };
  const std::string blank8(kDdNameWidth, ' ');
  for (const Key& k : {Key{"$KEY1", 'P', "ORDERNO " + blank8 + blank8 + blank8, blank8 + blank8 + blank8 + blank8},
                       Key{"$KEY2", 'D', "CUSTNO  REGION  " + blank8 + blank8, blank8 + blank8 + blank8 + blank8},
                       Key{"$KEY3", 'U', "REGION  CUSTNO  FLAG    AMOUNT  ", "ORDERNO " + blank8 + blank8 + blank8},
                       Key{"$KEY4", 'D', "FLAG    " + blank8 + blank8 + blank8, blank8 + blank8 + blank8 + blank8}}) {
    SCOPED_TRACE(k.name);
    const std::string r = record_named(raw, k.name);
    ASSERT_EQ(r.size(), kDdRecordSize);
    EXPECT_EQ(r[kDdKeyKind], k.kind);
    EXPECT_EQ(r.substr(kDdKeyColumns1, 4 * kDdNameWidth), k.first);
    EXPECT_EQ(r.substr(kDdKeyColumns2, 4 * kDdNameWidth), k.second);
  }
  EXPECT_EQ(record_named(raw, "$KEY1")[5], '1');

  // dictdump's text of the dictionary is the statements'; run again under
  // another name, it writes a dictionary with the same text.
  const std::string text = dictdump_text("/work/ORDERS.dd");
  EXPECT_EQ(text,
            "CREATE TABLE \"ORDERS.dd\"\n(\n"
            " ORDERNO               INTEGER(4) STARTBYTE 2 DISPLAY '##########',\n"
            " CUSTNO                CHAR(8) NAME 'Customer',\n"
            " AMOUNT                NUMERIC(9,2),\n"
            " FLAG                  CHAR(1) VALIDATE C 'YN',\n"
            " REGION                CHAR(2)\n"
            ")\n"
            "NAME 'Customer orders', NOEDIT 'NE', SERIAL A ORDERNO\n\n"
            "CREATE UNIQUE INDEX \"ORDERS.dd_A01\" ON \"ORDERS.dd\" (ORDERNO)\n\n"
            "CREATE INDEX \"ORDERS.dd_A02\" ON \"ORDERS.dd\" (CUSTNO,REGION)\n\n"
            "CREATE UNIQUE INDEX \"ORDERS.dd_A03\" ON \"ORDERS.dd\" (REGION,CUSTNO,FLAG,AMOUNT,ORDERNO)\n\n"
            "CREATE INDEX \"ORDERS.dd_A04\" ON \"ORDERS.dd\" (FLAG)\n\n");
  auto renamed = [&text](const std::string& name) {
    std::string t = text;
    for (size_t at = t.find("ORDERS.dd"); at != std::string::npos; at = t.find("ORDERS.dd", at + name.size()))
      t.replace(at, 9, name);
    return t;
  };
  std::string again = renamed("ORDERS2");
  again.insert(again.find("\n\nCREATE UNIQUE INDEX"), ", TYPE 6");
  ASSERT_EQ(run(again), kStatusOk) << again << report.message;
  EXPECT_EQ(dictdump_text("/work/ORDERS2.dd"), renamed("ORDERS2.dd"));
}

// Index numbers 10 to 18 name their key records with two digits, which the
// readers take; a record its statement did not keep is taken back when the
// statement's context is released.
TEST_F(ShortNameDictionary, KeyRecordsOfIndexesTenAndAboveCarryTwoDigits) {
  open("old");
  ASSERT_EQ(run(kOrdersOld), kStatusOk) << report.message;
  auto key_record = [](int32_t number) {
    DefinitionContext* c = ddl_keys_open(nullptr);
    EXPECT_EQ(ddl_key_add("FLAG", 0, 0), 0);
    c->count = number;
    c->duplicates = 1;
    c->dictionary_path = xstrdup("ORDERS");
    ddl_dictionary_key();
    return c;
  };
  DefinitionContext* kept = key_record(12);
  ddl_dictionary_keep(kept);
  sql_release_definition_context(kept);
  DefinitionContext* dropped = key_record(11);
  EXPECT_FALSE(record_named(raw_records("/work/ORDERS.dd"), "$KEY11").empty());
  sql_release_definition_context(dropped);

  const std::vector<std::string> raw = raw_records("/work/ORDERS.dd");
  EXPECT_TRUE(record_named(raw, "$KEY11").empty());
  const std::string r = record_named(raw, "$KEY12");
  ASSERT_EQ(r.size(), kDdRecordSize);
  EXPECT_EQ(r.substr(kDdName, kDdNameWidth), "$KEY12  ");
  DictContext context;
  ASSERT_EQ(dict_init(&context, "/work/ORDERS.dd"), 1);
  DictRecord* list = nullptr;
  ASSERT_EQ(dict_load("/work/ORDERS.dd", &list, 0, nullptr), 1);
  EXPECT_EQ(dict_process_indices(&context, list), 1);
  ASSERT_NE(context.indexes[11], nullptr);
  EXPECT_EQ(context.indexes[11][kDictIndexKind], 'D');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(context.indexes[11]) + kDictIndexColumns, 4), "FLAG");
  EXPECT_EQ(context.indexes[10], nullptr);
  dict_free(list);
  dict_context_free(&context);
}

// Each refused statement raises its number and leaves every file as it was:
// an existing dictionary is not replaced (408); a dictionary the statement
// wrote goes again when the statement fails later, in its parse (462), its
// preparation (470) or its execution (471); a CREATE INDEX that fails takes
// its key record back.
TEST_F(ShortNameDictionary, RefusedStatementsLeaveTheDictionaryFilesAsTheyWere) {
  open("old");
  ASSERT_EQ(run(kOrdersOld), kStatusOk) << report.message;
  close();
  ASSERT_TRUE(write_file(work("KEEP.dd"), "not a dictionary"));
  ASSERT_TRUE(write_file(root.file("db7/flat/STRAY.vdb"), "not a table"));
  struct Case {
    const char* service;
    std::string text;
    int error;
  };
  const std::vector<Case> cases = {
      {"old", "CREATE TABLE keep (X CHAR(2)) TYPE 6", 408},
      {"old", "CREATE TABLE \"a/b\" (X CHAR(2)) TYPE 6", 529},
      {"old", "CREATE TABLE \"..\" (X CHAR(2)) TYPE 6", 529},
      {"old", "CREATE TABLE dup (X CHAR(2), X CHAR(3)) TYPE 6", 447},
      {"t7", "CREATE TABLE al (X CHAR(2) STARTBYTE 2 ALIAS XA) TYPE 7", 462},
      {"t7", "CREATE TABLE items (X CHAR(2) STARTBYTE 2)", kDdlErrInCatalogue},
      {"t7", "CREATE TABLE stray (X CHAR(2) STARTBYTE 2)", kDdlErrFileExists},
      {"old", "CREATE INDEX orders_A9 ON orders (FLAG)", 189},    // beyond the next index number
      {"t7", "CREATE UNIQUE INDEX items_A3 ON items (ID)", 410},  // no ITEMS.dd
  };
  const std::map<std::string, std::string> before = files_under(root.path());
  const std::vector<std::string> records = raw_records("/work/ORDERS.dd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    open(c.service);
    EXPECT_NE(run(c.text), kStatusOk);
    EXPECT_EQ(report.error_number, c.error) << report.message;
    close();
    EXPECT_EQ(raw_records("/work/ORDERS.dd"), records);
    const std::map<std::string, std::string> after = files_under(root.path());
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, bytes] : before) {
      if (name == "/work/ORDERS.dd" || name == "/work/ORDERS.vdb" || name.find("catalog") != std::string::npos) {
        EXPECT_TRUE(after.count(name)) << name;  // changed only by the index statement's own steps
        continue;
      }
      EXPECT_EQ(after.count(name) ? after.at(name) : "(none)", bytes) << name;
    }
  }
}

// A write that fails anywhere in CREATE TABLE (the dictionary, the table,
// the catalogue row) or CREATE INDEX fails the statement and leaves no
// dictionary behind, or the dictionary's records as they were; a statement
// whose failing write the engine does not look at ends whole.
TEST_F(ShortNameDictionary, AFailedWriteAnywhereLeavesTheDictionaryAsItWas) {
  struct Case {
    const char* what;
    std::string setup;  // run first, without failures
    std::string text;
  };
  const Case cases[] = {
      {"create table", "", kOrdersOld},
      {"create index", kOrdersOld, "CREATE INDEX orders_A1 ON orders (CUSTNO, REGION)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = [&] {
      close();
      for (const char* name : {"ORDERS.dd", "ORDERS.vdb"}) std::filesystem::remove(work(name));
      catalogue_restore("vorn/catalog.vdb");
      open("old");
      if (!c.setup.empty()) {
        ASSERT_EQ(run(c.setup), kStatusOk) << report.message;
      }
    };
    fresh();
    const std::vector<std::string> records = raw_records("/work/ORDERS.dd");
    int writes = 0;
    {
      test::FaultInjection counting(test::FaultCall::kPwrite, 1 << 30, 5);
      ASSERT_EQ(run(c.text), kStatusOk) << report.message;
      writes = counting.calls();
    }
    ASSERT_GT(writes, 2);
    int failed = 0;
    for (int n = 1; n <= writes; ++n) {
      SCOPED_TRACE("failing write " + std::to_string(n) + " of " + std::to_string(writes));
      fresh();
      StatusCode s;
      {
        test::FaultInjection failing(test::FaultCall::kPwrite, n, 5);
        s = run(c.text);
      }
      if (s == kStatusOk) {
        EXPECT_EQ(dictdump_text("/work/ORDERS.dd").find("CREATE TABLE \"ORDERS.dd\""), 0u);
        continue;
      }
      ++failed;
      EXPECT_EQ(raw_records("/work/ORDERS.dd"), records);
      if (c.setup.empty()) {
        EXPECT_FALSE(std::filesystem::exists(work("ORDERS.dd")));
      }
    }
    EXPECT_GT(failed, writes / 2);
  }
}

// With the switch off (the default) no statement writes a dictionary.
TEST_F(ShortNameDictionary, WithTheSwitchOffNoDictionaryIsWritten) {
  ddl_short_names = 0;
  open("old");
  ASSERT_EQ(run(kOrdersOld), kStatusOk) << report.message;
  ASSERT_EQ(run("CREATE INDEX orders_A1 ON orders (CUSTNO)"), kStatusOk) << report.message;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root.file("work")))
    if (e.path().extension() != ".undo") names.push_back(e.path().filename());  // the table's side file
  EXPECT_EQ(names, std::vector<std::string>{"ORDERS.vdb"});
}

}  // namespace
}  // namespace vorn
