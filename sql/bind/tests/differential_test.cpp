// The differential test of the query engine: a few hundred queries made by
// a small grammar from a fixed seed run over the same generated rows in the
// engine (once over the type-7 database, once over the old-format one) and
// in SQLite, and must give the same rows: as multisets, or in order when
// ORDER BY names every output column.
//
// The data: diff_tables.py (storage/tests/fixtures/gen) writes the tables
// ITEMS, SALES and GROUPS in both formats and the same rows as SQL text.
// Each query is prepared, executed and fetched through the statement
// interface, as a caller does, under whatever planner is registered, and
// read through its output column descriptors; every fourth query runs again
// at optimisation level 1 (the written order, nothing placed). Values are compared as text:
// integers exactly, reals (decimals, sums and averages of decimals) to 10
// significant digits, dates as YYYY-MM-DD, text without trailing blanks.
//
// Where the dialect and SQLite differ by rule, the generator either keeps
// away from the case or gives SQLite a text that asks for the dialect's
// answer; each such rule is named where the generator applies it:
//  - ORDER BY: a NULL sorts after every value ascending, so first
//    descending; SQLite is asked for NULLS LAST / NULLS FIRST.
//  - AVG of integers is an integer here (the sum divided by the count,
//    truncated toward zero); SQLite is asked for CAST(AVG(x) AS INTEGER).
//  - MIN and MAX take numbers and dates, not texts.
//  - LIKE tells case apart (SQLite is told so), and "[...]" in a pattern is
//    a set of characters here, plain text in SQLite: no pattern holds "[".
//  - The grammar has no INNER JOIN and no AS before a correlation name:
//    inner joins are comma joins with their condition in WHERE.
//  - An IN list holds literals, and a sign is no part of a literal: the
//    list's numbers are not negative.
//  - An unqualified name in a sub-query is looked up among the sub-query's
//    own tables only: a correlated sub-query names the enclosing query's
//    columns qualified.
//  - DAY and NAME are keywords: the tables' columns are named otherwise.
//  - Integer arithmetic is 32-bit, and a division by zero is an error here
//    (NULL in SQLite): values stay small and divisors are non-zero
//    constants; a division has integer operands only (a NUMBER operand
//    makes the division real here, integral in SQLite).
//
// VORN_TEST_SEED sets the seed of the queries (printed either way);
// VORN_DIFF_QUERIES the number of queries per database.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "sql/bind/tests/query_fixture.h"
#include "sql/bind/tests/sqlite_oracle.h"
#include "storage/field/vdb_dates.h"

namespace vorn::test {
namespace {

inline constexpr const char* kDiffConfig = R"(<?xml version="1.0"?>
<vconf>
  <services>
    <service>
      <name>d7</name>
      <catalogue>/db7d/catalog.vdb</catalogue>
      <permissions>/db7d/perms.vdb</permissions>
      <dbauser>dba</dbauser>
      <default>main</default>
      <tablespaces>
        <tablespace><name>main</name><location>/db7d/flat</location><type>flat</type></tablespace>
      </tablespaces>
    </service>
    <service><name>dold</name><catalog>/vornd/catalog.vdb</catalog><permissions>/vornd/perms.vdb</permissions></service>
  </services>
</vconf>
)";

constexpr uint64_t kDefaultSeed = 20261214;
constexpr int kDefaultQueries = 250;
// Every this many queries one runs a second time at optimisation level 1.
constexpr int kWrittenOrderEvery = 4;
// Rows fetched at most from one query (every generated query gives fewer).
constexpr int kRowLimit = 20000;

// A real as the comparison writes it: 10 significant digits, no trailing
// zeros, no negative zero.
std::string diff_real_text(double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", x);
  std::string s = text;
  if (s == "-0") s = "0";
  return s;
}

// ---- The query grammar ---------------------------------------------------------------------

enum class Kind { Int, NullInt, Dec, Text, Date };

struct ColumnDef {
  const char* name;
  Kind kind;
  int low, high;  // the range constants are drawn from (numbers)
};

struct TableDef {
  const char* name;
  std::vector<ColumnDef> columns;
};

const TableDef kItems{"ITEMS",
                      {{"ID", Kind::Int, 1, 330},
                       {"GRP", Kind::Int, -5, 10},
                       {"QTY", Kind::NullInt, -30, 60},
                       {"TAG", Kind::Text, 0, 0},
                       {"PRICE", Kind::Dec, -500, 500},
                       {"IDATE", Kind::Date, 0, 0}}};
const TableDef kSales{"SALES",
                      {{"SNO", Kind::Int, 1, 210},
                       {"ITEM", Kind::Int, 1, 420},
                       {"CODE", Kind::Text, 0, 0},
                       {"AMT", Kind::NullInt, -20, 40},
                       {"SDATE", Kind::Date, 0, 0}}};
const TableDef kGroups{"GROUPS",
                       {{"GRP", Kind::Int, -5, 12}, {"LABEL", Kind::Text, 0, 0}, {"CAP", Kind::NullInt, 0, 50}}};

const char* const kWords[] = {"bolt",  "nut",  "washer", "gear", "spring", "axle",  "cam",   "pin",
                              "rivet", "Gear", "hub",    "shim", "zz",     "alpha", "gamma", "theta"};
const char* const kPatterns[] = {"b%", "%t", "_ut", "%e%", "G%", "g%r", "%a%", "s___", "%", "pin", "%in%", "h_b", "%a"};
// Decimal constants: values the rows hold (0.00, 1.00, 2.50, 9.99) and others.
const char* const kDecimals[] = {"0", "1", "2.5", "9.99", "-3.25", "12.5", "100", "-250.75", "42.42", "-0.5"};

bool numeric(Kind k) { return k == Kind::Int || k == Kind::NullInt || k == Kind::Dec; }

// Sets of kinds, one bit a kind.
constexpr int bit(Kind k) { return 1 << static_cast<int>(k); }
constexpr int kNumberKinds = bit(Kind::Int) | bit(Kind::NullInt) | bit(Kind::Dec);
constexpr int kAllKinds = kNumberKinds | bit(Kind::Text) | bit(Kind::Date);

// A table of the FROM list under its correlation name.
struct Source {
  const TableDef* table;
  std::string alias;
};

struct ColumnRef {
  std::string text;  // as written (qualified when the FROM has several tables)
  Kind kind;
  const ColumnDef* def;
};

// One generated query: the engine's text and SQLite's.
struct Query {
  std::string ours;
  std::string theirs;
  bool ordered = false;
};

// Both texts of a part of a query; most parts are the same in both.
struct Text {
  std::string ours, theirs;
  Text() = default;
  Text(const std::string& both) : ours(both), theirs(both) {}  // the same in both
  Text(std::string a, std::string b) : ours(std::move(a)), theirs(std::move(b)) {}
  Text operator+(const Text& o) const { return {ours + o.ours, theirs + o.theirs}; }
  Text operator+(const std::string& o) const { return {ours + o, theirs + o}; }
};
Text operator+(const std::string& a, const Text& b) { return {a + b.ours, a + b.theirs}; }

class QueryGenerator {
 public:
  explicit QueryGenerator(uint64_t seed) : rng_(seed) {}

  Query next() {
    const int form = pick(100);
    if (form < 22) return plain(single_source());
    if (form < 40) return plain(join_sources());
    if (form < 52) return aggregate(pick(2) == 0 ? single_source() : join_sources());
    if (form < 72) return grouped(pick(3) == 0 ? join_sources() : single_source());
    if (form < 84) return with_subquery();
    return outer_join();
  }

 private:
  int pick(int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng_)); }
  bool chance(int percent) { return pick(100) < percent; }
  template <class T, size_t N>
  const T& one_of(const T (&list)[N]) {
    return list[pick(static_cast<int>(N))];
  }

  std::vector<Source> single_source() {
    const TableDef* tables[] = {&kItems, &kItems, &kSales, &kGroups};
    return {{one_of(tables), ""}};
  }
  // Two or three tables; their join conditions go to where_joins_. Without
  // a planner every join is a nested loop that WHERE filters, so the two
  // large tables meet without a third one.
  std::vector<Source> join_sources() {
    where_joins_.clear();
    switch (pick(8)) {
      case 0:
      case 1:
        where_joins_.push_back("i.ID = s.ITEM");
        return {{&kItems, "i"}, {&kSales, "s"}};
      case 2:
      case 3:
        where_joins_.push_back("i.GRP = g.GRP");
        return {{&kItems, "i"}, {&kGroups, "g"}};
      case 4:
        where_joins_.push_back("i.GRP = g.GRP");
        where_joins_.push_back("g.CAP < h.CAP");
        return {{&kItems, "i"}, {&kGroups, "g"}, {&kGroups, "h"}};
      case 5:
        where_joins_.push_back("s.AMT = g.CAP");
        where_joins_.push_back("g.GRP = h.GRP + 1");
        return {{&kSales, "s"}, {&kGroups, "g"}, {&kGroups, "h"}};
      default:
        where_joins_.push_back(pick(2) == 0 ? "g.CAP < h.CAP" : "g.GRP = h.GRP + 1");
        return {{&kGroups, "g"}, {&kGroups, "h"}};
    }
  }

  std::string from_text(const std::vector<Source>& from) {
    std::string text;
    for (const Source& s : from) {
      if (!text.empty()) text += ", ";
      text += s.table->name;
      if (!s.alias.empty()) text += " " + s.alias;
    }
    return text;
  }

  ColumnRef column_of(const std::vector<Source>& from, int kinds = kAllKinds) {
    for (int guard = 0; guard < 100; ++guard) {
      const Source& s = from[static_cast<size_t>(pick(static_cast<int>(from.size())))];
      const ColumnDef& c = s.table->columns[static_cast<size_t>(pick(static_cast<int>(s.table->columns.size())))];
      if ((kinds & bit(c.kind)) == 0) continue;
      const std::string name = s.alias.empty() ? c.name : s.alias + "." + c.name;
      return {name, c.kind, &c};
    }
    const Source& s = from[0];
    const ColumnDef& c = s.table->columns[0];
    return {s.alias.empty() ? c.name : s.alias + "." + c.name, c.kind, &c};
  }

  // A constant of the column's kind.
  std::string constant(const ColumnRef& c) {
    switch (c.kind) {
      case Kind::Int:
      case Kind::NullInt: {
        int v = std::uniform_int_distribution<int>(c.def->low, c.def->high)(rng_);
        return std::to_string(v);
      }
      case Kind::Dec:
        return one_of(kDecimals);
      case Kind::Text:
        return std::string("'") + one_of(kWords) + "'";
      case Kind::Date: {
        char text[48];
        std::snprintf(text, sizeof text, "'%04d-%02d-%02d'", 1989 + pick(37), 1 + pick(12), 1 + pick(28));
        return text;
      }
    }
    return "0";
  }

  std::string comparison_operator() {
    const char* const ops[] = {"=", "<>", "<", ">", "<=", ">=", "!="};
    return one_of(ops);
  }

  // A single predicate over the columns of from.
  Text predicate(const std::vector<Source>& from) {
    const ColumnRef c = column_of(from);
    switch (pick(10)) {
      case 0:
      case 1:
        return Text(c.text + " " + comparison_operator() + " " + constant(c));
      case 2: {
        // Two columns that compare with each other.
        const int kinds = numeric(c.kind) ? kNumberKinds : bit(c.kind);
        const ColumnRef d = column_of(from, kinds);
        return Text(c.text + " " + comparison_operator() + " " + d.text);
      }
      case 3: {
        std::string low = constant(c);
        std::string high = constant(c);
        return Text(c.text + (chance(25) ? " NOT" : "") + " BETWEEN " + low + " AND " + high);
      }
      case 4: {
        if (c.kind == Kind::Dec || c.kind == Kind::Date)
          return Text(c.text + " " + comparison_operator() + " " + constant(c));
        // An IN list holds literals, and a literal has no sign.
        std::string list;
        const int n = 1 + pick(4);
        for (int i = 0; i < n; ++i) {
          std::string v = constant(c);
          if (v[0] == '-') v.erase(0, 1);
          list += (i > 0 ? ", " : "") + v;
        }
        return Text(c.text + (chance(30) ? " NOT" : "") + " IN (" + list + ")");
      }
      case 5: {
        const ColumnRef t = column_of(from, bit(Kind::Text));
        if (t.kind != Kind::Text) return Text(t.text + " IS NOT NULL");
        return Text(t.text + (chance(25) ? " NOT" : "") + " LIKE '" + one_of(kPatterns) + "'");
      }
      case 6: {
        const ColumnRef n = column_of(from, bit(Kind::NullInt) | bit(Kind::Text) | bit(Kind::Dec) | bit(Kind::Date));
        return Text(n.text + (chance(50) ? " IS NOT NULL" : " IS NULL"));
      }
      case 7: {
        // Arithmetic: integers only on both sides of a division.
        const ColumnRef n = column_of(from, kNumberKinds);
        if (n.kind == Kind::Int && chance(40))
          return Text(n.text + " / " + std::to_string(2 + pick(3)) + " " + comparison_operator() + " " + constant(n));
        const char* const ops[] = {" + ", " - ", " * "};
        return Text(n.text + one_of(ops) + std::to_string(1 + pick(4)) + " " + comparison_operator() + " " +
                    constant(n));
      }
      default:
        return Text(c.text + " " + comparison_operator() + " " + constant(c));
    }
  }

  // A search condition: predicates under AND, OR and NOT.
  Text condition(const std::vector<Source>& from, int depth = 0) {
    const int shape = depth >= 2 ? 0 : pick(10);
    Text c;
    if (shape < 4) {
      c = predicate(from);
    } else if (shape < 7) {
      c = "(" + condition(from, depth + 1) + " AND " + condition(from, depth + 1) + ")";
    } else {
      c = "(" + condition(from, depth + 1) + " OR " + condition(from, depth + 1) + ")";
    }
    return chance(12) ? "NOT (" + c + ")" : c;
  }

  Text where(const std::vector<Source>& from, bool optional) {
    std::vector<Text> parts;
    for (const std::string& j : where_joins_) parts.emplace_back(j);
    if (!optional || chance(80)) parts.push_back(condition(from));
    if (parts.empty()) return Text("");
    Text out(" WHERE ");
    for (size_t i = 0; i < parts.size(); ++i) out = out + (i > 0 ? " AND " : "") + parts[i];
    return out;
  }

  // ORDER BY every output column (positions 1 to n in a shuffled order):
  // the order is then fixed up to equal rows. A NULL sorts after every
  // value ascending, so first descending; SQLite is asked for that.
  Text order_by(int n) {
    std::vector<int> positions;
    for (int i = 1; i <= n; ++i) positions.push_back(i);
    std::shuffle(positions.begin(), positions.end(), rng_);
    Text out(" ORDER BY ");
    for (size_t i = 0; i < positions.size(); ++i) {
      const std::string at = (i > 0 ? ", " : "") + std::to_string(positions[i]);
      if (chance(40)) {
        out = out + Text(at + " DESC", at + " DESC NULLS FIRST");
      } else {
        out = out + Text(at, at + " NULLS LAST");
      }
    }
    return out;
  }

  // The select list of plain columns (some written as expressions).
  Text select_columns(const std::vector<Source>& from, int* count) {
    if (from.size() == 1 && chance(10)) {
      *count = static_cast<int>(from[0].table->columns.size());
      return Text("*");
    }
    const int n = 1 + pick(4);
    Text out;
    for (int i = 0; i < n; ++i) {
      const ColumnRef c = column_of(from);
      std::string item = c.text;
      if (numeric(c.kind) && chance(15)) {
        const char* const ops[] = {" + ", " - ", " * "};
        item += one_of(ops) + std::to_string(1 + pick(5));
      } else if (c.kind == Kind::Int && chance(8)) {
        item += " / " + std::to_string(2 + pick(4));
      }
      out = out + (i > 0 ? ", " : "") + item;
    }
    *count = n;
    return out;
  }

  Query finish(const Text& text, int columns) {
    Query q;
    Text t = text;
    if (chance(45)) {
      t = t + order_by(columns);
      q.ordered = true;
    }
    q.ours = t.ours;
    q.theirs = t.theirs;
    return q;
  }

  Query plain(const std::vector<Source>& from) {
    if (from.size() == 1) where_joins_.clear();
    int n = 0;
    const Text list = select_columns(from, &n);
    const Text text =
        "SELECT " + std::string(chance(20) ? "DISTINCT " : "") + list + " FROM " + from_text(from) + where(from, true);
    return finish(text, n);
  }

  // A set function over the columns of from. AVG of integers is an integer
  // here; SQLite is asked for the truncated average. MIN and MAX take
  // numbers and dates only.
  Text set_function(const std::vector<Source>& from) {
    switch (pick(7)) {
      case 0:
        return Text("COUNT(*)");
      case 1: {
        const ColumnRef c = column_of(from);
        return Text("COUNT(" + std::string(chance(30) ? "DISTINCT " : "") + c.text + ")");
      }
      case 2: {
        const ColumnRef c = column_of(from, kNumberKinds);
        return Text("SUM(" + std::string(chance(20) ? "DISTINCT " : "") + c.text + ")");
      }
      case 3:
      case 4: {
        const ColumnRef c = column_of(from, kNumberKinds | bit(Kind::Date));
        return Text(std::string(pick(2) == 0 ? "MIN(" : "MAX(") + c.text + ")");
      }
      default: {
        const ColumnRef c = column_of(from, kNumberKinds);
        const std::string distinct = chance(20) ? "DISTINCT " : "";
        const std::string avg = "AVG(" + distinct + c.text + ")";
        if (c.kind == Kind::Int) return Text(avg, "CAST(" + avg + " AS INTEGER)");
        return Text(avg);
      }
    }
  }

  Query aggregate(const std::vector<Source>& from) {
    if (from.size() == 1) where_joins_.clear();
    const int n = 1 + pick(3);
    Text list;
    for (int i = 0; i < n; ++i) list = list + (i > 0 ? ", " : "") + set_function(from);
    Query q;
    const Text text = "SELECT " + list + " FROM " + from_text(from) + where(from, true);
    q.ours = text.ours;
    q.theirs = text.theirs;
    return q;
  }

  // HAVING: a comparison of a set function with a constant, now and then
  // joined with a test of a grouping column.
  Text having(const std::vector<Source>& from, const std::vector<ColumnRef>& keys) {
    Text f = set_function(from);
    const std::string bound = std::to_string(pick(4) == 0 ? pick(20) - 5 : 1 + pick(5));
    Text out = " HAVING " + f + " " + comparison_operator() + " " + bound;
    if (chance(20)) {
      const ColumnRef& k = keys[static_cast<size_t>(pick(static_cast<int>(keys.size())))];
      if (k.kind != Kind::Text && k.kind != Kind::Date) out = out + " AND " + k.text + " > " + constant(k);
    }
    return out;
  }

  Query grouped(const std::vector<Source>& from) {
    if (from.size() == 1) where_joins_.clear();
    std::vector<ColumnRef> keys;
    const int key_count = 1 + (chance(30) ? 1 : 0);
    // Grouping columns that repeat: not a table's unique number, not a
    // decimal.
    const int kinds = kAllKinds & ~bit(Kind::Dec);
    for (int guard = 0; static_cast<int>(keys.size()) < key_count && guard < 50; ++guard) {
      ColumnRef c = column_of(from, kinds);
      const std::string name = c.def->name;
      if (name == "ID" || name == "SNO" || (c.kind == Kind::Date && chance(70))) continue;
      bool seen = false;
      for (const ColumnRef& k : keys) seen = seen || k.text == c.text;
      if (!seen) keys.push_back(c);
    }
    if (keys.empty()) keys.push_back(column_of(from, bit(Kind::Int)));
    Text list;
    Text group(" GROUP BY ");
    for (size_t i = 0; i < keys.size(); ++i) {
      list = list + (i > 0 ? ", " : "") + keys[i].text;
      group = group + (i > 0 ? ", " : "") + keys[i].text;
    }
    const int functions = 1 + pick(3);
    for (int i = 0; i < functions; ++i) list = list + ", " + set_function(from);
    Text text = "SELECT " + list + " FROM " + from_text(from) + where(from, true) + group;
    if (chance(35)) text = text + having(from, keys);
    return finish(text, static_cast<int>(keys.size()) + functions);
  }

  // A correlation predicate between a column of the sub-query's table
  // (alias inner) and one of the enclosing query's (alias outer).
  std::string correlation(const std::string& outer, const std::string& inner) {
    struct Link {
      const char* outer;
      const char* inner;
      const char* text;
    };
    static const Link kLinks[] = {
        {"i", "s", "s.ITEM = i.ID"}, {"i", "s", "s.AMT > i.QTY"}, {"i", "s", "s.CODE = i.TAG"},
        {"i", "g", "g.GRP = i.GRP"}, {"i", "g", "g.CAP < i.QTY"}, {"g", "i", "i.GRP = g.GRP"},
        {"g", "i", "i.QTY > g.CAP"}, {"g", "s", "s.AMT = g.CAP"}, {"g", "s", "s.AMT < g.GRP"},
    };
    std::vector<const Link*> fits;
    for (const Link& l : kLinks)
      if (outer == l.outer && inner == l.inner) fits.push_back(&l);
    if (fits.empty()) return "";
    return fits[static_cast<size_t>(pick(static_cast<int>(fits.size())))]->text;
  }

  // The WHERE clause of a sub-query over inner: its own condition, a
  // correlation with the enclosing query's table, both, or none (when
  // optional).
  std::string subquery_where(const std::vector<Source>& inner, const std::string& outer_alias, bool optional) {
    std::vector<std::string> parts;
    const int shape = pick(optional ? 4 : 3);
    if (shape == 0 || shape == 2) parts.push_back(condition(inner).ours);
    if (shape == 1 || shape == 2) {
      const std::string link = correlation(outer_alias, inner[0].alias);
      if (!link.empty()) parts.push_back(link);
    }
    if (parts.empty() && !optional) parts.push_back(condition(inner).ours);
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? " AND " : " WHERE ") + parts[i];
    return out;
  }

  // A sub-query predicate: IN, NOT IN or EXISTS, correlated or not.
  Query with_subquery() {
    where_joins_.clear();
    const std::vector<Source> outer =
        pick(3) == 0 ? std::vector<Source>{{&kGroups, "g"}} : std::vector<Source>{{&kItems, "i"}};
    const bool items = outer[0].table == &kItems;
    Text sub;
    switch (pick(3)) {
      case 0:
      case 1: {
        // x [NOT] IN (SELECT ...): the operand and the sub-query's column
        // compare; either may be NULL.
        struct Pair {
          const char* x;
          const char* column;
          const char* table;
          const char* alias;
        };
        const Pair item_pairs[] = {{"i.ID", "s.ITEM", "SALES", "s"},
                                   {"i.GRP", "g.GRP", "GROUPS", "g"},
                                   {"i.TAG", "s.CODE", "SALES", "s"},
                                   {"i.QTY", "s.AMT", "SALES", "s"}};
        const Pair group_pairs[] = {{"g.GRP", "i.GRP", "ITEMS", "i"}, {"g.CAP", "s.AMT", "SALES", "s"}};
        const Pair& p = items ? one_of(item_pairs) : one_of(group_pairs);
        const std::vector<Source> inner{{std::string(p.table) == "SALES"    ? &kSales
                                         : std::string(p.table) == "GROUPS" ? &kGroups
                                                                            : &kItems,
                                         p.alias}};
        const std::string inner_where = subquery_where(inner, outer[0].alias, true);
        sub = Text(std::string(p.x) + (chance(35) ? " NOT" : "") + " IN (SELECT " + p.column + " FROM " + p.table +
                   " " + p.alias + inner_where + ")");
        break;
      }
      default: {
        // [NOT] EXISTS over another table.
        const std::vector<Source> inner{{items ? (chance(50) ? &kGroups : &kSales) : (chance(50) ? &kSales : &kItems),
                                         ""}};
        const std::string alias = inner[0].table == &kGroups ? "g" : inner[0].table == &kSales ? "s" : "i";
        const std::vector<Source> aliased{{inner[0].table, alias}};
        sub = Text(std::string(chance(25) ? "NOT " : "") + "EXISTS (SELECT * FROM " + aliased[0].table->name + " " +
                   alias + subquery_where(aliased, outer[0].alias, false) + ")");
      }
    }
    int n = 0;
    const Text list = select_columns(outer, &n);
    Text filter = sub;
    if (chance(40)) filter = filter + " AND " + condition(outer);
    return finish("SELECT " + list + " FROM " + from_text(outer) + " WHERE " + filter, n);
  }

  // LEFT OUTER JOIN of two tables with its condition in ON, now and then
  // written as the RIGHT OUTER JOIN that keeps the same table's rows.
  Query outer_join() {
    where_joins_.clear();
    std::vector<Source> from;
    Text on;
    switch (pick(3)) {
      case 0:
        from = {{&kItems, "i"}, {&kGroups, "g"}};
        on = Text("i.GRP = g.GRP");
        break;
      case 1:
        from = {{&kGroups, "g"}, {&kItems, "i"}};
        on = Text("g.GRP = i.GRP");
        break;
      default:
        from = {{&kSales, "s"}, {&kItems, "i"}};
        on = Text("s.ITEM = i.ID");
        break;
    }
    if (chance(30)) on = on + " AND " + predicate({from[1]});
    int n = 0;
    const Text list = select_columns(from, &n);
    const std::string kept = std::string(from[0].table->name) + " " + from[0].alias;
    const std::string other = std::string(from[1].table->name) + " " + from[1].alias;
    Text text = "SELECT " + list + " FROM " +
                (chance(25) ? other + " RIGHT OUTER JOIN " + kept : kept + " LEFT OUTER JOIN " + other) + " ON " + on;
    if (chance(50)) text = text + " WHERE " + condition({from[0]});
    return finish(text, n);
  }

  std::mt19937_64 rng_;
  std::vector<std::string> where_joins_;
};

// ---- The test ------------------------------------------------------------------------------

class LongDifferentialQueries : public QueryTest {
 protected:
  static void SetUpTestSuite() { generate("diff_tables.py"); }
  void SetUp() override {
    QueryTest::SetUp();
    ASSERT_TRUE(write_file(root.file("vconf.xml"), kDiffConfig));
  }

  // The text of output column i of the fetched row, read through its
  // descriptor.
  std::string column_text(int32_t i) {
    const RowSet* out = sql_output_format(&cursor);
    SqlColumnInfo info{};
    if (out == nullptr || !sql_output_column(&cursor, i, &info)) return "?";
    if (out->columns[i].null_flag != 0) return "NULL";
    if (info.type == kColumnDate || info.type == kColumnComputed1) {
      int32_t day = 0;
      if (convertToInt(tree(), i, &day) == 0) return "NULL";
      char text[16];
      format_date_text(day, text);
      return text;
    }
    if (info.type == kColumnNumber || info.type == kColumnDecimal || info.type == kColumnReal) {
      double x = 0;
      if (value_get_real(tree(), i, &x) != 0) return "NULL";
      return diff_real_text(x);
    }
    return value_text(tree(), out, i);
  }

  // Runs text through the statement interface: true and its rows, or false
  // with what went wrong in *why.
  bool engine_rows(const std::string& text, std::vector<std::string>* out, std::string* why) {
    const int error = prepare(text);
    if (error != 0) {
      *why = "prepare raised " + std::to_string(error) + ": " + error_text() + " " + last_message;
      return false;
    }
    StatusCode s = sql_execute(&cursor);
    if (s != 0) {
      *why = "execute gave " + std::to_string(s) + ": " + error_text();
      return false;
    }
    const int32_t columns = sql_output_column_count(&cursor);
    for (int n = 0; n < kRowLimit; ++n) {
      s = sql_fetch(&cursor);
      if (s != 0) break;
      std::string row;
      for (int32_t i = 0; i < columns; ++i) row += (i > 0 ? "|" : "") + column_text(i);
      out->push_back(row);
    }
    if (s == kSqlExecuteRaised) {
      *why = "fetch raised " + std::to_string(cursor.statement->error_number) + ": " + error_text();
      return false;
    }
    if (s == 0 || status_module(s) != 2) {
      *why = "fetch ended with status " + std::to_string(s);
      return false;
    }
    return true;
  }

  // Runs query n in the engine and compares its rows with theirs; true when
  // they agree, else false with a test failure (what names the pass).
  bool engine_agrees(int n, const Query& q, const std::vector<std::string>& theirs, const char* what) {
    std::vector<std::string> ours;
    std::string why;
    if (!engine_rows(q.ours, &ours, &why)) {
      ADD_FAILURE() << "query " << n << what << ": " << q.ours << "\n  " << why;
      return false;
    }
    if (!same_rows(ours, theirs, q.ordered)) {
      ADD_FAILURE() << "query " << n << what << (q.ordered ? " (ordered)" : "") << ": " << q.ours
                    << "\n  SQLite: " << q.theirs << "\n  ours (" << ours.size() << " rows):" << shown(ours)
                    << "\n  SQLite's (" << theirs.size() << " rows):" << shown(theirs);
      return false;
    }
    return true;
  }

  static std::string shown(const std::vector<std::string>& rows) {
    std::string text;
    for (size_t i = 0; i < rows.size() && i < 12; ++i) text += "\n    " + rows[i];
    if (rows.size() > 12) text += "\n    ... " + std::to_string(rows.size()) + " rows";
    return text;
  }

  // Generates the queries and compares every one with SQLite over the
  // database of service.
  void compare_all(const char* service) {
    uint64_t seed = kDefaultSeed;
    if (const char* env = std::getenv("VORN_TEST_SEED")) seed = std::strtoull(env, nullptr, 0);
    int count = kDefaultQueries;
    if (const char* env = std::getenv("VORN_DIFF_QUERIES")) count = std::atoi(env);
    std::printf("differential queries over %s: seed %llu, %d queries\n", service, static_cast<unsigned long long>(seed),
                count);
    ASSERT_NO_FATAL_FAILURE(open(service));
    SqliteOracle oracle(diff_real_text);
    std::ifstream in(generated->path() + "/diff/rows.sql");
    ASSERT_TRUE(in);
    std::stringstream script;
    script << in.rdbuf();
    ASSERT_TRUE(oracle.exec(script.str()));

    QueryGenerator generator(seed);
    int failures = 0;
    size_t rows_compared = 0;
    for (int n = 0; n < count; ++n) {
      const Query q = generator.next();
      std::vector<std::string> theirs;
      if (!oracle.rows(q.theirs, &theirs)) {
        ++failures;
        continue;
      }
      rows_compared += theirs.size();
      if (!engine_agrees(n, q, theirs, "")) {
        ++failures;
        continue;
      }
      // Every few queries once more at optimisation level 1, where the
      // planner keeps the written order and places nothing.
      if (n % kWrittenOrderEvery == 0) {
        const int32_t level = sql_optimisation_level;
        sql_optimisation_level = 1;
        if (!engine_agrees(n, q, theirs, " at optimisation level 1")) ++failures;
        sql_optimisation_level = level;
      }
    }
    std::printf("%d queries, %zu rows compared, %d differ\n", count, rows_compared, failures);
  }
};

TEST_F(LongDifferentialQueries, TypeSevenDatabaseGivesSQLitesRows) { compare_all("d7"); }

TEST_F(LongDifferentialQueries, OldFormatDatabaseGivesSQLitesRows) { compare_all("dold"); }

}  // namespace
}  // namespace vorn::test
