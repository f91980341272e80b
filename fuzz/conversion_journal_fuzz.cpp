// Fuzz target: the conversion journal that tblupgrade finds beside a
// catalogue or a table file (tools/tblupgrade/conversion_journal.h), in a
// folder other accounts may write. The input is written as the journal and
// read: a journal the reader refuses says why; one it takes holds a phase of
// 1 or 2 and names of at most 65535 bytes, and written again it reads back
// the same (a journal of the current layout, byte for byte).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/tblupgrade/conversion_journal.h"

namespace vorn {
namespace {

constexpr size_t kNameMax = 0xFFFF;

bool same(const ConversionJournal& a, const ConversionJournal& b) {
  return a.phase == b.phase && a.has_entry == b.has_entry && std::memcmp(a.entry, b.entry, sizeof a.entry) == 0 &&
         a.catalogue == b.catalogue && a.old_file == b.old_file && a.new_file == b.new_file &&
         a.table_name == b.table_name && a.old_path == b.old_path && a.new_path == b.new_path;
}

std::string file_bytes(const std::string& native) {
  std::ifstream in(native, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void read_journal_bytes(const uint8_t* data, size_t size) {
  const std::string path = fuzz::fuzz_put_file("/in.cvt", data, size);
  ConversionJournal journal;
  std::string why;
  const int found = journal_read(path, &journal, &why);
  if (found == 0 || (found < 0 && why.empty())) __builtin_trap();
  if (found < 0) return;
  if (journal.phase != kJournalRebuilding && journal.phase != kJournalRebuilt) __builtin_trap();
  for (const std::string* name : {&journal.table_name, &journal.old_path, &journal.new_path})
    if (name->size() > kNameMax) __builtin_trap();
  const std::string again = "/again.cvt";
  if (!journal_write(again, journal)) __builtin_trap();
  ConversionJournal back;
  if (journal_read(again, &back) != 1) __builtin_trap();
  // An earlier release's journal knows no identity, and so reads back with
  // unknown ones.
  back.has_identities = journal.has_identities;
  if (!same(journal, back)) __builtin_trap();
  if (journal.has_identities && file_bytes(fuzz::fuzz_root() + again) != std::string(reinterpret_cast<const char*>(data), size))
    __builtin_trap();
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::read_journal_bytes(data, size);
  return 0;
}
