// Small helpers of the configuration tests: an owning XML tree, a document
// parsed from a text, a variable's value for messages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/base/text.h"
#include "runtime/config/xml.h"

namespace vorn::test {

struct TreeFree {
  void operator()(XmlNode* n) const { xml_free_tree(n); }
};
using Tree = std::unique_ptr<XmlNode, TreeFree>;

// The document of text; a failed parse fails the test and gives null.
inline Tree parse_document(const std::string& text) {
  XmlNode* doc = nullptr;
  EXPECT_EQ(xml_parse_buffer(text.data(), static_cast<int32_t>(text.size()), &doc, nullptr, nullptr), 0u) << text;
  return Tree(doc);
}

// The environment variable's value, or "<unset>".
inline std::string env_or_unset(const char* name) {
  const char* v = env_get(name);
  return v != nullptr ? v : "<unset>";
}

}  // namespace vorn::test
