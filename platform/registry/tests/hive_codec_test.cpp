// The hive text form: exact bytes of the encoder, what the decoder accepts and
// refuses, and that every byte survives a round trip.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/registry/plat_hive_codec.h"
#include "platform/registry/plat_registry.h"

namespace vorn::plat {
namespace {

// The folded name is the map key, the same form the decoder's tree is searched by ("K" is found at
// "k"), so siblings added here must differ in more than case. The parent owns the new node, and
// the returned pointer is only borrowed from it.
HiveNode* add_key(HiveNode& parent, const std::string& name, uint32_t owner, bool open = false) {
  auto kid = std::make_unique<HiveNode>();
  kid->name = name;
  kid->owner = owner;
  kid->open = open;
  // Taken before the move below, which leaves kid null.
  HiveNode* raw = kid.get();
  parent.kids.emplace(hive_fold(name), std::move(kid));
  return raw;
}

TEST(HiveCodec, EncoderWritesKeysParentsFirstInNameOrderAndQuotesBytes) {
  HiveNode root;
  HiveNode* sw = add_key(root, "SOFTWARE", 0);
  // Added before "Alpha", yet expected after it in the text: keys are written in folded name
  // order, while values keep the order they were pushed in.
  HiveNode* b = add_key(*sw, "beta", 1000, true);
  add_key(*sw, "Alpha", 0);
  // The explicit length 10 keeps the final NUL, which a plain literal would lose. The quote,
  // percent sign and NUL come out as %22, %25 and %00; the backslash and the blank stay as they
  // are.
  b->values.push_back({"Path", REG_SZ, std::string("C:\\d \"x\"%\0", 10)});
  b->values.push_back({"", REG_DWORD, std::string("\x01\x00\x00\x00", 4)});
  // Type 99 has no REG_ name, so its number is written. The bytes sit at the edges of the
  // printable range: 0x1F and 0x7F are escaped, the blank (0x20) and ~ (0x7E) are not.
  b->values.push_back({"odd", 99, "\x7f\x1f~ "});
  // Old text in the buffer shows that the encoder replaces its output rather than appending to it.
  std::string out = "left over";
  hive_encode(root, 7, out);
  EXPECT_EQ(out,
            "vorn-registry-hive 1 generation 7\n"
            "key \"\" owner 0\n"
            "key \"SOFTWARE\" owner 0\n"
            "key \"SOFTWARE\\Alpha\" owner 0\n"
            "key \"SOFTWARE\\beta\" owner 1000 open\n"
            "value \"Path\" REG_SZ \"C:\\d %22x%22%25%00\"\n"
            "value \"\" REG_DWORD \"%01%00%00%00\"\n"
            "value \"odd\" 99 \"%7F%1F~ \"\n");
}

TEST(HiveCodec, EveryByteAndEveryTypeSurviveARoundTrip) {
  HiveNode root;
  HiveNode* k = add_key(root, "K", 5);
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  // The last two types have no REG_ name here; 0xFFFFFFFF is the largest a uint32_t holds.
  const uint32_t types[] = {REG_NONE, REG_SZ,       REG_EXPAND_SZ, REG_BINARY, REG_DWORD,  REG_DWORD_BIG_ENDIAN,
                            REG_LINK, REG_MULTI_SZ, REG_QWORD,     12,         0xFFFFFFFFu};
  // Each name carries its type number because values of one name would be merged on decoding and
  // the counts below would differ.
  for (uint32_t t : types) k->values.push_back({"v" + std::to_string(t), t, all});
  // Bytes 32 to 126, so the name itself holds a quote, a percent sign and a backslash; its data is
  // empty, the other extreme from the 256 bytes above.
  k->values.push_back({all.substr(32, 95), REG_SZ, ""});  // a name of every printable byte
  std::string text;
  // A generation above 4294967295 fails if any step narrows it to 32 bits.
  hive_encode(root, 123456789012345ull, text);
  std::unique_ptr<HiveNode> back;
  uint64_t generation = 0;
  ASSERT_TRUE(hive_decode(text, 0, back, generation));
  EXPECT_EQ(generation, 123456789012345ull);
  const HiveNode& bk = *back->kids.at("k");
  EXPECT_EQ(bk.name, "K");
  EXPECT_EQ(bk.owner, 5u);
  // Must stop the test on a mismatch, as the loop indexes both lists by the same i.
  ASSERT_EQ(bk.values.size(), k->values.size());
  for (size_t i = 0; i < bk.values.size(); ++i) {
    EXPECT_EQ(bk.values[i].name, k->values[i].name);
    EXPECT_EQ(bk.values[i].type, k->values[i].type);
    EXPECT_EQ(bk.values[i].data, k->values[i].data);
  }
  // Encoding the decoded tree again also covers what is not compared field by field, such as the
  // root's owner.
  std::string again;
  hive_encode(*back, generation, again);
  EXPECT_EQ(again, text);
}

TEST(HiveCodec, DecoderReadsHandEditedTextAndTheLastOfRepeatedValues) {
  const std::string text =
      "vorn-registry-hive 1\n"
      "# written by hand\n"
      "\n"
      "key \"A\\\\B\" owner 12\n"  // empty components and a missing parent
      "value \"v\" REG_SZ \"first\"\n"
      "value \"w\" REG_SZ \"\"\n"
      "value \"V\" 42 \"x%0a\"\n";
  std::unique_ptr<HiveNode> root;
  // Starts at 99 so that the 0 expected for a header without a generation has to come from the
  // decoder.
  uint64_t generation = 99;
  // The 7 becomes the root's owner because the text has no key line for the root.
  ASSERT_TRUE(hive_decode(text, 7, root, generation));
  EXPECT_EQ(generation, 0u);
  EXPECT_EQ(root->owner, 7u);
  const HiveNode& b = *root->kids.at("a")->kids.at("b");
  EXPECT_EQ(b.owner, 12u);
  // Three value lines give two values: "V" matches "v" case-blind and replaces its type and data.
  // Its lower-case escape %0a is accepted, though the encoder writes upper-case digits.
  ASSERT_EQ(b.values.size(), 2u);
  EXPECT_EQ(b.values[0].name, "v");  // the first one's name and place
  EXPECT_EQ(b.values[0].type, 42u);
  EXPECT_EQ(b.values[0].data, "x\n");
  EXPECT_EQ(b.values[1].name, "w");
}

TEST(HiveCodec, DecoderRefusesWhatDoesNotParse) {
  const char* broken[] = {
      "",
      "not a hive\n",
      "vorn-registry-hive 1",                                                    // no line end
      "vorn-registry-hive 2\n",                                                  // another version
      "vorn-registry-hive 1 generation x\n",                                     // a bad generation
      "vorn-registry-hive 1 generation 1 more\n",                                // words after it
      "vorn-registry-hive 1\nvalue \"v\" REG_SZ \"x\"\n",                        // a value before any key
      "vorn-registry-hive 1\nkey \"A\" owner 0\nvalue \"v\" REG_SZ \"x%G0\"\n",  // a bad escape
      "vorn-registry-hive 1\nkey \"A\" owner 0\nvalue \"v\" REG_SZ \"x%0\"\n",   // a cut escape
      "vorn-registry-hive 1\nkey \"A\" owner 0\nvalue \"v\" REG_SZ \"x\n",       // no closing quote
      "vorn-registry-hive 1\nkey \"A\" owner 0\nvalue \"v\" REG_SZ  \"x\"\n",    // two blanks
      "vorn-registry-hive 1\nkey \"A\" owner 0\nvalue \"v\" 4294967296 \"\"\n",  // a type too large
      "vorn-registry-hive 1\nkey \"A\" owner x\n",                               // a bad owner
      "vorn-registry-hive 1\nkey \"A\" owner 4294967296\n",                      // an owner too large
      "vorn-registry-hive 1\nkey \"A\" owner 0 shut\n",                          // an unknown flag
      "vorn-registry-hive 1\nkey A owner 0\n",                                   // no quotes
      "vorn-registry-hive 1\nkeys \"A\" owner 0\n",                              // an unknown record
  };
  for (const char* text : broken) {
    std::unique_ptr<HiveNode> root;
    uint64_t generation = 0;
    EXPECT_FALSE(hive_decode(text, 0, root, generation)) << text;
  }
  // One character over the name limit; the path test below shows that a name of exactly
  // kHiveMaxKeyName passes.
  std::string long_name = "vorn-registry-hive 1\nkey \"" + std::string(kHiveMaxKeyName + 1, 'n') + "\" owner 0\n";
  std::unique_ptr<HiveNode> root;
  uint64_t generation = 0;
  EXPECT_FALSE(hive_decode(long_name, 0, root, generation));
}

// A key path is at most kHiveMaxDepth components deep: a hive whose key line
// goes deeper (a hostile one of 10,500 components, 21 KB) is refused as
// corrupt at once, and the deepest allowed key survives a round trip.
TEST(HiveCodec, AKeyPathDeeperThanAHiveHoldsIsRefused) {
  // Only the deepest key gets a line, for example k\k\k for depth 3, so the decoder has to make
  // every parent itself.
  auto hive_of_depth = [](size_t depth) {
    std::string path;
    for (size_t i = 0; i < depth; ++i) path += i == 0 ? "k" : "\\k";
    return "vorn-registry-hive 1\nkey \"" + path + "\" owner 0\nvalue \"v\" REG_SZ \"x\"\n";
  };
  // The first depth is just past the limit, the second far beyond it.
  for (size_t depth : {kHiveMaxDepth + 1, size_t{10500}}) {
    std::unique_ptr<HiveNode> root;
    uint64_t generation = 0;
    EXPECT_FALSE(hive_decode(hive_of_depth(depth), 0, root, generation)) << depth;
  }
  std::unique_ptr<HiveNode> root;
  uint64_t generation = 0;
  ASSERT_TRUE(hive_decode(hive_of_depth(kHiveMaxDepth), 0, root, generation));
  std::string text;
  hive_encode(*root, 3, text);
  std::unique_ptr<HiveNode> again;
  ASSERT_TRUE(hive_decode(text, 0, again, generation));
  EXPECT_EQ(generation, 3u);
  const HiveNode* n = again.get();
  size_t depth = 0;
  // Each node has a single kid, so following the first one down counts the levels.
  while (!n->kids.empty()) {
    n = n->kids.begin()->second.get();
    ++depth;
  }
  EXPECT_EQ(depth, kHiveMaxDepth);
  ASSERT_EQ(n->values.size(), 1u);
  EXPECT_EQ(n->values[0].data, "x");
}

TEST(HiveCodec, PathsSplitAtBackslashesSkippingEmptyComponents) {
  std::vector<std::string> parts;
  EXPECT_EQ(hive_split_path("\\\\SOFTWARE\\\\Vorn\\", parts), ERROR_SUCCESS);
  EXPECT_EQ(parts, (std::vector<std::string>{"SOFTWARE", "Vorn"}));
  EXPECT_EQ(hive_split_path(nullptr, parts), ERROR_SUCCESS);
  // The two names of the previous call are gone: a null path succeeds and empties the list.
  EXPECT_TRUE(parts.empty());
  std::string at_limit(kHiveMaxKeyName, 'k');
  EXPECT_EQ(hive_split_path(at_limit.c_str(), parts), ERROR_SUCCESS);
  // The limit applies to each component, so a short first name does not help the long second one.
  std::string too_long = "a\\" + std::string(kHiveMaxKeyName + 1, 'k');
  EXPECT_EQ(hive_split_path(too_long.c_str(), parts), ERROR_INVALID_PARAMETER);
  std::string deepest = "k";
  // Starts at 1 because the string already holds one component; the result has exactly
  // kHiveMaxDepth, and one more is refused below.
  for (size_t i = 1; i < kHiveMaxDepth; ++i) deepest += "\\k";
  EXPECT_EQ(hive_split_path(deepest.c_str(), parts), ERROR_SUCCESS);
  EXPECT_EQ(parts.size(), kHiveMaxDepth);
  EXPECT_EQ(hive_split_path((deepest + "\\k").c_str(), parts), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(hive_same_name("Software\\VORN", "SOFTWARE\\vorn"));
  EXPECT_FALSE(hive_same_name("a", "ab"));
  EXPECT_EQ(hive_fold("MiXeD-Ä"), "mixed-Ä");  // only A-Z fold
}

}  // namespace
}  // namespace vorn::plat
