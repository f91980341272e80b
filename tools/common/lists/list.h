// Singly and doubly linked lists of the programs' records (processes,
// modules, service providers, panic files): nodes whose first member is
// their next pointer (and, in a doubly linked list, whose member prev is the
// previous one), allocated from the library heap.
#pragma once

#include <algorithm>
#include <vector>

#include "runtime/base/heap.h"

namespace vorn {

// Sorts the list at *head by compare, which is given the addresses of two
// node pointers and answers below, equal to or above 0 as qsort's does. count
// is the number of nodes, or negative to have them counted here. The nodes
// are relinked in the sorted order (equal nodes keep their order): *head is
// the first, each next the following one, the last one's next null; with
// doubly_linked (for nodes that have a prev member) each prev is the one
// before, the first's null.
// Returns the number of nodes. An empty list gives 0 with a count of 0 and -1
// with any other count; a count that is not the number of nodes gives -1 and
// leaves the list as it was.
template <typename Node>
int list_sort(Node** head, int count, int (*compare)(Node* const* a, Node* const* b), int doubly_linked) {
  if (*head == nullptr) return count == 0 ? 0 : -1;
  std::vector<Node*> nodes;
  for (Node* n = *head; n != nullptr; n = n->next) nodes.push_back(n);
  if (count >= 0 && static_cast<size_t>(count) != nodes.size()) return -1;
  // A merge sort: a comparison that is not a strict order (paths compared
  // through a folder that changes meanwhile) cannot make it leave the array.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [compare](Node* const& a, Node* const& b) { return compare(&a, &b) < 0; });
  *head = nodes.front();
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i]->next = i + 1 < nodes.size() ? nodes[i + 1] : nullptr;
    if constexpr (requires(Node * n) { n->prev; }) {
      if (doubly_linked != 0) nodes[i]->prev = i > 0 ? nodes[i - 1] : nullptr;
    }
  }
  return static_cast<int>(nodes.size());
}

// The last node of a list (null for an empty one).
template <typename Node>
Node* list_last(Node* list) {
  if (list == nullptr) return nullptr;
  while (list->next != nullptr) list = list->next;
  return list;
}

// The number of nodes of a list.
template <typename Node>
int list_count(const Node* list) {
  int count = 0;
  for (; list != nullptr; list = list->next) ++count;
  return count;
}

// Releases every node of a list with free_node (which may free the node).
template <typename Node, typename FreeNode>
void list_free_each(Node* list, FreeNode free_node) {
  while (list != nullptr) {
    Node* next = list->next;
    free_node(list);
    list = next;
  }
}

// Frees every node of a list (heap_free); what the nodes point to is the
// caller's.
template <typename Node>
void list_free_nodes(Node* list) {
  list_free_each(list, [](Node* node) { heap_free(node); });
}

}  // namespace vorn
