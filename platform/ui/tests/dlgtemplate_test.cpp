// Dialog templates: the reader against fixtures of the independent generator
// (tests/fixtures/gen/dlgtemplates.py), the writer byte for byte, and the
// reader's refusal of damaged templates, one status per check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/tests/ui_fixtures.h"
#include "platform/ui/ui_dlgtemplate.h"

namespace vorn::plat {
namespace {

// Checks dlg_template_parse and dlg_template_build against binary templates loaded by name. Three
// fixtures feed the tests: a standard template with a font, an extended one, and a standard one
// without a font that has an ordinal title and creation data. The reading tests compare parsed
// fields with literal values, and the writing test sends parsed templates back through the
// builder. The damage test derives its inputs from the same fixtures with cut and poke16, so its
// offsets hold only while those fixtures keep their layout.
std::vector<uint8_t> fixture(const std::string& name) { return ui_fixture(name); }

using Kind = DlgNameOrd::Kind;

TEST(DialogTemplate, ReadsEveryFieldOfAStandardTemplate) {
  std::vector<uint8_t> bytes = fixture("add_service.dlg");
  ASSERT_FALSE(bytes.empty());
  DlgTemplate t;
  ASSERT_EQ(dlg_template_parse(bytes.data(), bytes.size(), t), DlgStatus::Ok);
  EXPECT_FALSE(t.extended);
  // The literal lacks the 0x40 bit of DS_SETFONT, so the expected value is 0x90C828C4. The bit
  // stays in the parsed style and agrees with has_font below.
  EXPECT_EQ(t.style, 0x90C82884u | DS_SETFONT);
  EXPECT_EQ(t.ex_style, 0x401u);
  EXPECT_EQ(t.x, 120);
  EXPECT_EQ(t.y, 20);
  EXPECT_EQ(t.cx, 217);
  EXPECT_EQ(t.cy, 168);
  EXPECT_EQ(t.menu.kind, Kind::None);
  EXPECT_EQ(t.cls.kind, Kind::None);
  EXPECT_EQ(t.title, "Add Service");
  EXPECT_TRUE(t.has_font);
  EXPECT_EQ(t.point_size, 8);
  EXPECT_EQ(t.face, "MS Shell Dlg");
  struct Row {
    uint32_t id;
    const char* cls;
    const char* title;
    int16_t x, y, cx, cy;
    uint32_t style;
  } rows[] = {
      {1001, "static", "&Name:", 4, 4, 60, 8, 0x50000000},
      {1002, "edit", "", 4, 14, 152, 12, 0x50810080},
      {1003, "static", "&Service provider:", 4, 32, 60, 8, 0x50000000},
      {1004, "combobox", "", 4, 41, 152, 99, 0x50210103},
      {1005, "static", "&Command line:", 4, 61, 60, 8, 0x50000000},
      {1006, "edit", "", 4, 71, 152, 12, 0x50810080},
      {1007, "button", "Connection", 4, 88, 152, 76, 0x50020007},
      {1008, "button", "&Direct", 12, 100, 60, 12, 0x50010009},
      {1009, "button", "&Listen", 12, 112, 60, 12, 0x50010009},
      {1010, "static", "&Port number:", 12, 127, 45, 8, 0x50000000},
      {1011, "edit", "", 60, 125, 36, 12, 0x50812080},
      {1012, "button", "&Configure", 162, 142, 50, 14, 0x50010000},
      {1013, "button", "&Accept local connections only", 12, 142, 120, 12, 0x50010002},
      {1, "BUTTON", "OK", 162, 4, 50, 14, 0x50010300},
      {2, "BUTTON", "Cancel", 162, 24, 50, 14, 0x50010300},
      {9, "BUTTON", "Help", 162, 44, 50, 14, 0x50010300},
  };
  // Must stop the test on a mismatch, because the loop indexes t.items by the 16 rows.
  ASSERT_EQ(t.items.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const DlgItem& it = t.items[i];
    const Row& r = rows[i];
    EXPECT_EQ(it.id, r.id) << i;
    EXPECT_EQ(it.cls.kind, Kind::Text) << i;
    // Class names keep the case they were written in: this one template holds both "button" and
    // "BUTTON".
    EXPECT_EQ(it.cls.text, r.cls) << i;
    EXPECT_EQ(it.title.text, r.title) << i;
    EXPECT_EQ(it.x, r.x) << i;
    EXPECT_EQ(it.y, r.y) << i;
    EXPECT_EQ(it.cx, r.cx) << i;
    EXPECT_EQ(it.cy, r.cy) << i;
    EXPECT_EQ(it.style, r.style) << i;
    EXPECT_EQ(it.ex_style, 0u) << i;
    EXPECT_TRUE(it.data.empty()) << i;
  }
}

// Comparing whole vectors also covers what no field shows, such as alignment padding and the order
// of the parts. The two fixtures differ in what the builder must handle: one has a font and text
// titles, the other no font, an ordinal title and creation data.
TEST(DialogTemplate, WritesTheStandardFormByteForByte) {
  for (const char* name : {"add_service.dlg", "data_items.dlg"}) {
    std::vector<uint8_t> bytes = fixture(name);
    DlgTemplate t;
    ASSERT_EQ(dlg_template_parse(bytes.data(), bytes.size(), t), DlgStatus::Ok) << name;
    EXPECT_EQ(dlg_template_build(t), bytes) << name;
  }
}

// A standard template begins with its 32-bit style, and an extended one has the word 0xFFFF at
// offset 2, where the style's high half would lie. 0xFFFF00C4 is stored as C4 00 FF FF and would
// be taken for extended, so the builder returns no bytes. 0xFFFE00C4 is stored as C4 00 FE FF and
// is written.
TEST(DialogTemplate, AStyleThatWouldReadAsTheExtendedSignatureIsNotWritten) {
  DlgTemplate t;
  t.style = 0xFFFF00C4;
  EXPECT_TRUE(dlg_template_build(t).empty());
  t.style = 0xFFFE00C4;
  EXPECT_FALSE(dlg_template_build(t).empty());
}

TEST(DialogTemplate, ReadsAnExtendedTemplate) {
  std::vector<uint8_t> bytes = fixture("about_ex.dlg");
  DlgTemplate t;
  ASSERT_EQ(dlg_template_parse(bytes.data(), bytes.size(), t), DlgStatus::Ok);
  EXPECT_TRUE(t.extended);
  EXPECT_EQ(t.style, 0x90C800C4u);
  EXPECT_EQ(t.cls.kind, Kind::Text);
  EXPECT_EQ(t.cls.text, "WendmoorAbout");
  EXPECT_EQ(t.title, "About");
  EXPECT_EQ(t.point_size, 8);
  // Weight, italic and charset are stored only in the extended form; a standard template gives
  // just the point size and face.
  EXPECT_EQ(t.weight, 400);
  EXPECT_EQ(t.italic, 0);
  EXPECT_EQ(t.charset, 1);
  EXPECT_EQ(t.face, "MS Shell Dlg");
  ASSERT_EQ(t.items.size(), 5u);
  EXPECT_EQ(t.items[0].cls.text, "WendmoorSplash");
  EXPECT_EQ(t.items[0].id, 29994u);
  // A predefined class is stored as a number instead of a name, so the kind decides whether
  // ordinal or text is the member to read.
  EXPECT_EQ(t.items[1].cls.kind, Kind::Ordinal);
  EXPECT_EQ(t.items[1].cls.ordinal, kDlgClassStatic);
  // Extended items have 32-bit ids. Reading only 16 bits would give 0xFFFF here.
  EXPECT_EQ(t.items[2].id, 0xFFFFFFFFu);
  EXPECT_EQ(t.items[2].help_id, 77u);
  EXPECT_EQ(t.items[2].title.text, "http://www.example.invalid/");
  EXPECT_EQ(t.items[4].cls.ordinal, kDlgClassButton);
  EXPECT_EQ(t.items[4].title.text, "Close");
  EXPECT_EQ(t.items[4].style, 0x50010001u);
}

TEST(DialogTemplate, KeepsOrdinalsCreationDataAndAnsiTexts) {
  std::vector<uint8_t> bytes = fixture("data_items.dlg");
  DlgTemplate t;
  ASSERT_EQ(dlg_template_parse(bytes.data(), bytes.size(), t), DlgStatus::Ok);
  EXPECT_FALSE(t.has_font);
  // Coordinates are signed 16-bit values: -5 is stored as FB FF, which would read as 65531 if
  // taken as unsigned.
  EXPECT_EQ(t.x, -5);
  EXPECT_EQ(t.title, "Caf\xE9");  // U+00E9 in the ANSI code page
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[0].title.kind, Kind::Ordinal);
  EXPECT_EQ(t.items[0].title.ordinal, 32513);
  // The data is kept as raw bytes. Its first two read as a little-endian 5, the number of bytes
  // that follow, and they remain part of the data.
  EXPECT_EQ(t.items[1].data, (std::vector<uint8_t>{5, 0, 1, 2, 3, 4, 5}));
}

// Works on a copy, so one fixture can serve many rows. n must not exceed the size, since resize
// would then append zero bytes instead of cutting.
std::vector<uint8_t> cut(std::vector<uint8_t> b, size_t n) {
  b.resize(n);
  return b;
}

// Overwrites a 16-bit field in a copy, low byte first as templates store it: 0x7FFF becomes FF 7F.
// Both at and at + 1 must lie inside b, as the indexing is unchecked.
std::vector<uint8_t> poke16(std::vector<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
  return b;
}

TEST(DialogTemplate, DamagedTemplatesAreRefusedWithTheirStatus) {
  const std::vector<uint8_t> add = fixture("add_service.dlg");
  const std::vector<uint8_t> about = fixture("about_ex.dlg");
  const std::vector<uint8_t> data = fixture("data_items.dlg");
  // Offsets in add_service.dlg: the title "Add Service" runs from 0x16 to its
  // terminator at 0x2C, the point size is at 0x2E; the first item starts at
  // 0x48, the second at 0x78. In data_items.dlg the last item's
  // creation-data count is at 0x56. An item count is checked against the
  // smallest items first, so a template cut inside its only item reads as
  // BadCount; a cut in a second item after a long first one as Truncated.
  struct Row {
    const char* what;
    // Where a row cuts inside the first or second item, it first lowers the item count to match;
    // with the full count of 16 the early count check could answer before the item is read. A
    // count of 17 passes that check and fails only when the bytes run out, while 0x7FFF fails it
    // at once.
    std::vector<uint8_t> bytes;
    // A text that loses its terminator gives Unterminated, other missing bytes Truncated. Cutting
    // at 0x20 leaves five characters of the title, whereas cutting at 0x2E keeps its terminator
    // and loses the point size.
    DlgStatus want;
  } rows[] = {
      {"nothing", {}, DlgStatus::Truncated},
      {"cut in the fixed header", cut(add, kDlgHeaderSize - 1), DlgStatus::Truncated},
      {"cut in the title", cut(add, 0x20), DlgStatus::Unterminated},
      {"cut before the point size", cut(add, 0x2E), DlgStatus::Truncated},
      {"cut in the only item", cut(poke16(add, kDlgCount, 1), 0x48 + kItemId), DlgStatus::BadCount},
      {"cut in the second item", cut(poke16(add, kDlgCount, 2), 0x78 + kItemId), DlgStatus::Truncated},
      {"cut in the last item's title", cut(add, add.size() - 4), DlgStatus::Unterminated},
      {"item count past the bytes", poke16(add, kDlgCount, 0x7FFF), DlgStatus::BadCount},
      {"one item more than written", poke16(add, kDlgCount, 17), DlgStatus::Truncated},
      {"extended version 2", poke16(about, kDlgExVersion, 2), DlgStatus::BadVersion},
      {"extended item count past the bytes", poke16(about, kDlgExCount, 200), DlgStatus::BadCount},
      {"creation data past the end", poke16(data, 0x56, 200), DlgStatus::Truncated},
      {"creation data cut short", cut(data, data.size() - 1), DlgStatus::Truncated},
  };
  for (const Row& r : rows) {
    // A new template for each row, so nothing parsed from one damaged input carries over to the
    // next.
    DlgTemplate t;
    EXPECT_EQ(dlg_template_parse(r.bytes.data(), r.bytes.size(), t), r.want) << r.what;
  }
  DlgTemplate t;
  // A null pointer is refused even when the size claims ten bytes.
  EXPECT_EQ(dlg_template_parse(nullptr, 10, t), DlgStatus::Truncated);
}

}  // namespace
}  // namespace vorn::plat
