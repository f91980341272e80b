/*
 * Checks how a table name becomes a file path inside its tablespace, and how a file path becomes a
 * table name again. Tables of cases drive most of the tests: a row holds the input, the expected
 * status and the expected text, and SCOPED_TRACE names the row that failed. Forward paths mostly
 * go through run_tree, which copies the result out of the request and frees it; tests that call
 * the mapping functions directly free request.path themselves. The directory test works in a
 * temporary folder, and its steps build on the files left by earlier ones.
 */
#include "storage/space/vdb_tablespace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "runtime/base/heap.h"
#include "runtime/files/fileutil.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// Runs a path request and hands back the path (or the status as text).
struct PathResult {
  StatusCode status;
  std::string path;
  std::string message;
};

// The name and request are taken by value because tree_table_path upper-cases the name in place
// and writes its results into the request. The caller's request can therefore be used again for
// the next call. With allocate left null the path comes from the library heap, which is why
// heap_free releases it, after r has taken its copy.
PathResult run_tree(const TablespaceDef& ts, std::string name, TablespacePathRequest request = {}, bool parse = true) {
  const StatusCode s = tree_table_path(ts, name.data(), parse, request);
  PathResult r{s, request.path != nullptr ? request.path : "", request.message != nullptr ? request.message : ""};
  heap_free(request.path);
  return r;
}

TEST(TablespaceTreeNames, CompanyBranchAndRegionAreTakenApart) {
  struct Case {
    const char* name;
    StatusCode status;
    // Only the company is upper-cased by tree_name_parts itself, so "ar_ab_cust" gives "ARab".
    // Full paths show "AB" because tree_table_path upper-cases the whole name before it is split.
    const char* company_branch_region;
  } cases[] = {
      {"ar_ab_cust", kStatusOk, "ARab"},
      {"ar_ab_cust_wxyz", kStatusOk, "ARabwxyz"},
      {"ar_ab_cust_wxyz_x", kStatusOk, "ARabwxyz"},  // the region runs to the last "_"
      {"ar_ab_cust_abc", kStatusOk, "ARab"},        // the last "_" without four behind it: none
      {"ar_ab_cust_abcde", kStatusOk, "ARab"},
      {"ar_ab_my_custs_wxyz", kTablespaceStatusBadRegion, ""},
      {"ar_ab_a_b_c", kTablespaceStatusBadRegion, ""},
      {"arab_cust", kTablespaceStatusNotTreeName, ""},
      {"ar_abcust", kTablespaceStatusNotTreeName, ""},
      {"ar_ab", kTablespaceStatusNotTreeName, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These arrays get no terminating NUL, so the text is put together below with explicit
    // lengths.
    char company[2];
    char branch[2];
    char region[4];
    ASSERT_EQ(tree_name_parts(c.name, company, branch, region), c.status);
    // A name that is not a tree name returns before anything is written, so the arrays must not be
    // read after a failure.
    if (c.status != kStatusOk) continue;
    std::string got(company, 2);
    got.append(branch, 2);
    // Without a region only region[0] is set, to NUL; the other three characters stay unset and
    // may be read only behind this test.
    if (region[0] != '\0') got.append(region, 4);
    EXPECT_EQ(got, c.company_branch_region);
  }
}

// Names are refused at two points. "a/b" fails the check of the whole name, while ".._.._x" passes
// it and is refused once the split yields ".." as its company.
TEST(TablespacePaths, EachKindPlacesTheTableAndRefusesNamesLeavingIt) {
  struct Case {
    int32_t kind;
    const char* ts_path;
    const char* data_directory;
    const char* name;
    StatusCode status;
    const char* path;
  } cases[] = {
      {kTablespaceFlat, "/ts", nullptr, "ar_ab_cust", kStatusOk, "/ts/AR_AB_CUST"},
      {kTablespaceFlat, "/ts/", nullptr, "cust", kStatusOk, "/ts/CUST"},
      {kTablespaceScratch, "/ts", nullptr, "work", kStatusOk, "/ts/###WORK"},
      {kTablespaceTree, "/ts", nullptr, "ar_ab_cust", kStatusOk, "/ts/AR/AB/AR_AB_CUST"},
      {kTablespaceTree, "/ts", nullptr, "ar_ab_cust_wxyz", kStatusOk, "/ts/BRWXYZ/AR/AB/AR_AB_CUST_WXYZ"},
      {7, "/ts", nullptr, "ar_ab_cust", kStatusOk, "/ts/AR/AB/AR_AB_CUST"},  // any other kind is a tree
      {kTablespaceMapped, "/ts", nullptr, "ar_ab_cust", kStatusOk, "/ts/AR/AB/AR_AB_CUST"},  // no patterns
      {kTablespaceTree, "/ts", nullptr, "ar_ab_my_custs_wxyz", kTablespaceStatusBadRegion, ""},
      {kTablespaceTree, "/ts", nullptr, "arab_cust", kTablespaceStatusNotTreeName, ""},
      // A relative tablespace lies under the data directory; absolute ones do not.
      {kTablespaceFlat, "ts", "/data", "cust", kStatusOk, "/data/ts/CUST"},
      {kTablespaceFlat, "ts", "/data/", "cust", kStatusOk, "/data/ts/CUST"},
      {kTablespaceFlat, "\\ts", "/data", "cust", kStatusOk, "\\ts/CUST"},
      {kTablespaceFlat, "C:\\ts", "/data", "cust", kStatusOk, "C:\\ts/CUST"},
      // Names that would leave the directory.
      {kTablespaceFlat, "/ts", nullptr, "../x", kTablespaceStatusBadName, ""},
      {kTablespaceFlat, "/ts", nullptr, "a/b", kTablespaceStatusBadName, ""},
      {kTablespaceFlat, "/ts", nullptr, "a\\b", kTablespaceStatusBadName, ""},
      {kTablespaceFlat, "/ts", nullptr, "..", kTablespaceStatusBadName, ""},
      {kTablespaceTree, "/ts", nullptr, ".._.._x", kTablespaceStatusBadName, ""},
      {kTablespaceTree, "/ts", nullptr, "ar_ab_x_..\\._", kTablespaceStatusBadName, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablespaceDef ts;
    ts.ts_kind = c.kind;
    ts.ts_path = c.ts_path;
    TablespacePathRequest request;
    // Without this flag the folder check returns at once and the path starts at the table's own
    // part, with neither ts_path nor data_directory in front.
    request.use_directory = true;
    request.data_directory = c.data_directory;
    // The default parse = true also means that no folders are made, so a folder reported as not
    // found does not fail the request.
    const PathResult r = run_tree(ts, c.name, request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.path, c.path);
  }
}

TEST(TablespacePaths, TreeWithoutParseMakesTheDirectoriesAndRefusesAFileInTheirPlace) {
  test::EnvVar native_paths("VORN_PLATFORM_ROOT", nullptr);  // the tree's paths are native ones
  test::TempDir dir;
  TablespaceDef ts;
  ts.ts_kind = kTablespaceTree;
  ts.ts_path = dir.path();
  TablespacePathRequest request;
  request.use_directory = true;
  // With parse off the name is not taken apart: "cust" is no tree name, and these three fields
  // alone choose the folders.
  std::memcpy(request.company, "AR", 2);
  std::memcpy(request.branch, "AB", 2);
  std::memcpy(request.region, "WXYZ", 4);
  PathResult r = run_tree(ts, "cust", request, false);
  ASSERT_EQ(r.status, kStatusOk);
  EXPECT_EQ(r.path, dir.path() + "/BRWXYZ/AR/AB/CUST");
  int type = 0;
  ASSERT_EQ(path_type(dir.file("BRWXYZ/AR/AB").c_str(), &type), 1);
  EXPECT_EQ(type, kFileTypeDirectory);

  // A plain file where the branch directory belongs.
  request.region[0] = '\0';
  // The first call put its folders below BRWXYZ, so AR does not exist directly in the temporary
  // folder yet.
  ASSERT_EQ(path_type(dir.file("AR").c_str(), nullptr), 0);
  // Makes AR/AB, and with it the AR folder that the stream below needs, since opening a file
  // creates no directories.
  run_tree(ts, "cust", request, false);
  std::ofstream(dir.file("AR/CD")) << "x";
  std::memcpy(request.branch, "CD", 2);
  r = run_tree(ts, "cust", request, false);
  EXPECT_EQ(r.status, kTablespaceStatusNotDirectory);
  EXPECT_EQ(r.message, "corrupted tree - not a directory 1");

  // A directory that cannot be made: its parent is a file.
  ts.ts_path = dir.file("AR/CD");
  std::memcpy(request.branch, "EF", 2);
  r = run_tree(ts, "cust", request, false);
  EXPECT_EQ(r.status, kTablespaceStatusMakeDirectory);
  EXPECT_EQ(r.message, "could not make directory in TREE structure");
}

TEST(TablespacePatterns, MalformedPatternsMatchNothing) {
  // In order: a digit, an unclosed "[", a "]" without its "[", two capitals with no separator, an
  // optional part without one, two separators in a row, a separator with no part behind it, nested
  // brackets, and no part at all.
  for (const char* pattern : {"CC_B2", "CC[_BB", "CC_BB]", "CCBB", "CC[BB]", "CC__BB", "CC_", "[_CC[_BB]]", ""}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(pattern_parse(pattern).has_value());
    EXPECT_FALSE(pattern_match_parse(pattern, "AR_AB").has_value());
  }
  EXPECT_TRUE(pattern_parse("CCbb").has_value());  // only two capitals need a separator
  EXPECT_TRUE(pattern_parse("CC_BB[_RRRR]").has_value());
  // A separator waiting in front of "[" goes to the part inside, so this yields the same parts as
  // the pattern above.
  EXPECT_TRUE(pattern_parse("CC_BB_[RRRR]").has_value());
}

// Matching fills the parts from left to right, and a separator in the name may skip optional
// parts. In "AR_AB_CUST" the second "_" passes over [.RRRR] and starts TTTT. When building, an
// optional part without a value is left out together with its separator.
TEST(TablespacePatterns, NamesMatchAndBuildByLetterAndLength) {
  struct Case {
    const char* name_pattern;
    const char* name;
    const char* path_pattern;
    const char* built;  // "" when the name does not match or nothing is built
  } cases[] = {
      {"CC_BB_TTTT", "AR_AB_CUST", "BB/CC/TTTT", "AB/AR/CUST"},
      {"CC_BB_TTTT", "AR_AB_CUS", "BB/CC/TTTT", "AB/AR/CUS"},
      {"CC_BB_tttt", "AR_AB_CU", "BB/CC/tttt", "AB/AR/CU__"},  // lower-case parts are padded
      {"CC_BB_TTTT", "AR_AB_CUSTS", "BB/CC/TTTT", ""},        // longer than its part
      {"CC_BB_TTTT", "AR_AB", "BB/CC/TTTT", ""},              // a required part missing
      {"CC_BB_TTTT", "AR-AB_CUST", "BB/CC/TTTT", ""},         // the wrong separator
      {"CC_BB[.RRRR]_TTTT", "AR_AB_CUST", "CC/BB/TTTT", "AR/AB/CUST"},
      {"CC_BB[.RRRR]_TTTT", "AR_AB.WXYZ_CUST", "RRRR/CC/BB/TTTT", "WXYZ/AR/AB/CUST"},
      {"CC_BB[.RRRR]_TTTT", "AR_AB_CUST", "[RRRR/]CC/BB/TTTT", ""},  // "[" needs its separator first
      {"CC_BB[.RRRR]_TTTT", "AR_AB_CUST", "BB[/RRRR]/CC/TTTT", "AB/AR/CUST"},
      {"CCbb", "ARab", "bb/CC", "ab/AR"},
      {"CC_BB", "AR_AB", "CC/BBB", ""},  // a value pairs by letter and length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name_pattern) + " " + c.name + " -> " + c.path_pattern);
    char buffer[64] = "junk";
    // A failed match never reaches the buffer, which then still holds "junk", so n and not the
    // buffer's text tells whether something was built.
    size_t n = 0;
    if (const auto values = pattern_match_parse(c.name_pattern, c.name))
      n = pattern_build_and_free(*values, c.path_pattern, buffer, sizeof buffer);
    EXPECT_EQ(std::string(n != 0 ? buffer : ""), c.built);
  }
  const auto values = pattern_match_parse("CC_BB_TTTT", "AR_AB_CUST");
  ASSERT_TRUE(values.has_value());
  char small[10];
  EXPECT_EQ(pattern_build_and_free(*values, "CC/BB/TTTT", small, sizeof small), 0u);  // 10 + NUL do not fit
  // A result that does not fit is dropped whole and leaves an empty text, not a shortened path.
  EXPECT_EQ(small[0], '\0');
}

TEST(TablespaceMapped, NamesMapToPathsAndBack) {
  TablespaceDef ts;
  ts.ts_kind = kTablespaceMapped;
  ts.ts_path = "/srv/ts";
  ts.ts_prefix = "/SRV/ts";
  ts.ts_name_pattern = "CC_BB_TTTTTTTT";
  ts.ts_path_pattern = "CC/BB/TTTTTTTT";
  ASSERT_TRUE(tablespace_is_mapped(ts));

  // Pattern matching keeps the case of its input; the capitals come from tree_table_path, which
  // upper-cases the name before handing it to tablespace_map_path.
  PathResult r = run_tree(ts, "ar_ab_cust", {.use_directory = true});
  ASSERT_EQ(r.status, kStatusOk);
  EXPECT_EQ(r.path, "/srv/ts/AR/AB/CUST");

  struct Back {
    const char* path;
    // Stripping also drops one separator behind the prefix. Left in place, it would end the first
    // part while that is still empty, and the match would fail.
    bool strip;
    StatusCode status;
    const char* name;
  } backs[] = {
      {"/srv/ts/AR/AB/CUST", true, kStatusOk, "AR_AB_CUST"},
      {"\\srv\\TS/AR/AB/CUST", true, kStatusOk, "AR_AB_CUST"},  // the prefix: case-blind, either separator
      {"/other/AR/AB/CUST", true, kTablespaceStatusPrefix, ""},
      {"AR/AB/CUST", false, kStatusOk, "AR_AB_CUST"},
      {"AR/AB/CUSTOMERS1", false, kTablespaceStatusNoPathMatch, ""},
  };
  for (const Back& b : backs) {
    SCOPED_TRACE(b.path);
    // A fresh request for every row keeps path null when the call fails, so no pointer freed in an
    // earlier row is read.
    TablespacePathRequest request;
    request.strip_prefix = b.strip;
    EXPECT_EQ(tablespace_map_name(ts, b.path, request), b.status);
    EXPECT_EQ(std::string(request.path != nullptr ? request.path : ""), b.name);
    heap_free(request.path);
  }

  // A name the name pattern does not take, and a path pattern that builds nothing.
  r = run_tree(ts, "arab_cust", {});
  // "ARAB" overruns the two characters of CC before any "_" is seen.
  EXPECT_EQ(r.status, kTablespaceStatusNoNameMatch);
  // This pattern parses, but XX is a required part for which the name supplies no value, so
  // nothing is built.
  ts.ts_path_pattern = "CC/XX/TTTTTTTT";
  r = run_tree(ts, "ar_ab_cust", {});
  EXPECT_EQ(r.status, kTablespaceStatusEmptyPath);
}

TEST(TablespaceMapped, KindHintsServeTablespacesThatAreNotMapped) {
  TablespaceDef flat;
  flat.ts_path = "/ts";
  TablespacePathRequest request;
  request.use_directory = true;
  // The hint makes tablespace_map_path build a tree definition with the same ts_path and run the
  // tree rules on a copy of the name, although the tablespace itself is flat.
  request.kind_hint = kTablespaceHintTree;
  ASSERT_EQ(tablespace_map_path(flat, "ar_ab_cust", request), kStatusOk);
  EXPECT_STREQ(request.path, "/ts/AR/AB/AR_AB_CUST");
  heap_free(request.path);

  // Resetting the request drops its path pointer, so the block has to be freed first.
  request = {};
  request.kind_hint = kTablespaceHintPath;
  ASSERT_EQ(tablespace_map_path(flat, "/any/where/x.vdb", request), kStatusOk);
  // Under this hint the name is copied unchanged: no upper-casing, no directory in front and no
  // check for separators.
  EXPECT_STREQ(request.path, "/any/where/x.vdb");
  heap_free(request.path);

  request = {};
  ASSERT_EQ(tablespace_map_name(flat, "/ts/AR/AB/AR_AB_CUST", request), kStatusOk);
  EXPECT_STREQ(request.path, "AR_AB_CUST");
  heap_free(request.path);
  // The null check returns before request.path is written. The pointer still names the block freed
  // above and must not be freed again.
  EXPECT_EQ(tablespace_map_name(flat, nullptr, request), kTablespaceStatusNullPath);
}

TEST(TablespaceBaseNames, BaseNameIsBehindTheLastSeparatorOfEitherKind) {
  EXPECT_STREQ(path_base_name("a/b\\c"), "c");
  EXPECT_STREQ(path_base_name("c"), "c");
  EXPECT_STREQ(path_base_name("a/"), "");
  EXPECT_EQ(path_base_name_trim("/x/y/TABLE.vdb", ".vdb"), "TABLE");
  // The cut comes before the search for the base name: "/x.vdb/y/TABLE" becomes "/x", whose base
  // name is "x".
  EXPECT_EQ(path_base_name_trim("/x.vdb/y/TABLE", ".vdb"), "x");  // cut at the first occurrence first
}

}  // namespace
}  // namespace vorn
