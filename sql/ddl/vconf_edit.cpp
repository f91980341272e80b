// The configuration document helpers of the database and tablespace statements.
#include "sql/ddl/vconf_edit.h"

#include <cstring>

#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/config/vconf.h"
#include "runtime/config/xml.h"
#include "runtime/files/fileutil.h"

namespace vorn {

namespace {

inline constexpr int kErrCopyNoMemory = 405;      // "could not allocate memory 21"
inline constexpr int kErrNoVconf = 573;           // "no vconf node in configuration schema 3"
inline constexpr int kErrNoServices = 520;        // "cannot find services node in vconf.xml"
inline constexpr int kErrServiceNoName = 578;     // "corrupt config file 3"
inline constexpr int kErrServiceNameEmpty = 577;  // "corrupt config file 2"

// Does not return. The tree is freed first because no later statement here would run, so a handler
// that catches the error must not touch document again.
[[noreturn]] void raise_freeing(XmlNode* document, int error) {
  xml_free_tree(document);
  sql_raise(error);
}

}  // namespace

const char kVconfEmptyDocument[] =
    "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\n"
    "<!DOCTYPE vconf SYSTEM \"vconf.dtd\" >\n"
    "<vconf>\n"
    "\t<serial>0</serial>\n"
    "</vconf>\n";

StatusCode xml_child_add(XmlNode* parent, uint8_t kind, const char* name, const char* text, XmlNode** out) {
  if (out != nullptr) *out = nullptr;
  if (parent == nullptr) return kXmlNullParent;
  XmlNode* node = nullptr;
  // The new node is already linked under parent here, so a later failure has to unlink it as well
  // as free it.
  StatusCode s = xml_new_child(parent, &node);
  if (s != 0) return s;
  node->kind = kind;
  s = xml_set_name(node, name);
  // A null text leaves the element without text, while an empty string still goes through
  // xml_set_text with length 0.
  if (s == 0 && text != nullptr) s = xml_set_text(node, text, static_cast<int32_t>(std::strlen(text)));
  if (s != 0) {
    xml_remove_child(parent, node);  // unlinks and frees it
    return s;
  }
  if (out != nullptr) *out = node;
  return 0;
}

int xml_child_text_dup(XmlNode* element, const char* name, char** out) {
  *out = nullptr;
  XmlTextSpan span{};
  // A missing child or text is no error: the result is 0 with *out null, so callers must test *out
  // as well.
  if (xml_child_text_span(element, name, &span) != 0 || span.text == nullptr) return 0;
  // The span carries its own length, so the copy adds the terminator: a 5-character text takes 6
  // bytes.
  auto* copy = static_cast<char*>(heap_alloc(static_cast<size_t>(span.length) + 1));
  if (copy == nullptr) return kErrCopyNoMemory;
  std::memcpy(copy, span.text, static_cast<size_t>(span.length));
  copy[span.length] = '\0';
  *out = copy;
  return 0;
}

XmlNode* vconf_root(XmlNode* document) {
  XmlNode* root = nullptr;
  if (xml_find_element(document, &root, "vconf", nullptr, 1) != 0) return nullptr;
  return root;
}

// A null result leaves document alive and still the caller's to free; only the raising paths free
// it.
XmlNode* vconf_service_by_name(XmlNode* document, const char* name) {
  XmlNode* root = vconf_root(document);
  if (root == nullptr) raise_freeing(document, kErrNoVconf);
  XmlNode* services = xml_child(root, "services");
  if (services == nullptr) raise_freeing(document, kErrNoServices);
  const size_t length = std::strlen(name);
  for (XmlNode* s = services->first_child; s != nullptr; s = s->next) {
    if (s->kind != kXmlElement || s->name == nullptr || std::strcmp(s->name, "service") != 0) continue;
    XmlNode* n = xml_child(s, "name");
    // Services are checked in document order up to the match, so a malformed one ahead of the
    // wanted name raises, while one after it goes unnoticed.
    if (n == nullptr) raise_freeing(document, kErrServiceNoName);
    const char* text = nullptr;
    int32_t text_length = 0;
    if (xml_get_text(n, &text, &text_length) != 0) raise_freeing(document, kErrServiceNameEmpty);
    // Comparing lengths first keeps memcmp inside both texts and stops "db1" from matching "db10";
    // case counts.
    if (static_cast<size_t>(text_length) == length && std::memcmp(text, name, length) == 0) return s;
  }
  return nullptr;
}

StatusCode vconf_create_empty(const char* path, FileMapping* mapping) {
  const int64_t length = static_cast<int64_t>(std::strlen(kVconfEmptyDocument));
  // The file must exist before it can be mapped; if mapping fails, the new file stays on disk.
  if (xml_write_file(path, kVconfEmptyDocument, length) < 0) return kVconfStatusCreateFailed;
  return map_file_readonly(path, mapping);
}

StatusCode vconf_document_text(const XmlNode* document, std::string* text) {
  size_t size = 4096;
  for (;;) {
    text->assign(size, '\0');
    size_t length = 0;
    const StatusCode s = xml_to_buffer(document, text->data(), size, &length);
    if (s == 0) {
      text->resize(length);
      return 0;
    }
    // Any failure is retried with double the room, from 4096 bytes up to 2^28, which makes 17
    // tries at most; the last status is then returned.
    if (size >= (size_t{1} << 28)) return s;
    size *= 2;
  }
}

StatusCode vconf_document_write(const XmlNode* document, const char* path, int* write_errno) {
  if (write_errno != nullptr) *write_errno = 0;
  std::string text;
  const StatusCode s = vconf_document_text(document, &text);
  if (s != 0) return s;
  // The writer drops CR bytes, so fewer bytes than the text may be written.
  if (xml_write_file(path, text.data(), static_cast<int64_t>(text.size())) >= 0) return 0;
  // Read straight after the failed write, before another call can change errno.
  if (write_errno != nullptr) *write_errno = get_errno();
  return kVconfStatusWriteFailed;
}

}  // namespace vorn
