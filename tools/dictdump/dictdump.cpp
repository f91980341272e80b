// dictdump's logic: options, one dump per operand, exit codes.
#include "tools/dictdump/dictdump.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fs/plat_fileinfo.h"
#include "runtime/base/decimal.h"
#include "runtime/base/heap.h"
#include "runtime/base/release.h"
#include "runtime/base/session.h"
#include "runtime/files/options.h"
#include "runtime/pstat/pstat.h"
#include "sql/dict/dict.h"
#include "sql/dict/schema_text.h"
#include "storage/core/vdb_errors.h"

namespace vorn {

int dictdump_test_level = 0;

namespace {

constexpr int kExitUsage = 99;
constexpr int kOk = 1;
// What the engine adds to a table name it does not find, for a second try.
constexpr char kTableSuffix[] = ".vdb";

// The sum of the lengths of every NAME text of the records and the context.
size_t name_text_total(const DictRecord* list, const DictContext& c) {
  size_t total = 0;
  for (const DictRecord* d = list; d != nullptr; d = d->dr_next) {
    total += strnlen(d->dr_title, kDictTitleWidth);
    for (int i = 0; d->dr_titles != nullptr && i < d->dr_title_count; ++i)
      if (d->dr_titles[i] != nullptr) total += std::strlen(d->dr_titles[i]);
  }
  if (c.name_text != nullptr) total += std::strlen(c.name_text);
  for (int i = 0; i < c.name_count && i < kDictNameListMax; ++i)
    if (c.name_list[i] != nullptr) total += std::strlen(c.name_list[i]);
  return total;
}

size_t record_count(const DictRecord* list) {
  size_t n = 0;
  for (; list != nullptr; list = list->dr_next) ++n;
  return n;
}

// When the operand names no regular file, says on the standard error what
// it names: the engine opens a table file without following a link at its
// name and without waiting on a FIFO, and reads nothing but a regular file,
// so the dictionary message that follows ("could not open dictionary") has
// its reason. A missing operand is looked for with ".vdb" as the engine
// does. Nothing is said for a regular file or a missing one.
void say_not_regular(const char* path) {
  std::string name = path;
  plat::PlatFileInfo info;
  if (!plat::plat_file_info_entry(name, info) && !plat::plat_file_info_entry(name += kTableSuffix, info)) return;
  if (plat::plat_file_info_is_file(info)) return;
  const char* what = (info.attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT) != 0
                         ? "a symbolic link, which is not followed"
                     : (info.attributes & plat::FILE_ATTRIBUTE_DIRECTORY) != 0
                         ? "a folder, not a file"
                         : "not a regular file (a FIFO, a socket or a device), which is not read";
  std::fprintf(stderr, "dictdump: %s is %s\n", name.c_str(), what);
}

// Prints the message of a dictionary failure of the operand path: the
// message that a file could not be opened names it, as the other
// dictionary messages name theirs ("... dictionary <path>").
int operand_message(int number, const char* path) {
  if (number == kDictErrOpen) return dict_message_text("%s <%s>", error_message(number), path);
  return dict_message(number);
}

}  // namespace

void dictdump_usage(const char* program) {
  std::printf("usage: dictdump [-bstw] [data dictionary | table ]\n");
  std::printf("-b print byte offsets\n");
  std::printf("-l print column length\n");
  std::printf("-f force output\n");
  std::printf("-s print schema\n");
  std::printf("-t test_level\n");
  std::printf("%s release version %s (protocol %d.%d). Windows x86\n", program, kReleaseVersion, 2, 4);
  std::fflush(stdout);
}

int dump_dictionary(const char* path, int force, int stored_schema) {
  DictContext context;
  int r = dict_init(&context, path);
  if (r != kOk) return operand_message(r, path);
  DictRecord* list = nullptr;
  r = stored_schema ? dict_load_from_table(path, &list, &context) : dict_load(path, &list, force, nullptr);
  if (r == kDictErrOpen) say_not_regular(path);
  if (r != kOk)
    r = operand_message(r, path);
  else if (!stored_schema)
    r = dict_process_indices(&context, list);
  if (r == kOk) {
    // The text starts at the size the dictionary suggests and grows when it
    // needs more.
    SchemaText text;
    const size_t guess =
        2 * (name_text_total(list, context) +
             128 * (record_count(list) + static_cast<size_t>(context.word_index_count) +
                    static_cast<size_t>(context.index_count) + 10));
    text.data = static_cast<char*>(heap_alloc(guess));
    if (text.data == nullptr) {
      r = kSchemaTextNoRoom;
    } else {
      std::memset(text.data, 0, guess);
      text.capacity = guess;
      r = schema_write_create_table(SchemaWriteRequest{path, list, &context, &text});
      if (r == kOk) {
        std::fputs(text.data, stdout);
        std::fflush(stdout);
      }
    }
    schema_text_free(&text);
  }
  dict_context_free(&context);
  dict_free(list);
  return r;
}

int dictdump_main(int argc, char** argv) {
  session_uuid_init();
  dictdump_test_level = 0;
  vdb_errors_register();
  int force = 0;
  int stored_schema = 0;
  bool bad_option = false;
  static const LongOption kNoLongOptions[] = {{nullptr, 0, nullptr, 0}};
  optind = 1;
  for (int opt; (opt = getopt_long(argc, argv, "?blfst:", kNoLongOptions, nullptr)) != -1;) {
    switch (opt) {
      case 'b': schema_show_offsets = 1; break;
      case 'l': schema_show_lengths = 1; break;
      case 'f': force = 1; break;
      case 's':
        stored_schema = 1;
        schema_full = 1;
        break;
      case 't': {
        // Read as atoi reads it, except that a number beyond the int range
        // is a bad option rather than an undefined or wrapped level.
        int64_t level = 0;
        if (optarg != nullptr && text_decimal_number(optarg, optarg + std::strlen(optarg), INT_MIN, INT_MAX, &level,
                                                     nullptr) != DecimalRange::kInside)
          bad_option = true;
        dictdump_test_level = static_cast<int>(level);
        break;
      }
      default: bad_option = true; break;
    }
  }
  if (bad_option || optind >= argc) {
    dictdump_usage(argv[0]);
    return kExitUsage;
  }
  if (pstat_claim_partition() < 1) return kExitUsage;
  int r = kOk;
  for (int i = optind; i < argc && r == kOk; ++i) r = dump_dictionary(argv[i], force, stored_schema);
  pstat_release_partition();
  return r == kOk ? 0 : r;
}

}  // namespace vorn
