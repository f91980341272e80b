/*
 * Checks the resource reader against a small ELF fixture, a sample program and a shared object.
 * The fixture's bytes are first compared with the layout directly, then read through the library;
 * after that, copies of them are damaged, cut short or rearranged, written to a private root and
 * opened again. Damage to the file's structure must make the open fail, while damage inside one
 * resource must leave the open working and fail only that resource's lookup. The byte helpers find
 * their places through the fixture's own headers, so the tests take addresses from the bytes
 * before they damage them. The last tests read resources from running images and compare them with
 * known texts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/res/plat_dll.h"
#include "platform/res/plat_resource.h"
#include "platform/res/plat_verinfo.h"
#include "platform/res/tests/res_modules.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// res_small.elf (made by tests/fixtures/gen/res_fixtures.py): the ELF header,
// the resource note at offset 64, the section-name table, the section
// headers null, .shstrtab and .note.vorn.res.
constexpr size_t kFixtureNote = 64;
// The directory is the note's descriptor, so it starts right after the note's header and padded
// owner name.
constexpr size_t kFixtureDir = kFixtureNote + kResNoteDesc;
constexpr size_t kNoteSection = 2;
constexpr size_t kNameSection = 1;

// Gives a fresh copy of the file at each call, so a test may change its bytes without touching
// another's.
std::string fixture() { return test::read_file(VORN_RES_FIXTURES "/res_small.elf"); }

// Reads n bytes, at most 8, as a little-endian number, from the highest byte down: bytes 34 12
// give 0x12, then 0x12 << 8 | 0x34 = 0x1234. The cast to uint8_t stops a char of 0x80 or more from
// being sign-extended over the higher bits. at() throws on an offset past the end instead of
// reading outside the string.
uint64_t get(const std::string& b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b.at(off + static_cast<size_t>(i)));
  return v;
}
// Writes the low n bytes of v in little-endian order and drops the rest, so n must match the
// field's width: 0x10000 put in 2 bytes would store 0. The string never grows; at() throws past
// its end.
void put(std::string& b, size_t off, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) {
    b.at(off + static_cast<size_t>(i)) = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

// Where the fixture's section header i begins.
size_t section_header(const std::string& b, size_t i) {
  // Takes the table's place from the ELF header on each call, so it gives a wrong address once a
  // test has overwritten kElfShOff.
  return static_cast<size_t>(get(b, kElfShOff, 8)) + i * kShBytes;
}
// Where the fixture's directory entry i begins, and the data it names.
size_t entry(size_t i) { return kFixtureDir + kResDirHeaderBytes + i * kResEntryBytes; }
// The stored data offset counts from the directory's start, not from the file's, hence the added
// kFixtureDir.
size_t entry_data(const std::string& b, size_t i) { return kFixtureDir + get(b, entry(i) + kResEntDataOffset, 4); }
// The index of the fixture's entry of a type (the first one).
size_t entry_of_type(const std::string& b, uint16_t type) {
  for (size_t i = 0; i < get(b, kFixtureDir + kResDirEntryCount, 4); ++i)
    if (get(b, entry(i) + kResEntType, 2) == type) return i;
  // An ASSERT cannot be used in a function that returns a value; this marks the test failed and
  // lets it go on with entry 0.
  ADD_FAILURE() << "no entry of type " << type;
  return 0;
}

// A private root holding one file, /in.elf, and the module read from it.
class FileUnderTest {
 public:
  // The path "/in.elf" is resolved inside root_, so the file must be written there before the
  // open.
  explicit FileUnderTest(const std::string& bytes) : root_(true) {
    EXPECT_TRUE(test::write_file(root_.file("in.elf"), bytes));
    module_ = plat_res_open_file("/in.elf");
    // Taken straight after the open, before another platform call can replace it. It tells
    // something only when module() is null.
    error_ = plat_last_error();
  }
  // The body runs before the members are destroyed, so the module is closed while its root still
  // exists. After a refused open, module_ is null here.
  ~FileUnderTest() { plat_res_close(module_); }
  ResModule* module() const { return module_; }
  uint32_t error() const { return error_; }

 private:
  test::TempDir root_;
  ResModule* module_ = nullptr;
  uint32_t error_ = 0;
};

// Compares raw bytes with the layout constants and does not open the file, so a mistake shared by
// the fixture and the reader cannot pass unseen here.
TEST(ResourceFile, FixtureBytesFollowTheLayout) {
  const std::string b = fixture();
  // Stops the test when the fixture is missing or too short for the reads of the note and the
  // directory header.
  ASSERT_GT(b.size(), kFixtureDir + kResDirHeaderBytes);
  // The note: owner "Vorn", our type, the directory as its descriptor.
  EXPECT_EQ(get(b, kFixtureNote + kNoteNameSize, 4), 5u);
  EXPECT_EQ(get(b, kFixtureNote + kNoteType, 4), kResNoteType);
  // The owner size is 5, "Vorn" with its terminator, and the name is padded to 8 because note
  // fields are aligned to 4. The explicit length keeps the zero bytes of the literal, at which the
  // string would otherwise end.
  EXPECT_EQ(b.substr(kFixtureNote + kNoteName, 8), std::string("Vorn\0\0\0\0", 8));
  // The size is stored twice, in the note and in the directory, and the two must agree;
  // DamagedFilesAreRefused breaks that rule on purpose.
  EXPECT_EQ(get(b, kFixtureNote + kNoteDescSize, 4), get(b, kFixtureDir + kResDirTotalSize, 4));
  // The directory header and its first entry (the cursor, the lowest type).
  EXPECT_EQ(b.substr(kFixtureDir + kResDirMagic, 4), "VRSC");
  EXPECT_EQ(get(b, kFixtureDir + kResDirVersion, 2), kResFormatVersion);
  EXPECT_EQ(get(b, kFixtureDir + kResDirEntrySize, 2), kResEntryBytes);
  EXPECT_EQ(get(b, kFixtureDir + kResDirEntryCount, 4), 11u);
  EXPECT_EQ(get(b, entry(0) + kResEntType, 2), kResCursor);
  EXPECT_EQ(get(b, entry(0) + kResEntLanguage, 2), 1033u);
  EXPECT_EQ(get(b, entry(0) + kResEntId, 4), 9u);
  // Data offsets start where the table of 11 entries ends, with no gap between them.
  EXPECT_EQ(get(b, entry(0) + kResEntDataOffset, 4), kResDirHeaderBytes + 11 * kResEntryBytes);
  // 71 bytes of PNG follow the hot spot; kCursorPicture is the size of the part before them.
  EXPECT_EQ(get(b, entry(0) + kResEntDataSize, 4), kCursorPicture + 71);
  // The cursor's hot spot, then its PNG.
  const size_t cursor = entry_data(b, 0);
  EXPECT_EQ(get(b, cursor + kCursorHotX, 2), 1u);
  EXPECT_EQ(get(b, cursor + kCursorHotY, 2), 0u);
  // Skips the first byte of the PNG signature, which is 0x89 and not a letter.
  EXPECT_EQ(b.substr(cursor + kCursorPicture + 1, 3), "PNG");
  // The message table: count, then records by id, then the texts.
  const size_t table = entry_data(b, entry_of_type(b, kResMessageTable));
  EXPECT_EQ(get(b, table + kMsgTabCount, 4), 3u);
  // Records have a fixed size, so the second one, with id 0x40000002, lies one record past the
  // first.
  const size_t second = table + kMsgTabRecords + kMsgRecordBytes;
  EXPECT_EQ(get(b, second + kMsgRecId, 4), 0x40000002u);
  // The text offset counts from the table's start. The stored length, 10 for "Hello %1%n", leaves
  // out the terminator, so one more byte is read to check that it is there.
  EXPECT_EQ(b.substr(table + get(b, second + kMsgRecTextOffset, 4), get(b, second + kMsgRecTextLength, 4) + 1),
            std::string("Hello %1%n\0", 11));
  // RCDATA: the items one after the other.
  const size_t rcdata = entry_data(b, entry_of_type(b, kResRcdata));
  // The literal is split after \xFF because "ab" are hexadecimal digits too and would be read as
  // part of the escape. The 7 keeps the zero byte inside the string.
  EXPECT_EQ(b.substr(rcdata, 7), std::string("\x01\x00\x02\x80\xFF"
                                             "ab",
                                             7));
}

// Reads every kind of resource the fixture is asked for through the public calls, the failures
// included, so it also fixes which error each kind of miss gives.
TEST(ResourceFile, FixtureReadsBack) {
  FileUnderTest f(fixture());
  ASSERT_NE(f.module(), nullptr) << f.error();
  ResModule* m = f.module();

  const std::vector<ResEntryInfo> list = plat_res_list(m);
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list[0].type, kResCursor);
  // Entries are kept in ascending order of type, so the cursor comes first and the version block
  // last.
  EXPECT_EQ(list.back().type, kResVersion);

  // Strings: any language takes the neutral one, else US English, else the
  // lowest; a given language must match.
  const struct {
    uint32_t id;
    uint16_t language;
    const char* want;  // null: not found
    uint32_t error;
  } strings[] = {
      {1, kResLangAny, "neutral", 0},
      {2, kResLangAny, "two", 0},
      {3, kResLangAny, "trois", 0},
      {1, 1031, "eins", 0},
      {2, 1033, "two", 0},
      {3, 1033, nullptr, ERROR_RESOURCE_LANG_NOT_FOUND},
      {4, kResLangAny, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
  };
  // The two misses differ: string 3 exists but not in 1033, which gives the language error, while
  // string 4 exists in no language and gives the name error.
  for (const auto& c : strings) {
    SCOPED_TRACE(c.id);
    std::string_view text;
    if (c.want != nullptr) {
      // Fatal on failure, since text is compared next and would hold nothing of use.
      ASSERT_TRUE(plat_res_string(m, c.id, c.language, text)) << plat_last_error();
      EXPECT_EQ(text, c.want);
    } else {
      EXPECT_FALSE(plat_res_string(m, c.id, c.language, text));
      EXPECT_EQ(plat_last_error(), c.error);
    }
  }
  std::span<const uint8_t> bytes;
  // The third kind of miss: the module has resources, but none of this type, so the error names
  // the type and not the id.
  EXPECT_FALSE(plat_res_find(m, kResBitmap, 1, kResLangAny, bytes));
  EXPECT_EQ(plat_last_error(), ERROR_RESOURCE_TYPE_NOT_FOUND);

  // Messages, found by their whole id and formatted.
  std::vector<uint32_t> ids;
  ASSERT_TRUE(plat_res_message_ids(m, kResLangAny, ids));
  // Ids sort as unsigned numbers, so 0xC0000003 comes last although its top bit is set.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 0x40000002, 0xC0000003}));
  std::string text;
  // The first argument is inserted as a signed 32-bit number, so 0xFFFFFFFF shows as -1 in the
  // text expected below.
  const MsgArg args[] = {MsgArg::of_number(0xFFFFFFFF), MsgArg::of_text("row")};
  ASSERT_TRUE(plat_res_format_message(m, 0xC0000003, kResLangAny, args, 0, text));
  EXPECT_EQ(text, "Bad -1 in row");
  // The severity is the top two bits of the id; both are set in 0xC0000003.
  EXPECT_EQ(plat_msg_severity(0xC0000003), kMsgSeverityError);
  std::string_view raw;
  // 3 is the low part of 0xC0000003. It must not match, because a message is found by all 32 bits
  // of its id.
  EXPECT_FALSE(plat_res_message(m, 0x00000003, kResLangAny, raw));
  EXPECT_EQ(plat_last_error(), ERROR_MR_MID_NOT_FOUND);
  // The text "Hello %1%n" needs one insertion and gets none, which is an error and not an empty
  // place in the result.
  EXPECT_FALSE(plat_res_format_message(m, 0x40000002, kResLangAny, {}, 0, text));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);

  ASSERT_TRUE(plat_res_find(m, kResRcdata, 7, kResLangAny, bytes));
  EXPECT_EQ(text_of(bytes), std::string("\x01\x00\x02\x80\xFF"
                                        "ab",
                                        7));
  ASSERT_TRUE(plat_res_find(m, kResDialog, 5, kResLangAny, bytes));
  EXPECT_EQ(text_of(bytes), "DLGTEMPLATE");

  ResPicture cursor;
  ASSERT_TRUE(plat_res_picture(m, kResCursor, 9, kResLangAny, cursor));
  EXPECT_EQ(cursor.width, 2u);
  EXPECT_EQ(cursor.height, 1u);
  EXPECT_EQ(cursor.hot_x, 1u);
  // The picture's bytes leave out the hot spot, so this is kCursorPicture less than the entry's
  // size.
  EXPECT_EQ(cursor.png.size(), 71u);

  // Version information: the fixed part, the translations, the texts.
  std::span<const uint8_t> block;
  ASSERT_TRUE(plat_res_version(m, kResLangAny, block));
  VerFixedInfo fixed;
  ASSERT_TRUE(plat_ver_fixed(block, fixed));
  EXPECT_EQ(fixed.file_ms, 0x00010002u);
  EXPECT_EQ(fixed.file_ls, 0x00030004u);
  EXPECT_EQ(fixed.product_ms, 0x00050006u);
  EXPECT_EQ(fixed.product_ls, 0x00070008u);
  EXPECT_EQ(fixed.type, 2u);
  std::vector<uint32_t> translations;
  ASSERT_TRUE(plat_ver_translations(block, translations));
  // The shift binds tighter than |, so the first item is 1252 << 16 | 1033 = 0x04E40409: code page
  // high, language low.
  EXPECT_EQ(translations, (std::vector<uint32_t>{1033 | 1252u << 16, 1031 | 1200u << 16}));
  ASSERT_TRUE(plat_ver_string(block, "CompanyName", text));
  EXPECT_EQ(text, "Thinco");
  // The table's key is language 0x0409 (1033), then code page 0x04E4 (1252). The lower-case first
  // key and upper-case digits also try the case-blind comparison.
  ASSERT_TRUE(plat_ver_text(block, "\\stringfileinfo\\040904E4\\FileDescription", text));
  EXPECT_EQ(text, "Small \xc3\xa9");
  EXPECT_FALSE(plat_ver_string(block, "LegalCopyright", text));
}

TEST(ResourceFile, VersionBlockKeepsTheWindowsPlacesOfItsTexts) {
  // A scan of the block as UTF-16 units finds the company's name 13 units
  // after the start of its key, as in a Windows version resource.
  FileUnderTest f(fixture());
  ASSERT_NE(f.module(), nullptr);
  std::span<const uint8_t> block;
  ASSERT_TRUE(plat_res_version(f.module(), kResLangAny, block));
  // An odd last byte would be left out by the halving, so the loop below stays inside the block.
  std::u16string units(block.size() / 2, u'\0');
  // Each unit is put together from its low and high byte, so neither the block's alignment nor the
  // machine's byte order matters.
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(block[2 * i] | block[2 * i + 1] << 8);
  const size_t key = units.find(u"CompanyName");
  // Must be fatal: npos + 13 would wrap round to 12 and compare an unrelated place.
  ASSERT_NE(key, std::u16string::npos);
  // Where 13 comes from: the node starts at a multiple of 4 and its key at byte 6. "CompanyName"
  // with its terminator takes 12 units, 24 bytes, and ends at byte 30; padding brings the value to
  // byte 32. From 6 to 32 are 26 bytes, or 13 units.
  EXPECT_EQ(units.substr(key + 13, 6), u"Thinco");
}

TEST(ResourceFile, DamagedFilesAreRefused) {
  const std::string good = fixture();
  // These addresses come from the undamaged bytes and are captured by reference, so they stay
  // right whatever a case overwrites.
  const size_t note_sh = section_header(good, kNoteSection);
  const size_t name_sh = section_header(good, kNameSection);
  const size_t first = entry(0);
  const size_t second = entry(1);
  // Several cases aim at sums that wrap. A data size of 0xFFFFFFF0 added to the first entry's
  // offset in 32 bits gives that offset minus 16, a small number that a plain check of the end
  // would let through. The section offsets just below 2^64 do the same in 64 bits. A bounds check
  // must therefore compare without letting the sum overflow.
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"not an ELF file", [](std::string& b) { b = "#!/bin/sh\necho hello\n"; }},
      {"zero-length file", [](std::string& b) { b.clear(); }},
      {"32-bit ELF", [](std::string& b) { b[kElfClass] = 1; }},
      {"big-endian ELF", [](std::string& b) { b[kElfData] = 2; }},
      {"section headers past the end", [&](std::string& b) { put(b, kElfShOff, b.size(), 8); }},
      {"section header offset wraps", [&](std::string& b) { put(b, kElfShOff, ~uint64_t{0} - 8, 8); }},
      {"section count past the end", [&](std::string& b) { put(b, kElfShNum, 0xFFFE, 2); }},
      {"section header size not 64", [&](std::string& b) { put(b, kElfShEntSize, 40, 2); }},
      {"name table index past the count", [&](std::string& b) { put(b, kElfShStrNdx, 3, 2); }},
      {"name table of another type", [&](std::string& b) { put(b, name_sh + kShType, kShtNote, 4); }},
      {"name table past the end", [&](std::string& b) { put(b, name_sh + kShSize, b.size(), 8); }},
      {"section name past the name table", [&](std::string& b) { put(b, note_sh + kShName, 0x1000, 4); }},
      {"two resource sections", [&](std::string& b) { put(b, name_sh + kShName, get(b, note_sh + kShName, 4), 4); }},
      {"resource section offset past the end", [&](std::string& b) { put(b, note_sh + kShOffset, b.size() + 1, 8); }},
      {"resource section size past the end", [&](std::string& b) { put(b, note_sh + kShSize, b.size(), 8); }},
      {"resource section offset and size wrap",
       [&](std::string& b) { put(b, note_sh + kShOffset, ~uint64_t{0} - 15, 8); }},
      {"zero-length resource section", [&](std::string& b) { put(b, note_sh + kShSize, 0, 8); }},
      {"resource section not a note", [&](std::string& b) { put(b, note_sh + kShType, 1, 4); }},
      {"note owner size past the section", [&](std::string& b) { put(b, kFixtureNote + kNoteNameSize, 0x10000, 4); }},
      {"note descriptor past the section", [&](std::string& b) { put(b, kFixtureNote + kNoteDescSize, 0x10000, 4); }},
      {"note of another owner", [&](std::string& b) { b[kFixtureNote + kNoteName] = 'X'; }},
      {"directory magic", [&](std::string& b) { b[kFixtureDir + kResDirMagic] = 'X'; }},
      {"directory version", [&](std::string& b) { put(b, kFixtureDir + kResDirVersion, 2, 2); }},
      {"entry size", [&](std::string& b) { put(b, kFixtureDir + kResDirEntrySize, 12, 2); }},
      {"total size other than the note's",
       [&](std::string& b) {
         // Lowers only the directory's own total; the note's descriptor size keeps the old value,
         // so the two no longer agree.
         put(b, kFixtureDir + kResDirTotalSize, get(b, kFixtureDir + kResDirTotalSize, 4) - 4, 4);
       }},
      {"entry count past the size", [&](std::string& b) { put(b, kFixtureDir + kResDirEntryCount, 0x10000000, 4); }},
      {"entry data offset past the end", [&](std::string& b) { put(b, first + kResEntDataOffset, 0x100000, 4); }},
      {"entry data size past the end", [&](std::string& b) { put(b, first + kResEntDataSize, 0x100000, 4); }},
      {"entry data offset and size wrap", [&](std::string& b) { put(b, first + kResEntDataSize, 0xFFFFFFF0, 4); }},
      {"overlapping entry data",
       [&](std::string& b) { put(b, second + kResEntDataOffset, get(b, first + kResEntDataOffset, 4) + 4, 4); }},
      {"entry data over the entry table", [&](std::string& b) { put(b, first + kResEntDataOffset, 16, 4); }},
      {"entries out of order", [&](std::string& b) { put(b, first + kResEntType, 7, 2); }},
      {"two entries alike", [&](std::string& b) { b.replace(second, 8, b.substr(first, 8)); }},
      {"entry id past 65535", [&](std::string& b) { put(b, first + kResEntId, 0x10000, 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Damage is done to a copy, so that no case builds on the one before it.
    std::string bytes = good;
    c.damage(bytes);
    FileUnderTest f(bytes);
    // One bad field refuses the whole file, not just the entry it belongs to, and each case gives
    // the same error.
    EXPECT_EQ(f.module(), nullptr);
    EXPECT_EQ(f.error(), ERROR_BAD_EXE_FORMAT);
  }
}

TEST(ResourceFile, SectionCountAndNameTableFromSectionZero) {
  // Files with more sections than the header's fields hold keep the count in
  // section 0's size and the name table's index in its link.
  std::string b = fixture();
  const size_t zero = section_header(b, 0);
  // Both values are copied into section 0 before the header's fields are overwritten below; in the
  // other order, section 0 would receive the 0 and the marker instead.
  put(b, zero + kShSize, get(b, kElfShNum, 2), 8);
  put(b, zero + kShLink, get(b, kElfShStrNdx, 2), 4);
  put(b, kElfShNum, 0, 2);
  put(b, kElfShStrNdx, kElfShnXindex, 2);
  FileUnderTest f(b);
  ASSERT_NE(f.module(), nullptr) << f.error();
  // The same number of entries as in the unchanged fixture, so the reader found both the section
  // and its name by the indirect way.
  EXPECT_EQ(plat_res_list(f.module()).size(), 11u);
}

TEST(ResourceFile, EveryTruncationIsRefused) {
  const std::string good = fixture();
  test::TempDir root(true);
  // Runs from the empty file to one byte short of the whole. The section headers come last in the
  // file, so even the longest cut takes a byte from the resource section's header.
  for (size_t n = 0; n < good.size(); ++n) {
    ASSERT_TRUE(test::write_file(root.file("in.elf"), good.substr(0, n)));
    // Closed at the end of each pass, before in.elf is written again.
    ModulePtr m(plat_res_open_file("/in.elf"));
    EXPECT_EQ(m, nullptr) << "cut at " << n;
  }
}

TEST(ResourceFile, DamagedResourcesReadAsNotFound) {
  const std::string good = fixture();
  // Addresses are worked out once from the good bytes; the lambdas below add the field offsets to
  // them.
  const size_t table = entry_data(good, entry_of_type(good, kResMessageTable));
  const size_t cursor = entry_data(good, entry_of_type(good, kResCursor));
  const size_t version = entry_data(good, entry_of_type(good, kResVersion));
  // Each damages one resource, which the open does not look into; the lookup
  // of that resource fails with the error given.
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    // A lookup must return false for the damage. It captures nothing and sees only the module that
    // was opened from the damaged copy.
    std::function<bool(ResModule*)> lookup;
    uint32_t error;
  } cases[] = {
      {"message count past the table", [&](std::string& b) { put(b, table + kMsgTabCount, 1000, 4); },
       [](ResModule* m) {
         // Message 0x40000002 is still in its place, but 1000 records cannot fit in the table, so
         // the count makes the table invalid as a whole.
         std::string_view t;
         return plat_res_message(m, 0x40000002, 0, t);
       },
       ERROR_INVALID_DATA},
      {"message text past the table",
       [&](std::string& b) { put(b, table + kMsgTabRecords + kMsgRecordBytes + kMsgRecTextLength, 1000, 4); },
       [](ResModule* m) {
         std::string_view t;
         return plat_res_message(m, 0x40000002, 0, t);
       },
       ERROR_INVALID_DATA},
      {"message text over the records",
       [&](std::string& b) { put(b, table + kMsgTabRecords + kMsgRecordBytes + kMsgRecTextOffset, 0, 4); },
       [](ResModule* m) {
         // Offset 0 is inside the table but points at its own count, so checking only the table's
         // end would not be enough.
         std::string_view t;
         return plat_res_message(m, 0x40000002, 0, t);
       },
       ERROR_INVALID_DATA},
      {"message ids out of order", [&](std::string& b) { put(b, table + kMsgTabRecords + kMsgRecId, 0xF0000000, 4); },
       [](ResModule* m) {
         // The first id, raised to 0xF0000000, now stands before 0x40000002, which breaks the
         // ascending order.
         std::vector<uint32_t> ids;
         return plat_res_message_ids(m, 0, ids);
       },
       ERROR_INVALID_DATA},
      {"picture signature", [&](std::string& b) { b[cursor + kCursorPicture + 1] = 'X'; },
       [](ResModule* m) {
         // The changed byte is the P of the PNG signature.
         ResPicture p;
         return plat_res_picture(m, kResCursor, 9, 0, p);
       },
       ERROR_INVALID_DATA},
      {"picture of no width", [&](std::string& b) { put(b, cursor + kCursorPicture + kPngWidth, 0, 4); },
       [](ResModule* m) {
         // PNG stores its width with the high byte first, while put writes the low byte first; for
         // 0 the two are the same.
         ResPicture p;
         return plat_res_picture(m, kResCursor, 9, 0, p);
       },
       ERROR_INVALID_DATA},
      {"version root longer than the block", [&](std::string& b) { put(b, version + kVerNodeLength, 0xFFFF, 2); },
       [](ResModule* m) {
         // 0xFFFF is the largest length the 16-bit field can hold, and it reaches past the end of
         // the block.
         std::span<const uint8_t> v;
         VerFixedInfo fixed;
         return plat_res_version(m, 0, v) && plat_ver_fixed(v, fixed);
       },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"version key without its end", [&](std::string& b) { put(b, version + kVerNodeLength, kVerNodeKey + 8, 2); },
       [](ResModule* m) {
         // The root's length becomes 6 + 8 = 14 bytes, so the node ends after four units of its
         // key, "VS_V", with no terminator inside it.
         std::span<const uint8_t> v;
         std::string s;
         return plat_res_version(m, 0, v) && plat_ver_string(v, "CompanyName", s);
       },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.damage(bytes);
    FileUnderTest f(bytes);
    // The open must still succeed here, since it checks where a resource lies and not what it
    // holds.
    ASSERT_NE(f.module(), nullptr);
    EXPECT_FALSE(c.lookup(f.module()));
    EXPECT_EQ(plat_last_error(), c.error);
  }
}

TEST(ResourceFile, FileWithoutResourcesOpensEmpty) {
  std::string b = fixture();
  // Rename the resource section: the file is sound but has no resources.
  b[get(b, section_header(b, kNameSection) + kShOffset, 8) + get(b, section_header(b, kNoteSection) + kShName, 4) + 1] =
      'x';
  // The changed byte is the one after the leading dot: ".note.vorn.res" becomes ".xote.vorn.res".
  // The length stays the same, so all offsets in the file still hold.
  FileUnderTest f(b);
  ASSERT_NE(f.module(), nullptr) << f.error();
  EXPECT_TRUE(plat_res_list(f.module()).empty());
  std::span<const uint8_t> bytes;
  EXPECT_FALSE(plat_res_find(f.module(), kResRcdata, 29765, kResLangAny, bytes));
  // A module with no entries at all has its own error, unlike one that only lacks the type asked
  // for.
  EXPECT_EQ(plat_last_error(), ERROR_RESOURCE_DATA_NOT_FOUND);

  // Only a regular file is read: a FIFO would hold the reader up.
  test::TempDir root(true);
  EXPECT_EQ(plat_res_open_file("/missing.exe"), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_FILE_NOT_FOUND);
  // Opening a FIFO to read normally blocks until a writer comes, so without the refusal this test
  // would hang instead of fail.
  ASSERT_EQ(::mkfifo(root.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(plat_res_open_file("/fifo"), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_ACCESS_DENIED);
  // A directory is refused with the same error as the FIFO, as another thing that is not a regular
  // file.
  EXPECT_EQ(plat_res_open_file("/"), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_ACCESS_DENIED);
}

// A program's file that becomes a FIFO between the reader's look at it and
// its open (whoever may write the program's folder can swap them) does not
// hold the reader up: the open never waits, and the FIFO is refused.
std::string g_swap_from;  // a FIFO renamed over g_swap_to at the first stat
// Compared letter for letter with the path handed to stat, so it must be the full path inside the
// root and not "/program".
std::string g_swap_to;
// Takes the answer for the regular file first and renames afterwards, so the caller gets a result
// that is already out of date. Clearing g_swap_from makes the swap happen once; later calls only
// pass through.
int stat_then_swap(const char* path, struct stat* st) {
  const int r = plat_calls_real().stat(path, st);
  if (!g_swap_from.empty() && g_swap_to == path) {
    (void)::rename(g_swap_from.c_str(), g_swap_to.c_str());
    g_swap_from.clear();
  }
  return r;
}

TEST(ResourceFile, AFileThatBecomesAFifoAfterTheLookIsNotWaitedOn) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("program"), fixture()));
  ASSERT_EQ(::mkfifo(root.file("fifo").c_str(), 0600), 0);
  // Set before the fork, so that the child starts with both paths in its own copy of the memory.
  g_swap_from = root.file("fifo");
  g_swap_to = root.file("program");
  // The reader runs in a child so that a blocked open holds up only the child, and the replaced
  // call table does not reach the other tests.
  test::Child reader = test::fork_child([] {
    // A copy of the real calls in which only stat is replaced; the open and all else work on the
    // real files.
    PlatCalls swapping = plat_calls_real();
    swapping.stat = stat_then_swap;
    plat_calls_replace(&swapping);
    ResModule* m = plat_res_open_file("/program");
    plat_calls_replace(nullptr);
    // The exit code tells the failures apart: 1 when the FIFO was accepted, 2 when it was refused
    // with another error.
    if (m != nullptr) return 1;
    return plat_last_error() == ERROR_ACCESS_DENIED ? 0 : 2;
  });
  // The limit turns a blocked open into a failed test.
  EXPECT_EQ(reader.wait_for(std::chrono::seconds(10)), 0);
}

TEST(ResourceSample, TheRunningProgramReadsItsOwnImage) {
  test::TempDir out;
  // Passed as program arguments, which the sample hands on as the insertions %1, %2 and so on of
  // its message.
  std::vector<std::string> args(std::begin(kSampleInsertions), std::end(kSampleInsertions));
  const test::ProgramRun run = test::run_program(VORN_RES_SAMPLE, args, {}, out.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // String 116 keeps its "%1" because a plain string is not formatted; only the message gets the
  // arguments. The version appears twice, once from the FileVersion text and once from the fixed
  // numbers, and both must say 4.2.0.17.
  EXPECT_EQ(run.out, std::string("string 116: Server: %1\n") + "message C0002714: " + kSampleMessage + "\n" +
                         "capability: 1 1\n"
                         "version: 4.2.0.17 4.2.0.17\n"
                         "cursor: 2x1 at 1,0\n");
}

TEST(ResourceSample, SharedObjectCarriesItsOwn) {
  test::EnvVar no_root("VORN_PLATFORM_ROOT", nullptr);  // the build's own paths
  PlatModule lib = plat_dll_open(VORN_RES_MODULE);
  ASSERT_NE(lib, nullptr) << plat_dll_error_text();
  // An address inside the loaded library; the module is found from it below, with no path given.
  void* marker = plat_dll_symbol(lib, "vorn_res_module_marker");
  ASSERT_NE(marker, nullptr);
  std::string_view text;
  {
    // The inner block ends the use of m and text before plat_dll_close can take the library's
    // image away.
    ModulePtr m(plat_res_of_address(marker));
    ASSERT_NE(m, nullptr) << plat_last_error();
    ASSERT_TRUE(plat_res_string(m.get(), 7, kResLangAny, text));
    EXPECT_EQ(text, "from the shared object");
  }
  plat_dll_close(lib);

  // The same from its file, and nothing of the sample program's.
  ModulePtr m(plat_res_open_file(VORN_RES_MODULE));
  // Opened by path after the library was closed, so this reads the file and does not depend on a
  // loaded image.
  ASSERT_NE(m, nullptr) << plat_last_error();
  std::span<const uint8_t> cap;
  ASSERT_TRUE(plat_res_find(m.get(), kResRcdata, 29765, kResLangAny, cap));
  // The words are 1 and 0, while the sample program's entry with the same id holds 1 and 1, so a
  // mix-up of the two modules would show here.
  EXPECT_EQ(text_of(cap), std::string("\x01\x00\x00\x00", 4));
  // String 116 belongs to the sample program. This module has strings, but not that one, hence the
  // name error.
  EXPECT_FALSE(plat_res_string(m.get(), 116, kResLangAny, text));
  EXPECT_EQ(plat_last_error(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace vorn::plat
