// Fuzz target: XML configuration documents. The input is one document: it is
// parsed, every element is read as the configuration readers read it (text,
// number, attributes, the serial child), and a document that parses is
// written back as text, which must parse again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/config/vconf.h"
#include "runtime/config/xml.h"

namespace vorn {
namespace {

void read_element(XmlNode* node) {
  char* copy = nullptr;
  int32_t length = 0;
  if (xml_node_text(node, &copy, &length) == kStatusOk) heap_free(copy);
  (void)xml_text_to_int(node);
  (void)xml_text_casecmp(node, "environment");
  XmlTextSpan span{};
  (void)xml_text_span(node, &span);
  (void)xml_attribute_value(node, "name");
  for (uint16_t i = 0; i < node->attribute_count; ++i) (void)xml_find_attribute(node, node->attributes[i].name);
  int32_t serial = 0;
  (void)vconf_serial(node, &serial);
}

// Every node of the tree, without recursion (a deep document must not take
// the stack with it).
void read_tree(XmlNode* document) {
  std::vector<XmlNode*> pending{document};
  while (!pending.empty()) {
    XmlNode* node = pending.back();
    pending.pop_back();
    if (node->kind == kXmlElement) read_element(node);
    for (XmlNode* child = node->first_child; child != nullptr; child = child->next) pending.push_back(child);
  }
}

void parse_and_write_back(const char* text, size_t size) {
  if (size > INT32_MAX) return;
  XmlNode* document = nullptr;
  ConfigReport report{};
  if (xml_parse_buffer(text, static_cast<int32_t>(size), &document, &report, nullptr) != kStatusOk) return;
  read_tree(document);
  XmlNode* root = nullptr;
  if (xml_first_element(document, &root) == kStatusOk) (void)xml_child(root, "environment");
  // Escaping at most sextuples a byte ("&quot;"); indentation adds a little per node.
  std::vector<char> out(size * 8 + 4096);
  size_t written = 0;
  if (xml_to_buffer(document, out.data(), out.size(), &written) == kStatusOk) {
    XmlNode* again = nullptr;
    if (xml_parse_buffer(out.data(), static_cast<int32_t>(written), &again, &report, nullptr) != kStatusOk) {
      __builtin_trap();  // the writer made a document its reader refuses
    }
    xml_free_tree(again);
  }
  xml_free_tree(document);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::parse_and_write_back(reinterpret_cast<const char*>(data), size);
  return 0;
}
