// The list sort: counts given and counted, empty lists, a count that is not
// the list's, equal nodes kept in order, and the back links of a doubly
// linked list.

#include "tools/common/lists/list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vorn {
namespace {

// Checks list_sort on small heap lists. Each test turns a vector of keys into nodes with build,
// passes the address of the head so that the sort can replace it, then walks the result and hands
// the nodes to list_free_nodes. One node type carries a tag that the comparison ignores, the other
// a back link.
struct Single {
  Single* next;
  int key;
  int tag;
};

struct Double {
  Double* next;
  Double* prev;
  int key;
};

// The plain subtraction cannot overflow for the small keys used here, 0 to 9.
int by_key(Single* const* a, Single* const* b) { return (*a)->key - (*b)->key; }
int by_key_d(Double* const* a, Double* const* b) { return (*a)->key - (*b)->key; }

template <typename Node>
Node* build(const std::vector<int>& keys) {
  Node* head = nullptr;
  // Walks the keys backwards and pushes each node at the head, so the list ends up in the vector's
  // order; no keys give a null list.
  for (size_t i = keys.size(); i-- > 0;) {
    auto* n = static_cast<Node*>(heap_alloc(sizeof(Node)));
    // Leaves prev null, so the back links checked later can only come from the sort.
    std::memset(n, 0, sizeof *n);
    n->key = keys[i];
    n->next = head;
    head = n;
  }
  return head;
}

std::vector<int> keys_of(const Single* n) {
  std::vector<int> out;
  for (; n != nullptr; n = n->next) out.push_back(n->key);
  return out;
}

TEST(ListSort, SortsByTheComparisonWithTheCountGivenOrCounted) {
  // A negative count asks list_sort to count; a wrong count gives -1 and leaves the order alone.
  struct Case {
    std::vector<int> keys;
    int count;
    int result;
    std::vector<int> after;
  } cases[] = {
      {{}, 0, 0, {}},
      {{}, 5, -1, {}},
      {{}, -1, -1, {}},
      {{3, 1, 2}, 3, 3, {1, 2, 3}},
      {{3, 1, 2}, -1, 3, {1, 2, 3}},
      {{5, 4, 3, 2, 1, 0}, -7, 6, {0, 1, 2, 3, 4, 5}},
      {{7}, 1, 1, {7}},
      {{3, 1, 2}, 2, -1, {3, 1, 2}},
      {{3, 1, 2}, 4, -1, {3, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys) + " count " + std::to_string(c.count));
    Single* list = build<Single>(c.keys);
    EXPECT_EQ(list_sort(&list, c.count, by_key, 0), c.result);
    EXPECT_EQ(keys_of(list), c.after);
    list_free_nodes(list);
  }
}

TEST(ListSort, EqualNodesKeepTheirOrder) {
  Single* list = build<Single>({2, 1, 2, 1, 2});
  int tag = 0;
  for (Single* n = list; n != nullptr; n = n->next) n->tag = tag++;
  ASSERT_EQ(list_sort(&list, -1, by_key, 0), 5);
  std::vector<int> tags;
  for (Single* n = list; n != nullptr; n = n->next) tags.push_back(n->tag);
  // Keys 2 1 2 1 2 carry tags 0 to 4: the ones hold 1 and 3, the twos 0, 2 and 4.
  EXPECT_EQ(tags, (std::vector<int>{1, 3, 0, 2, 4}));
  list_free_nodes(list);
}

TEST(ListSort, ADoublyLinkedListGetsItsBackLinks) {
  Double* list = build<Double>({4, 2, 9, 1});
  ASSERT_EQ(list_sort(&list, 4, by_key_d, 1), 4);
  std::vector<int> forward;
  const Double* last = nullptr;
  for (const Double* n = list; n != nullptr; n = n->next) {
    EXPECT_EQ(n->prev, last);
    forward.push_back(n->key);
    last = n;
  }
  EXPECT_EQ(forward, (std::vector<int>{1, 2, 4, 9}));
  list_free_nodes(list);
}

}  // namespace
}  // namespace vorn
