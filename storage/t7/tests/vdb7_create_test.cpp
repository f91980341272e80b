// Creating type-7 files: files made with 8 KB and 64 KB pages read back by
// the generator's reader and compared byte for byte with the file the
// generator's writer makes of the same table; the header's arguments,
// index specifications and size query; and creations that fail at any step
// leaving no file under the table's name.
#include "storage/t7/vdb7_create.h"
#include "storage/schema/vdb_column.h"
#include "storage/core/vdb_open.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_notify.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_create.h"
#include "storage/schema/vdb_dict.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page.h"
#include "storage/tests/vdb_old_test_file.h"
#include "storage/tests/vdb_new_table.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;
using Parts = std::vector<std::pair<uint16_t, uint8_t>>;

// One 65-byte index specification: kind, then (position, length) parts.
Bytes spec(char kind, const Parts& parts) {
  Bytes b(kV7SpecSize, 0);
  b[kV7SpecKind] = static_cast<uint8_t>(kind);
  for (size_t j = 0; j < parts.size(); ++j) {
    put_be(&b[kV7SpecParts + 4 * j], parts[j].first, 2);
    b[kV7SpecParts + 4 * j + 2] = parts[j].second;
  }
  return b;
}
Bytes specs_of(const std::vector<Parts>& indexes) {
  Bytes out;
  for (const Parts& p : indexes) {
    const Bytes b = spec('N', p);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

using test::NewTable;

// A table as both the engine and the generator's writer make it.
struct Table {
  const char* name;
  int32_t page_kb, record_length, rows, packing, partition, header_flag;
  std::vector<Parts> indexes;
  std::string python_indexes;  // the same indexes as the generator takes them
};

// The tables of the committed 8 KB and 64 KB fixtures, as they were created.
const std::vector<Table>& tables() {
  static const std::vector<Table> all = {
      {"t8k", 8, 1800, 12, 100, 31, 0, {{{2, 8}}, {{14, 2}, {2, 8}}}, "[[(2, 8)], [(14, 2), (2, 8)]]"},
      {"t64k", 64, 49, 100, 80, 1200, 1, {}, "[]"},
  };
  return all;
}

class Vdb7Create : public ::testing::Test {
 protected:
  void TearDown() override { vdb7_set_extend_file(nullptr); }
  std::string host(const std::string& name) const { return root.file(name); }
  std::vector<std::string> files() const { return test::folder_files(root.path()); }
  static StatusCode create(VdbTable* t, const std::string& path, const Table& c, uint32_t* pages_out = nullptr,
                           int32_t scratch = 0) {
    const Bytes specs = specs_of(c.indexes);
    return table_file_create(t, path.c_str(), c.rows, c.record_length, specs.empty() ? nullptr : specs.data(),
                             static_cast<int32_t>(specs.size()), c.page_kb, c.packing, c.partition, kCreateFormat7,
                             pages_out, scratch, 0, c.header_flag);
  }
  // Runs python3 with the generator folder on its path; its exit status.
  int python(const std::string& script, const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string cmd = "python3 -B -c '" + script + "' '" + test::fixture_dir() + "/gen'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    const std::string log = root.file("python.out");
    const int rc = std::system((cmd + " > '" + log + "' 2>&1").c_str());
    if (out != nullptr) *out = test::read_file(log);
    std::filesystem::remove(log);
    return rc;
  }
  // The generator's file of the table, with the creating handle still open
  // (its partition the exclusive owner).
  std::string generated(const Table& c) {
    const std::string path = host(std::string(c.name) + ".gen");
    const std::string script =
        "import sys; sys.path.insert(0, sys.argv[1]); import t7file\n"
        "t = t7file.Table(" + std::to_string(c.page_kb) + ", " + std::to_string(c.record_length) + ", rows=" +
        std::to_string(c.rows) + ", indexes=" + c.python_indexes + ", packing=" + std::to_string(c.packing) +
        ", header_flag=" + std::to_string(c.header_flag) + ")\n"
        "t.set(\"owner\", " + std::to_string(c.partition) + "); t.write_header()\n"
        "open(sys.argv[2], \"wb\").write(t.image())\n";
    std::string out;
    EXPECT_EQ(python(script, {path}, &out), 0) << out;
    return path;
  }
  // The generator's reader: checks the file and returns its manifest.
  std::string read_back(const std::string& path) {
    std::string out;
    const int rc = python(
        "import sys; sys.path.insert(0, sys.argv[1]); import t7file\n"
        "f = t7file.decode(open(sys.argv[2], \"rb\").read()); t7file.check(f); sys.stdout.write(t7file.manifest(f))\n",
        {path}, &out);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  test::TempDir root{true};
};

// ---- Files as the generator makes them -----------------------------------------------------

TEST_F(Vdb7Create, FilesMatchTheGeneratorsAndReadBack) {
  for (const Table& c : tables()) {
    SCOPED_TRACE(c.name);
    NewTable h;
    ASSERT_EQ(create(h.t, std::string("/") + c.name, c), kStatusOk);
    EXPECT_EQ(h.t->state, kVdbStateOpen);
    EXPECT_EQ(h.t->mode, 'X');
    EXPECT_EQ(h.t->partition, c.partition);
    EXPECT_EQ(h.t->header_flags, c.header_flag);
    EXPECT_EQ(h.t->rowid_width, 6);
    EXPECT_EQ(h.t->page_size, static_cast<uint32_t>(c.page_kb) * 1024);
    EXPECT_STREQ(h.t->path, (std::string("/") + c.name).c_str());
    EXPECT_EQ(h.t->file_identity, kRowIdWholeTable);
    EXPECT_EQ(h.t->partition_registered, 0);
    const std::string made = host(c.name);
    const std::string manifest = read_back(made);
    EXPECT_NE(manifest.find("owner " + std::to_string(c.partition)), std::string::npos) << manifest;
    std::string diff;
    EXPECT_EQ(python("import sys; sys.path.insert(0, sys.argv[1]); import t7file; sys.exit(t7file.main("
                     "[\"t7file\", \"--compare\"] + sys.argv[2:]))",
                     {made, generated(c)}, &diff),
              0)
        << diff;
    // The file is in place only once complete: nothing else is left beside it.
    std::filesystem::remove(host(std::string(c.name) + ".gen"));
    EXPECT_EQ(files(), std::vector<std::string>{c.name});
    std::filesystem::remove(made);
  }
}

TEST_F(Vdb7Create, FileModeIsMaskedByTheCreationMask) {
  const uint32_t old_mask = umask_set(0222);
  NewTable h;
  const StatusCode s = create(h.t, "/t", tables()[1]);
  umask_set(old_mask);
  ASSERT_EQ(s, kStatusOk);
  EXPECT_TRUE(test::readable_not_writable(host("t")));
}

TEST_F(Vdb7Create, ScratchTableIsMadeUnderItsNameAndGoesWithItsChannel) {
  NewTable h;
  ASSERT_EQ(create(h.t, "/###scratch", tables()[1], nullptr, 1), kStatusOk);
  EXPECT_EQ(h.t->scratch, 1);
  EXPECT_EQ(files(), std::vector<std::string>{"###scratch"});
  chan_close(h.t->channel);
  h.t->channel = nullptr;
  EXPECT_TRUE(files().empty());
}

// A volume short of space gives fewer pages than asked: the header counts
// the pages the file got.
uint32_t g_pages_given;
TEST_F(Vdb7Create, ShortVolumeGivesFewerPagesAndTheHeaderSaysSo) {
  vdb7_set_extend_file([](Channel* ch, uint64_t at, uint32_t* pages, uint32_t page_size, bool sparse) -> StatusCode {
    *pages = g_pages_given;
    return vdb7_extend_file(ch, at, pages, page_size, sparse);
  });
  g_pages_given = 6;
  NewTable h;
  ASSERT_EQ(create(h.t, "/t", tables()[0]), kStatusOk);
  EXPECT_EQ(get_be(h.t->header + kV7FilePages, 4), 6u);
  EXPECT_EQ(std::filesystem::file_size(host("t")), 6u * 8192);
  EXPECT_NE(read_back(host("t")).find("file_pages 6"), std::string::npos);
}

// ---- Arguments ----------------------------------------------------------------------------------

struct ArgCase {
  const char* name;
  int32_t rows, record_length, page_kb, packing, partition;
  Bytes specs;
  StatusCode status;
  uint32_t pages;       // the size query's answer (0: not looked at)
  int indexes;          // descriptors made (-1: not looked at)
};

Bytes repeat(const Bytes& one, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

TEST_F(Vdb7Create, ArgumentsAndIndexSpecificationsAreCheckedAsDocumented) {
  const Bytes key = spec('N', {{2, 8}});
  const std::vector<ArgCase> cases = {
      // 1000 rows of 100 bytes, 8 KB pages: 81 slots, 1000 / 81 = 12, + 4.
      {"page size 0 is 8 KB", 1000, 100, 0, 50, 1, {}, kStatusOk, 16, 0},
      {"page size 7", 10, 100, 7, 50, 1, {}, kV7StatusCreateArgs, 0, -1},
      {"page size 65", 10, 100, 65, 50, 1, {}, kV7StatusCreateArgs, 0, -1},
      {"packing 101", 10, 100, 8, 101, 1, {}, kV7StatusCreateArgs, 0, -1},
      {"packing -1", 10, 100, 8, -1, 1, {}, kV7StatusCreateArgs, 0, -1},
      {"no rows", 0, 100, 8, 50, 1, {}, kV7StatusCreateArgs, 0, -1},
      {"no record", 10, 0, 8, 50, 1, {}, kV7StatusCreateArgs, 0, -1},
      {"record beyond a page", 10, 8192 - 21, 8, 50, 1, {}, kV7StatusCreateArgs, 0, -1},
      {"record filling a page", 10, 8192 - 22, 8, 50, 1, {}, kStatusOk, 14, 0},
      {"partition 32768", 10, 100, 8, 50, 0x8000, {}, kV7StatusCreatePartition, 0, -1},
      {"130 bytes: 2 indexes", 10, 100, 8, 50, 1, repeat(key, 2), kStatusOk, 0, 2},
      {"64 bytes: none", 10, 100, 8, 50, 1, Bytes(key.begin(), key.begin() + 64), kStatusOk, 0, 0},
      {"20 specifications: 18", 10, 100, 8, 50, 1, repeat(key, 20), kStatusOk, 0, 18},
      {"another kind ends the list", 10, 100, 8, 50, 1,
       [&] { Bytes b = repeat(key, 3); b[kV7SpecSize] = 'x'; return b; }(), kStatusOk, 0, 1},
      {"kind Y", 10, 100, 8, 50, 1, spec('Y', {{2, 8}}), kV7StatusDuplicatesIndex, 0, -1},
      {"first part at 0", 10, 100, 8, 50, 1, spec('N', {}), kV7StatusCreateKeyLength, 0, -1},
      {"key of 201 bytes", 10, 300, 8, 50, 1, spec('N', {{2, 200}, {202, 1}}), kV7StatusCreateKeyLength, 0, -1},
      {"95 + 10 beyond 100", 10, 100, 8, 50, 1, spec('N', {{95, 10}}), kV7StatusKeyBeyondRecord, 0, -1},
      {"91 + 10 ends at 100", 10, 100, 8, 50, 1, spec('N', {{91, 10}}), kStatusOk, 0, 1},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    NewTable h;
    uint32_t pages = 0;
    const StatusCode s =
        table_file_create(h.t, "/t", c.rows, c.record_length, c.specs.empty() ? nullptr : c.specs.data(),
                          static_cast<int32_t>(c.specs.size()), c.page_kb, c.packing, c.partition, kCreateFormat7,
                          &pages, 0, 0, 0);
    EXPECT_EQ(s, c.status);
    EXPECT_TRUE(h.fresh());
    if (c.pages != 0) {
      EXPECT_EQ(pages, c.pages);
    }
    if (c.indexes >= 0) {
      NewTable m;
      ASSERT_EQ(table_header_init_t7(m.t, c.rows, c.record_length, c.specs.data(),
                                     static_cast<int32_t>(c.specs.size()), c.page_kb, c.packing, 0),
                kStatusOk);
      EXPECT_EQ(m.t->header[kV7IndexCount], c.indexes);
    }
  }
  EXPECT_TRUE(files().empty());  // size queries and refusals create nothing
}

TEST_F(Vdb7Create, ShortRecordIsStoredAsFiveBytes) {
  NewTable h;
  ASSERT_EQ(table_header_init_t7(h.t, 10, 3, nullptr, 0, 0, 100, 0), kStatusOk);
  EXPECT_EQ(get_be(h.t->header + kV7RecordLength, 2), 5u);
  EXPECT_EQ(h.t->record_length, 5);
  EXPECT_EQ(h.t->slots_per_page, 1634);
  EXPECT_EQ(h.t->slot_offsets[1633], 22 + 1633 * 5);
  EXPECT_EQ(h.t->header[kV7PageKb], 8);
}

TEST_F(Vdb7Create, SizeQueryReportsTheSizeToTheHooks) {
  static std::vector<NotifyCall> calls;
  calls.clear();
  vdb_notify_set_observer([](const NotifyCall& c) { calls.push_back(c); });
  NewTable h;
  uint32_t pages = 0;
  const StatusCode s = create(h.t, "/t", tables()[1], &pages);
  vdb_notify_set_observer(nullptr);
  ASSERT_EQ(s, kStatusOk);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().operation, kNotifyCreate);
  EXPECT_EQ(calls.back().value1, int64_t{pages} * 65536);
  EXPECT_EQ(calls.back().value2, 100);
}

// ---- Failures ---------------------------------------------------------------------------------

TEST_F(Vdb7Create, ExistingFileIsRefusedAndUntouched) {
  ASSERT_TRUE(test::write_file(host("t"), "precious"));
  NewTable h;
  EXPECT_EQ(create(h.t, "/t", tables()[0]), kV7StatusCreateExists);
  EXPECT_TRUE(h.fresh());
  EXPECT_EQ(test::read_file(host("t")), "precious");
  EXPECT_EQ(files(), std::vector<std::string>{"t"});
}

TEST_F(Vdb7Create, MissingFolderIsReported) {
  NewTable h;
  EXPECT_EQ(create(h.t, "/no/such/t", tables()[0]), kV7StatusCreateNoFolder);
  EXPECT_TRUE(h.fresh());
}

TEST_F(Vdb7Create, HandleMustBeFresh) {
  NewTable h;
  h.t->state = kVdbStateOpen;
  EXPECT_EQ(create(h.t, "/t", tables()[0]), kVdbStatusNotFresh);
  h.t->state = kVdbStateFresh;
  EXPECT_TRUE(files().empty());
}

// Every write of a creation and its preallocation failed in turn, then the
// rename: each failure returns a status, leaves the handle fresh and no file
// of any name behind.
TEST_F(Vdb7Create, AFailureAtAnyWriteOrTheRenameLeavesNoFile) {
  for (const Table& c : tables()) {
    SCOPED_TRACE(c.name);
    size_t failed_steps = 0;
    for (test::FaultCall call : {test::FaultCall::kWrite, test::FaultCall::kPwrite, test::FaultCall::kFallocate}) {
      int n = 1;
      for (;; ++n) {
        NewTable h;
        test::FaultInjection fail(call, n, EIO);
        const StatusCode s = create(h.t, "/t", c);
        if (fail.failed() == 0) {
          ASSERT_EQ(s, kStatusOk);
          break;
        }
        SCOPED_TRACE(n);
        ++failed_steps;
        EXPECT_NE(s, kStatusOk);
        EXPECT_TRUE(h.fresh());
        EXPECT_TRUE(files().empty());
      }
      std::filesystem::remove(host("t"));
    }
    // The preallocation, the first header, each root leaf and the last
    // header were each failed.
    EXPECT_GE(failed_steps, 3 + c.indexes.size());
    NewTable h;
    test::FaultInjection fail(test::FaultCall::kRename, 1, EIO);
    EXPECT_EQ(create(h.t, "/t", c), kV7StatusCreateFailed);
    EXPECT_EQ(fail.failed(), 1);
    EXPECT_TRUE(h.fresh());
    EXPECT_TRUE(files().empty());
  }
}

// A creator killed after its file is preallocated, before it is complete:
// nothing is under the table's name; only the creator's temporary file beside
// it remains, and the name is free for the next creation.
TEST_F(Vdb7Create, CreatorKilledMidwayLeavesNothingUnderTheName) {
  test::Child child = test::fork_child([] {
    vdb7_set_extend_file([](Channel* ch, uint64_t at, uint32_t* pages, uint32_t page_size, bool sparse) -> StatusCode {
      vdb7_extend_file(ch, at, pages, page_size, sparse);
      std::raise(SIGKILL);
      return kStatusOk;
    });
    NewTable h;
    create(h.t, "/t", tables()[0]);
    return 0;
  });
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  EXPECT_TRUE(test::only_building_file(root.path(), "t"));
  NewTable h;
  EXPECT_EQ(create(h.t, "/t", tables()[0]), kStatusOk);
}

// ---- Stored schema ------------------------------------------------------------------------------

// A definition of a key column and `extra` one-byte columns Q001, Q002, ...
struct Definition {
  std::vector<DictRecord> entries;
  TableDefinition def{};
  explicit Definition(int extra) {
    entries.resize(static_cast<size_t>(extra) + 1);
    for (size_t i = 0; i < entries.size(); ++i) {
      DictRecord& d = entries[i];
      dict_record_clear(&d);
      const uint32_t position = i == 0 ? 2 : 9 + static_cast<uint32_t>(i);
      const uint32_t length = i == 0 ? 8 : 1;
      std::snprintf(d.dr_name, kDictNameWidth, i == 0 ? "CUSTNO" : "Q%03zu", i);
      d.dr_type = 'C';
      d.dr_position[2] = static_cast<uint8_t>(position);
      d.dr_position[1] = static_cast<uint8_t>(position >> 8);
      d.dr_length[2] = static_cast<uint8_t>(length);
      if (i + 1 < entries.size()) d.dr_next = &entries[i + 1];
    }
    def.td_columns = entries.data();
    def.td_schema_size = 65536;
  }
};

// The schema a creation stores: the default record in page 2 and the stream
// as the SCHEMA chain from page 1, going on in the pages behind the root
// leaves, exactly where the generator's writer puts the same stream.
TEST_F(Vdb7Create, StoredSchemaIsLaidOutAsTheGeneratorLaysItOut) {
  const Table c = {"schema", 8, 1 + 8 + 400, 20, 100, 7, 0, {{{2, 8}}, {{10, 1}, {2, 8}}},
                   "[[(2, 8)], [(10, 1), (2, 8)]]"};
  NewTable h;
  ASSERT_EQ(create(h.t, "/schema", c), kStatusOk);
  Definition d(400);
  ASSERT_EQ(vdb7_schema_store(h.t, &d.def), kStatusOk);
  EXPECT_EQ(h.t->header_locked, 0);
  // A second store finds the schema stored.
  EXPECT_EQ(vdb7_schema_store(h.t, &d.def), kSchemaStatusStored);
  EXPECT_EQ(h.t->header_locked, 0);

  const std::string made = host("schema");
  const std::string manifest = read_back(made);
  EXPECT_NE(manifest.find("Q400"), std::string::npos) << manifest;
  const std::string expected = host("schema.gen");
  std::string out;
  EXPECT_EQ(python("import sys; sys.path.insert(0, sys.argv[1]); import t7file\n"
                   "f = t7file.decode(open(sys.argv[2], \"rb\").read())\n"
                   "assert len(f[\"schema\"][\"chain\"]) == 2, f[\"schema\"][\"chain\"]\n"
                   "t = t7file.Table(8, " + std::to_string(c.record_length) + ", rows=20, indexes=" +
                       c.python_indexes + ", packing=100)\n"
                   "t.store_schema(f[\"schema\"][\"stream\"], f[\"default\"][\"record\"], 0, 0)\n"
                   "t.set(\"owner\", 7); t.write_header()\n"
                   "open(sys.argv[3], \"wb\").write(t.image())\n"
                   "sys.exit(t7file.main([\"t7file\", \"--compare\", sys.argv[2], sys.argv[3]]))\n",
                   {made, expected}, &out),
            0)
      << out;
}

TEST_F(Vdb7Create, SchemaStoreRefusesAnOldFormatHandle) {
  NewTable h;
  vdb_old_set_ops(h.t);
  Definition d(1);
  EXPECT_EQ(vdb7_schema_store(h.t, &d.def), kSchemaStatusWriteFormat);
}

// The schema write of a new table goes through the table open: the stream
// and default record stored in a closed file, which then describes its
// columns; a second write finds the schema stored; a missing file is the
// open's status.
TEST_F(Vdb7Create, SchemaWriteOfAClosedNewTableIsReadByTheNextOpen) {
  const Table c = {"plain", 8, 1 + 8 + 3, 20, 100, 7, 0, {}, "[]"};
  {
    NewTable h;
    ASSERT_EQ(create(h.t, "/plain", c), kStatusOk);
    ASSERT_EQ(h.t->ops->vdb_op_close(h.t), kStatusOk);
  }
  Definition d(3);
  char path[] = "/plain";
  d.def.td_path = path;
  ASSERT_EQ(table_schema_write(nullptr, &d.def), kStatusOk);
  EXPECT_EQ(table_schema_write(nullptr, &d.def), kSchemaStatusStored);
  char missing[] = "/missing";
  d.def.td_path = missing;
  EXPECT_NE(table_schema_write(nullptr, &d.def), kStatusOk);

  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'R', "/plain", 7, 0, 0), kStatusOk);
  ASSERT_EQ(t->column_count, 4);
  EXPECT_STREQ(column_name(&t->columns[0]), "custno");
  EXPECT_STREQ(column_name(&t->columns[3]), "q003");
  EXPECT_EQ(t->ops->vdb_op_close(t), kStatusOk);
  EXPECT_EQ(vdb_table_free(t), kStatusOk);
  EXPECT_NE(read_back(host("plain")).find("column CUSTNO C 2 8"), std::string::npos);  // the generator reads it
}

}  // namespace
}  // namespace vorn
