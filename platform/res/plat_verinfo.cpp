// Queries over a version block (see plat_verinfo.h for the layout).
//
// A node is read only inside the node that holds it: its length, key, value
// and children are checked against that node's end, and every step from one
// child to the next moves forward by at least 8 bytes, so no walk outruns
// the block or goes on for ever.

#include "platform/res/plat_verinfo.h"

#include <cstdio>

#include "platform/base/plat_bytes.h"
#include "platform/base/plat_error.h"
#include "platform/text/plat_codepage.h"

namespace vorn::plat {
namespace {

size_t align_up(size_t n) { return (n + kVerAlign - 1) / kVerAlign * kVerAlign; }

// One node of the block, placed.
struct Node {
  size_t start = 0;
  size_t end = 0;  // start + node length
  size_t key = 0;  // first unit of the key
  size_t key_units = 0;
  size_t value = 0;
  size_t value_bytes = 0;
  uint16_t type = 0;
  size_t children = 0;  // where the first child would start
};

// Reads the node at start, which must lie within [start, limit).
bool read_node(std::span<const uint8_t> b, size_t start, size_t limit, Node& n) {
  if (start > limit || limit - start < kVerNodeKey + 2) return false;
  const size_t length = plat_get_le16(b.data() + start + kVerNodeLength);
  if (length < kVerNodeKey + 2 || length > limit - start) return false;
  n.start = start;
  n.end = start + length;
  n.type = plat_get_le16(b.data() + start + kVerNodeType);
  if (n.type != kVerTypeBinary && n.type != kVerTypeText) return false;
  n.key = start + kVerNodeKey;
  size_t at = n.key;
  while (true) {
    if (at + 2 > n.end) return false;
    if (plat_get_le16(b.data() + at) == 0) break;
    at += 2;
  }
  n.key_units = (at - n.key) / 2;
  n.value = align_up(at + 2);
  const size_t value_length = plat_get_le16(b.data() + start + kVerNodeValueLength);
  n.value_bytes = n.type == kVerTypeText ? value_length * 2 : value_length;
  if (n.value_bytes != 0 && (n.value > n.end || n.value_bytes > n.end - n.value)) return false;
  n.children = align_up(n.value + n.value_bytes);
  return true;
}

// The key of a node equals name (ASCII letters compared case-blind).
bool key_is(std::span<const uint8_t> b, const Node& n, std::string_view name) {
  if (n.key_units != name.size()) return false;
  auto fold = [](uint16_t c) -> uint16_t { return c >= 'A' && c <= 'Z' ? static_cast<uint16_t>(c + 32) : c; };
  for (size_t i = 0; i < name.size(); ++i) {
    if (fold(plat_get_le16(b.data() + n.key + 2 * i)) != fold(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// The child of parent whose key is name.
bool find_child(std::span<const uint8_t> b, const Node& parent, std::string_view name, Node& out) {
  size_t at = parent.children;
  while (at < parent.end) {
    Node child;
    if (!read_node(b, at, parent.end, child)) return false;
    if (key_is(b, child, name)) {
      out = child;
      return true;
    }
    at = align_up(child.end);
  }
  return false;
}

bool fail_not_found() { return plat_fail(ERROR_RESOURCE_TYPE_NOT_FOUND); }

}  // namespace

bool plat_ver_query(std::span<const uint8_t> block, std::string_view path, VerValue& out) {
  Node node;
  if (!read_node(block, 0, block.size(), node)) return fail_not_found();
  while (!path.empty()) {
    while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
    if (path.empty()) break;
    const size_t cut = path.find('\\');
    const std::string_view name = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut);
    Node child;
    if (!find_child(block, node, name, child)) return fail_not_found();
    node = child;
  }
  size_t bytes = node.value_bytes;
  if (node.type == kVerTypeText) {
    // The text runs to its terminator, if it has one inside its value.
    for (size_t i = 0; i + 1 < bytes; i += 2) {
      if (plat_get_le16(block.data() + node.value + i) == 0) {
        bytes = i;
        break;
      }
    }
  }
  out.bytes = block.subspan(node.value_bytes != 0 ? node.value : 0, bytes);
  out.type = node.type;
  return true;
}

bool plat_ver_fixed(std::span<const uint8_t> block, VerFixedInfo& out) {
  VerValue v;
  if (!plat_ver_query(block, "\\", v)) return false;
  if (v.bytes.size() < kVerFixedBytes || plat_get_le32(v.bytes.data() + kVerFixedSignatureAt) != kVerFixedSignature)
    return fail_not_found();
  const uint8_t* f = v.bytes.data();
  out.file_ms = plat_get_le32(f + kVerFixedFileMs);
  out.file_ls = plat_get_le32(f + kVerFixedFileLs);
  out.product_ms = plat_get_le32(f + kVerFixedProductMs);
  out.product_ls = plat_get_le32(f + kVerFixedProductLs);
  out.flags_mask = plat_get_le32(f + kVerFixedFlagsMask);
  out.flags = plat_get_le32(f + kVerFixedFlags);
  out.os = plat_get_le32(f + kVerFixedOs);
  out.type = plat_get_le32(f + kVerFixedType);
  out.subtype = plat_get_le32(f + kVerFixedSubtype);
  out.date_ms = plat_get_le32(f + kVerFixedDateMs);
  out.date_ls = plat_get_le32(f + kVerFixedDateLs);
  return true;
}

bool plat_ver_translations(std::span<const uint8_t> block, std::vector<uint32_t>& out) {
  out.clear();
  VerValue v;
  if (!plat_ver_query(block, "\\VarFileInfo\\Translation", v)) return false;
  for (size_t i = 0; i + 4 <= v.bytes.size(); i += 4) out.push_back(plat_get_le32(v.bytes.data() + i));
  return true;
}

bool plat_ver_text(std::span<const uint8_t> block, std::string_view path, std::string& out) {
  out.clear();
  VerValue v;
  if (!plat_ver_query(block, path, v)) return false;
  if (v.type != kVerTypeText) return fail_not_found();
  std::u16string units(v.bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(plat_get_le16(v.bytes.data() + 2 * i));
  if (units.empty()) return true;
  const int n = static_cast<int>(units.size());
  const int need = plat_wide_to_multibyte(CP_UTF8, kWcErrInvalidChars, units.data(), n, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return false;
  out.resize(static_cast<size_t>(need));
  if (plat_wide_to_multibyte(CP_UTF8, kWcErrInvalidChars, units.data(), n, out.data(), need, nullptr, nullptr) !=
      need) {
    out.clear();
    return false;
  }
  return true;
}

bool plat_ver_string(std::span<const uint8_t> block, std::string_view name, std::string& out) {
  out.clear();
  std::vector<uint32_t> translations;
  if (!plat_ver_translations(block, translations)) return false;
  for (uint32_t t : translations) {
    char table[32];
    std::snprintf(table, sizeof table, "\\StringFileInfo\\%04x%04x\\", t & 0xFFFF, t >> 16);
    if (plat_ver_text(block, std::string(table) + std::string(name), out)) return true;
  }
  return fail_not_found();
}

}  // namespace vorn::plat
