/*
 * Tests the XML layer by pushing text through it: parsing into a node tree, searching and editing
 * that tree, writing it to a buffer, and replacing a file on disk. Most tests parse a literal with
 * the parse helper, act on the tree, and compare either the written text or the dump form, which
 * shows structure that written text would hide. The file tests work under a temporary root and
 * inject failures into system calls to show that the old document survives.
 */
#include "runtime/config/xml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "runtime/base/heap.h"
#include "runtime/config/tests/xml_tree_util.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::Tree;

// The returned Tree owns the document and is null after a failed parse, so callers must check the
// status or the pointer before they follow it.
Tree parse(const std::string& text, StatusCode* status = nullptr, ConfigReport* report = nullptr,
           const char* path = nullptr) {
  // An exactly sized copy, so a read past the end is caught.
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.data(), text.size());
  XmlNode* doc = nullptr;
  StatusCode s = xml_parse_buffer(copy.get(), static_cast<int32_t>(text.size()), &doc, report, path);
  if (status != nullptr) *status = s;
  return Tree(doc);
}

std::string write(const XmlNode* node, StatusCode* status = nullptr) {
  // 64 KiB is ample for these documents; one that didn't fit would come back shortened with a room
  // status, so callers that may exceed it must pass status.
  std::vector<char> buf(1 << 16);
  size_t n = 0;
  StatusCode s = xml_to_buffer(node, buf.data(), buf.size(), &n);
  if (status != nullptr) *status = s;
  return std::string(buf.data(), n);
}

// A readable form of a tree: kind, name, attributes and text of every node.
void dump(const XmlNode* n, std::string& out, int depth = 0) {
  out += std::string(static_cast<size_t>(depth), ' ') + std::to_string(n->kind) + ":" + (n->name ? n->name : "");
  for (uint16_t i = 0; i < n->attribute_count; ++i)
    out += std::string(" [") + n->attributes[i].name + "=" + n->attributes[i].value + "]";
  // The document node's text is the prolog and is left out, so that dumps compare content. Comment
  // text is read up to its terminating zero, other text by its stored length.
  if (n->kind != kXmlDocument && n->text != nullptr)
    out += " {" + (n->kind == kXmlComment ? std::string(n->text) : std::string(n->text, n->text_length)) + "}";
  out += "\n";
  for (const XmlNode* c = n->first_child; c != nullptr; c = c->next) dump(c, out, depth + 1);
}
std::string dump(const XmlNode* n) {
  std::string out;
  dump(n, out);
  return out;
}

TEST(XmlRead, TreeKeepsPrologCommentsAndTextRules) {
  const std::string text =
      "<?xml version=\"1.0\"?>\r\n<!-- head -->\r\n<a x=\"1\">\n  <b>x</b>\n  y\n<!-- in -->"
      "<c/></a>\r\n<!-- tail -->\r\n";
  // Starts non-zero, so that the 0 checked below must have come from the parser.
  StatusCode s = 1;
  Tree doc = parse(text, &s);
  ASSERT_EQ(s, 0u);
  // The prolog is every byte before the root's "<". Blank chunks before an
  // element's first real character are dropped: expat hands the line break
  // after </b> over as a chunk of its own, so a's text starts at the blanks
  // before y.
  EXPECT_EQ(std::string(doc->text, doc->text_length), "<?xml version=\"1.0\"?>\r\n<!-- head -->\r\n");
  // The head comment shows up twice in the tree: inside the prolog text and as a node of its own.
  // The text of a keeps its leading blanks and final line break, while the blanks before the first
  // b leave no trace.
  EXPECT_EQ(dump(doc.get()),
            "0:\n"
            " 2: { head }\n"
            " 1:a [x=1] {  y\n}\n"
            "  1:b {x}\n"
            "  2: { in }\n"
            "  1:c\n"
            " 2: { tail }\n");
}

// Lines count from 1 and columns from 0. In "  <b></a>" column 7 is the a of the closing tag, and
// in the third case column 9 is the second x. A null path leaves the "of ..." ending out of the
// message.
TEST(XmlRead, MalformedInputReportsExpatLineAndColumn) {
  struct Case {
    const char* text;
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"", "/etc/x.xml", "XML parser failed with 'no element found' on line 1, column 0 of /etc/x.xml"},
      {"<a>\n  <b></a>", nullptr, "XML parser failed with 'mismatched tag' on line 2, column 7"},
      {"<a>\n\n<b x='1' x='2'/></a>", nullptr, "XML parser failed with 'duplicate attribute' on line 3, column 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConfigReport report{};
    StatusCode s = 0;
    Tree doc = parse(c.text, &s, &report, c.path);
    EXPECT_EQ(s, kXmlParseFailed);
    EXPECT_EQ(doc, nullptr);
    EXPECT_STREQ(report.message, c.message);
  }
}

TEST(XmlRead, EntityAmplificationIsRefusedAndExternalEntitiesAreNeverLoaded) {
  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir.file("secret.txt"), "SECRET"));
  // Ten levels of ten references: 10^10 copies of "lol".
  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE a [\n<!ENTITY l0 \"lol\">\n";
  // Level i is ten references to level i - 1, so the document stays short while its expansion
  // grows tenfold per level.
  for (int i = 1; i <= 10; ++i) {
    bomb += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) bomb += "&l" + std::to_string(i - 1) + ";";
    bomb += "\">\n";
  }
  bomb += "]>\n<a>&l10;</a>";
  ConfigReport report{};
  StatusCode s = 0;
  Tree doc = parse(bomb, &s, &report);
  EXPECT_EQ(s, kXmlParseFailed);
  // The word is checked too, because a syntax slip in the generated text would yield the same
  // status for another reason.
  EXPECT_NE(std::string(report.message).find("amplification"), std::string::npos) << report.message;

  // The file exists and can be read, so a parser that followed the reference would put SECRET
  // between the brackets. Instead the parse succeeds and the reference adds nothing, leaving "[]".
  const std::string external = "<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + dir.file("secret.txt") +
                               "\">]>\n<a>[&e;]</a>";
  doc = parse(external, &s, &report);
  ASSERT_EQ(s, 0u) << report.message;
  ASSERT_NE(doc->first_child, nullptr);
  EXPECT_EQ(std::string(doc->first_child->text, doc->first_child->text_length), "[]");
}

TEST(XmlWrite, SpecialAndNonAsciiCharactersRoundTripIdentically) {
  Tree doc = parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vconf/>");
  ASSERT_NE(doc, nullptr);
  XmlNode* root = doc->first_child;
  XmlNode* item = nullptr;
  ASSERT_EQ(xml_new_element(root, &item, "item"), 0u);
  // XML turns a literal tab or line break inside an attribute into a space, so this value survives
  // only if the writer emits them as character references. The trailing bytes are UTF-8 sequences
  // of two, three and four bytes.
  const std::string value = "a&b<c>\"d'e\tf\ng\r h \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::string text = "x & y < z > \"q\" 'a' \xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC";
  ASSERT_EQ(xml_set_attribute(item, "v", value.c_str()), 0u);
  // With both kinds of quote in one value, picking the other delimiter isn't enough; one kind must
  // be escaped.
  ASSERT_EQ(xml_set_attribute(item, "w", "it's \"quoted\""), 0u);
  ASSERT_EQ(xml_set_text(item, text.data(), static_cast<int32_t>(text.size())), 0u);
  XmlNode* note = nullptr;
  ASSERT_EQ(xml_new_element(root, &note, "note"), 0u);
  // The length counts bytes, not characters: two letters take two bytes each and six take one,
  // which makes 10.
  ASSERT_EQ(xml_set_text(note, "\xC3\x85ngstr\xC3\xB6m", 10), 0u);

  StatusCode s = 1;
  const std::string first = write(doc.get(), &s);
  ASSERT_EQ(s, 0u);
  Tree again = parse(first, &s);
  ASSERT_EQ(s, 0u) << first;
  EXPECT_EQ(dump(again.get()), dump(doc.get()));
  EXPECT_EQ(xml_attribute_value(again->first_child->first_child, "v"), value);
  // Writing the reparsed tree must give the same bytes, so repeated load and save cycles don't
  // drift.
  EXPECT_EQ(write(again.get()), first);
}

TEST(XmlWrite, ExactOutputOfEachNodeKind) {
  Tree doc = parse("<?xml version=\"1.0\"?>\n<!-- a\nb -->\n<r k='v'><e/><t>1&lt;2</t><!--c--><p><q/></p></r>");
  ASSERT_NE(doc, nullptr);
  // The prolog goes out byte for byte with its LF line ends, and its comment isn't repeated
  // although it is also a node. From the root on, lines end in CR LF, children are indented by one
  // tab per level, and an element with only text stays on one line.
  EXPECT_EQ(write(doc.get()),
            "<?xml version=\"1.0\"?>\n<!-- a\nb -->\n"
            "<r k='v'>\r\n"
            "\t<e/>\r\n"
            "\t<t>1&lt;2</t>\r\n"
            "\t<!--c-->\r\n"
            "\t<p>\r\n"
            "\t\t<q/>\r\n"
            "\t</p>\r\n"
            "</r>\r\n");
}

TEST(XmlWrite, DocumentThatDoesNotFitIsReportedNeverCut) {
  Tree doc = parse("<?xml version=\"1.0\"?>\n<r a='x&amp;y'>\n<!-- c\nd -->\n<t>&lt;&amp;&gt;</t><e/></r>");
  ASSERT_NE(doc, nullptr);
  const std::string full = write(doc.get());
  // The largest size tried equals the text length, which still lacks the byte for the terminating
  // zero and so must fail as well.
  for (size_t size = 1; size <= full.size(); ++size) {
    SCOPED_TRACE(size);
    // The filler is not zero, so the terminator found below must have been written by the call.
    std::vector<char> buf(size, '\x7f');
    size_t n = 99999;
    StatusCode s = xml_to_buffer(doc.get(), buf.data(), size, &n);
    // Too small by even one byte: a room status, and the buffer holds whole
    // steps of the full output, terminated.
    EXPECT_GE(s, kXmlRoomCommentIndent);
    EXPECT_LE(s, kXmlRoomProlog);
    // An ASSERT, because n indexes the buffer on the next line; the odd starting value would trip
    // it if the call left n unset.
    ASSERT_LT(n, size);
    EXPECT_EQ(buf[n], '\0');
    EXPECT_EQ(std::string(buf.data(), n), full.substr(0, n));
  }
  // One byte more than the text is exactly enough.
  std::vector<char> buf(full.size() + 1);
  size_t n = 0;
  EXPECT_EQ(xml_to_buffer(doc.get(), buf.data(), buf.size(), &n), 0u);
  EXPECT_EQ(std::string(buf.data(), n), full);
}

TEST(XmlWrite, FileGetsLfLineEndsAndReplacesTheOldOne) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("v.xml"), "an old and longer document\n"));
  // Replacing a file by a new one would normally give it fresh permissions, so an unusual mode is
  // set to show that the old one is carried over.
  std::filesystem::permissions(root.file("v.xml"), std::filesystem::perms(0640));
  const char text[] = "a\r\nb\r\n\r\rc";
  // Nine bytes go in and six come out: both CR LF pairs become LF and the pair CR CR shrinks to a
  // single CR. The return value counts the bytes written, not those passed in.
  EXPECT_EQ(xml_write_file("/v.xml", text, sizeof text - 1), 6);
  EXPECT_EQ(test::read_file(root.file("v.xml")), "a\nb\n\rc");
  EXPECT_EQ(std::filesystem::status(root.file("v.xml")).permissions(), std::filesystem::perms(0640));
  EXPECT_FALSE(std::filesystem::exists(root.file("v.xml.new")));
}

// Whatever step fails (the check of the old file, the new file's creation,
// a write, the flush or the rename), the old file stays as it was, the new
// one is gone, and errno and the last error tell the failing step's cause:
// 13 for every refusal of access.
TEST(XmlWrite, FailedWriteLeavesTheOldFileIntactAndSaysWhy) {
  test::TempDir root(true);
  const std::string old = "<vconf><serial>7</serial></vconf>\n";
  ASSERT_TRUE(test::write_file(root.file("v.xml"), old));
  const std::string doc(100000, 'x');
  // EACCES and EPERM both surface as 13 with ERROR_ACCESS_DENIED, while other causes keep their
  // own errno. The access and open rows give the file name because a fault there could otherwise
  // also hit unrelated files.
  const struct {
    test::FaultCall call;
    const char* path;  // the path whose calls fail; "" for every call of the kind
    int injected;
    int err;
    uint32_t last_error;
  } cases[] = {
      {test::FaultCall::kAccess, "v.xml", EACCES, 13, ERROR_ACCESS_DENIED},
      {test::FaultCall::kAccess, "v.xml", EROFS, EROFS, ERROR_WRITE_PROTECT},
      {test::FaultCall::kOpen, "v.xml.new", EACCES, 13, ERROR_ACCESS_DENIED},
      {test::FaultCall::kOpen, "v.xml.new", EROFS, EROFS, ERROR_WRITE_PROTECT},
      {test::FaultCall::kOpen, "v.xml.new", EMFILE, EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {test::FaultCall::kWrite, "", ENOSPC, ENOSPC, ERROR_DISK_FULL},
      {test::FaultCall::kFsync, "", ENOSPC, ENOSPC, ERROR_DISK_FULL},
      {test::FaultCall::kRename, "", ENOSPC, ENOSPC, ERROR_DISK_FULL},
      {test::FaultCall::kRename, "v.xml.new", EACCES, 13, ERROR_ACCESS_DENIED},
      {test::FaultCall::kRename, "v.xml.new", EPERM, 13, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.call)) + " " + c.path + " " + std::to_string(c.injected));
    test::FaultInjection fault(c.call, 1, c.injected, 1000);
    if (c.path[0] != '\0') fault.only_paths_ending(c.path);
    EXPECT_EQ(xml_write_file("/v.xml", doc.data(), static_cast<int64_t>(doc.size())), -1);
    // Read straight after the call, since later library calls may overwrite errno.
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(plat::plat_last_error(), c.last_error);
    // Shows that the injected fault was really hit, so the -1 above can't stem from some other
    // cause.
    EXPECT_GE(fault.failed(), 1);
    EXPECT_EQ(test::read_file(root.file("v.xml")), old);
    EXPECT_FALSE(std::filesystem::exists(root.file("v.xml.new")));
  }
}

// An old file the process may not write is refused as an open for writing
// would refuse it, though its folder would let a new file replace it.
TEST(XmlWrite, AnOldFileThatMayNotBeWrittenIsRefused) {
  // Root passes permission checks regardless of the mode bits, so the write would succeed and the
  // test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  test::TempDir root(true);
  const std::string old = "<vconf><serial>7</serial></vconf>\n";
  ASSERT_TRUE(test::write_file(root.file("v.xml"), old));
  std::filesystem::permissions(root.file("v.xml"), std::filesystem::perms(0444));
  EXPECT_EQ(xml_write_file("/v.xml", "<vconf/>", 8), -1);
  EXPECT_EQ(errno, 13);
  EXPECT_EQ(test::read_file(root.file("v.xml")), old);
}

// Depth 0 looks at the start node alone, a positive depth at nodes exactly that many levels below,
// and -1 at any level, beginning with the node itself. So "c" at depth 1 skips the c inside b,
// although it comes first in the document, and "a" at depth 1 finds nothing although one lies at
// depth 2.
TEST(XmlSearch, DepthRuleOfFindElement) {
  Tree doc = parse("<a><b><c/><a/></b><c/></a>");
  XmlNode* a = doc->first_child;
  struct Case {
    const char* name;
    int depth;
    const char* parent_of_found;  // "" for the node itself, null for nothing
  };
  const Case cases[] = {
      {"a", 0, ""},  {"a", -1, ""}, {"c", 1, "a"}, {"c", 2, "b"}, {"c", 0, nullptr},
      {"a", 2, "b"}, {"a", 1, nullptr}, {"b", 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.depth));
    XmlNode* found = nullptr;
    StatusCode s = xml_find_element(a, &found, c.name, nullptr, c.depth);
    if (c.parent_of_found == nullptr) {
      EXPECT_EQ(s, kXmlNotFound);
      EXPECT_EQ(found, nullptr);
    } else if (c.parent_of_found[0] == '\0') {
      EXPECT_EQ(found, a);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found->parent->name, c.parent_of_found);
    }
  }
}

// Removes the last, then the first, then the sole remaining child, the three cases in which
// first_child or last_child has to move. A stale last_child would make a later append hang off a
// freed node.
TEST(XmlEdit, RemovingChildrenKeepsTheListEnds) {
  Tree doc = parse("<a><x/><y/><z/></a>");
  XmlNode* a = doc->first_child;
  xml_remove_child(a, a->last_child);
  EXPECT_STREQ(a->last_child->name, "y");
  EXPECT_EQ(a->last_child->next, nullptr);
  xml_remove_child(a, a->first_child);
  EXPECT_EQ(a->first_child, a->last_child);
  xml_remove_child(a, a->first_child);
  EXPECT_EQ(a->first_child, nullptr);
  EXPECT_EQ(a->last_child, nullptr);
  EXPECT_EQ(xml_free_tree(nullptr), kXmlNullTree);
  // Both results start with junk values to show that a missing text resets them to null and 0.
  const char* t = "?";
  int32_t n = 5;
  EXPECT_EQ(xml_get_text(a, &t, &n), kXmlTextMissing);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(n, 0);
}

TEST(XmlEdit, AttributesAndCopies) {
  Tree doc = parse("<a p='1' q='2' r='3'><b>t<!--c--><d>u</d></b></a>");
  XmlNode* a = doc->first_child;
  xml_remove_attribute(a, "q");
  ASSERT_EQ(xml_set_attribute(a, "p", "9"), 0u);
  // Adding doesn't look for an existing name, so a now has two p attributes; setting, by contrast,
  // changed the first one in place and kept its position.
  ASSERT_EQ(xml_add_attribute(a, "p", "10"), 0u);
  EXPECT_EQ(dump(a).substr(0, dump(a).find('\n')), "1:a [p=9] [r=3] [p=10]");
  Tree other = parse("<o/>");
  // Copies carry names, texts and element children, not comments or
  // attributes.
  xml_copy_node(other->first_child, a->first_child);
  EXPECT_EQ(dump(other->first_child), "1:o\n 1:b {t}\n  1:d {u}\n");
  XmlNode* cursor = other->first_child->first_child;
  // The release hands the parsed document over to the splice, so the temporary Tree no longer
  // frees it. The node under the cursor is replaced by the document's element; its attribute
  // survives, unlike in a copy, and the comments around it are dropped.
  EXPECT_EQ(xml_splice_document(&cursor, parse("<!--x--><n k='v'/><!--y-->").release()), 0u);
  EXPECT_EQ(dump(other->first_child), "1:o\n 1:n [k=v]\n");
}

TEST(XmlText, NumbersAndComparisons) {
  Tree doc = parse("<a><n>123</n><m>Hello</m></a>");
  XmlNode* n = xml_child(doc->first_child, "n");
  XmlNode* m = xml_child(doc->first_child, "m");
  EXPECT_EQ(xml_text_to_int(n), 123);
  EXPECT_EQ(xml_text_casecmp(m, "HELLO"), 0);
  // A prefix in either direction must not count as equal, because node text is compared by its
  // length.
  EXPECT_NE(xml_text_casecmp(m, "HELL"), 0);
  EXPECT_NE(xml_text_casecmp(m, "HELLOS"), 0);
  EXPECT_EQ(xml_text_casecmp(nullptr, "x"), -1);
  char* copy = nullptr;
  int32_t len = 0;
  // The text comes back as a separate heap copy that the caller frees; the tree keeps its own.
  ASSERT_EQ(xml_child_text(doc->first_child, "m", &copy, &len), 0u);
  EXPECT_STREQ(copy, "Hello");
  heap_free(copy);
  EXPECT_EQ(xml_child_text(doc->first_child, "zz", &copy, &len), kXmlNotFound);
  char out[16];
  // The full result "a&lt;&apos;" would take 11 bytes. With room for 8 the output is cut inside
  // the last entity, and the return value is the count actually written.
  EXPECT_EQ(xml_escape("a<'", 3, out, 8), 8u);
  EXPECT_EQ(std::string(out, 8), "a&lt;&ap");
  // 6 for the quote, 5 for the ampersand, 4 for the less-than sign and 1 for x.
  EXPECT_EQ(xml_escaped_length("\"&<x", 4), 16u);
}

// Zero stands for a real 0, for no text and for text that is refused, so a caller can't tell these
// apart from the result. Signs and blanks count as other bytes, even around a valid number. The
// limit applies to the value and not to the digit count, which is why leading zeros do no harm.
TEST(XmlText, NumbersOutsideTheRangeOrWithOtherBytesGiveTheZeroOfNoText) {
  const struct {
    const char* text;
    int32_t want;
  } cases[] = {
      {"2147483647", 2147483647},
      {"0000000000002147483647", 2147483647},
      {"2147483648", 0},
      {"4294967301", 0},  // 5 after a 32-bit wrap
      {"999999999999999999999999999999", 0},
      {"-5", 0},
      {"+5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"5x", 0},
      {"x", 0},
      {"0", 0},
      {"7", 7},
  };
  for (const auto& c : cases) {
    Tree doc = parse(std::string("<a><n>") + c.text + "</n><e/></a>");
    EXPECT_EQ(xml_text_to_int(xml_child(doc->first_child, "n")), c.want) << c.text;
  }
  Tree doc = parse("<a><e/></a>");
  EXPECT_EQ(xml_text_to_int(xml_child(doc->first_child, "e")), 0);
}

}  // namespace
}  // namespace vorn
