// XML trees: the expat reader, walking, editing and the writer (see xml.h).
//
// The expat callbacks never throw and never leave the C frames by any other
// road: a failure is kept in the parse context and later callbacks do
// nothing, while expat runs to the end of the input.

#include "runtime/config/xml.h"

// Debian's libexpat is built with its DTD feature; the amplification limits
// are declared only with it.
#define XML_DTD 1
#include <expat.h>

#include <cstdarg>
#include <cstring>
#include <limits>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_fileinfo.h"
#include "runtime/base/decimal.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/config/vconf.h"
#include "runtime/files/fileutil.h"

namespace vorn {
namespace {

// The zero fill matters to the callers: a fresh node starts with null links, null strings and zero
// counts, so one whose construction stops halfway can still be handed to free_node.
void* zalloc(size_t n) {
  void* p = heap_alloc(n);
  if (p != nullptr) std::memset(p, 0, n);
  return p;
}

// Copies n bytes and adds a terminator that n does not count, so the source needs none of its own
// and may hold NUL bytes. The result belongs to the caller.
char* dup_text(const char* text, size_t n) {
  char* p = static_cast<char*>(heap_alloc(n + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, text, n);
  p[n] = '\0';
  return p;
}

char* dup_text(const char* text) { return dup_text(text, std::strlen(text)); }

void free_attributes(XmlNode* node) {
  for (uint16_t i = 0; i < node->attribute_count; ++i) {
    heap_free(node->attributes[i].name);
    heap_free(node->attributes[i].value);
  }
  heap_free(node->attributes);
  node->attributes = nullptr;
  node->attribute_count = 0;
}

// Frees the node with its whole subtree. It recurses through xml_free_children once per level, so
// stack use follows the depth of the tree. The parent's list is left alone: a node that still
// hangs under a living parent must go through unlink_child first.
void free_node(XmlNode* node) {
  xml_free_children(node);
  free_attributes(node);
  heap_free(node->name);
  heap_free(node->text);
  heap_free(node);
}

// Unlinks child from parent's list without freeing it.
void unlink_child(XmlNode* parent, XmlNode* child) {
  XmlNode* prev = nullptr;
  for (XmlNode* c = parent->first_child; c != nullptr; prev = c, c = c->next) {
    if (c != child) continue;
    if (prev == nullptr)
      parent->first_child = c->next;
    else
      prev->next = c->next;
    // When the last child goes, last_child steps back to the previous sibling, or to null if the
    // list is now empty; xml_append_child relies on it to find the tail.
    if (parent->last_child == c) parent->last_child = prev;
    // xml_append_child does not reset next, so it must be cleared here before the node can be
    // linked in elsewhere.
    c->next = nullptr;
    c->parent = nullptr;
    return;
  }
}

// --- the reader ----------------------------------------------------------------

struct XmlParseContext {
  XML_Parser parser;
  XmlNode* document;
  // The innermost open element, or the document node while no element is open. New nodes and text
  // are attached here.
  XmlNode* current;
  const char* text;
  int32_t length;
  // The first failure: each callback returns at once when this is set, so a later one cannot
  // overwrite it.
  StatusCode status;
  int prolog_done;
  // The node whose text grows and the size of its text block: the block
  // grows geometrically, so text that arrives in many small chunks (entity
  // references) costs linear time.
  XmlNode* text_node;
  size_t text_capacity;
};

// Opens an element: links a new node under current and makes it current until on_end. The first
// call also stores the prolog, the raw input bytes in front of the root's start tag.
void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* cx = static_cast<XmlParseContext*>(user);
  if (cx->status != 0) return;
  if (cx->prolog_done == 0) {
    cx->prolog_done = 1;
    // During this event the byte index is the offset of the start tag's '<'. For an XML
    // declaration of 21 bytes and one LF before the root, it is 22, and those 22 bytes become the
    // document's text. At 0 there is no prolog and the text stays null.
    XML_Index at = XML_GetCurrentByteIndex(cx->parser);
    if (at > 0 && at <= cx->length) {
      cx->document->text = static_cast<char*>(heap_alloc(static_cast<size_t>(at)));
      if (cx->document->text == nullptr) {
        cx->status = kXmlNoMemoryProlog;
        return;
      }
      std::memcpy(cx->document->text, cx->text, static_cast<size_t>(at));
      cx->document->text_length = static_cast<int32_t>(at);
    }
  }
  if (cx->current == nullptr) {
    cx->status = kXmlNullParent;
    return;
  }
  XmlNode* node = static_cast<XmlNode*>(zalloc(sizeof(XmlNode)));
  if (node == nullptr) {
    cx->status = kXmlNoMemoryNode;
    return;
  }
  node->kind = kXmlElement;
  // The node is linked before its name and attributes are filled in. If an allocation below fails,
  // the tree already owns it and xml_parse_buffer frees it with the document.
  xml_append_child(cx->current, node);
  cx->current = node;
  node->name = dup_text(name);
  size_t count = 0;
  while (attrs[2 * count] != nullptr) ++count;
  // attribute_count is a uint16_t, so a longer list is refused rather than cut down by the cast.
  if (node->name == nullptr || count > 0xFFFF) {
    cx->status = kXmlNoMemoryNode;
    return;
  }
  if (count > 0) {
    node->attributes = static_cast<XmlAttribute*>(zalloc(count * sizeof(XmlAttribute)));
    if (node->attributes == nullptr) {
      cx->status = kXmlNoMemoryNode;
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      // The count goes up before the strings are copied, so that free_attributes also reaches a
      // pair of which just one string was allocated. The zeroed array makes the other one null.
      node->attribute_count = static_cast<uint16_t>(i + 1);
      node->attributes[i].name = dup_text(attrs[2 * i]);
      node->attributes[i].value = dup_text(attrs[2 * i + 1]);
      if (node->attributes[i].name == nullptr || node->attributes[i].value == nullptr) {
        cx->status = kXmlNoMemoryNode;
        return;
      }
    }
  }
}

void XMLCALL on_end(void* user, const XML_Char*) {
  auto* cx = static_cast<XmlParseContext*>(user);
  if (cx->status != 0) return;
  if (cx->current == nullptr || cx->current->parent == nullptr) {
    cx->status = kXmlNoMemoryNode;
    return;
  }
  // Closing the root brings current back to the document node, so comments after the root become
  // the document's children.
  cx->current = cx->current->parent;
}

// Expat may deliver one run of text in several calls, so the bytes are appended to what the
// element already has. The stored text has no terminator; text_length alone says where it ends.
void XMLCALL on_text(void* user, const XML_Char* s, int len) {
  auto* cx = static_cast<XmlParseContext*>(user);
  if (cx->status != 0 || len <= 0) return;
  XmlNode* node = cx->current;
  if (node == nullptr || node->kind == kXmlDocument) return;
  // Blank chunks are dropped just until the element has text, which removes the indentation
  // between tags. Later ones belong to the text: the chunks "a", LF, "b" give "a", LF, "b".
  if (node->text_length == 0 && xml_is_blank(s, static_cast<size_t>(len))) return;
  const size_t have = static_cast<size_t>(node->text_length);
  const size_t need = have + static_cast<size_t>(len);
  // text_length is an int32_t, so the sum is checked before it is stored there.
  if (need > 0x7FFFFFFF) {
    cx->status = kXmlNoMemoryNode;
    return;
  }
  // The capacity is tracked for one node at a time. When text resumes in a parent after a child
  // element, the count restarts from the bytes known to be in its block, and the next append
  // reallocates.
  if (cx->text_node != node) {
    cx->text_node = node;
    cx->text_capacity = have;
  }
  if (need > cx->text_capacity) {
    // Takes the larger of the need and twice the old capacity. With 10 bytes held and a chunk of
    // 3, the need is 13 and the block becomes 20; a chunk of 50 would make it 60.
    const size_t capacity = need > 2 * cx->text_capacity ? need : 2 * cx->text_capacity;
    char* grown = static_cast<char*>(heap_realloc(node->text, capacity));
    if (grown == nullptr) {
      cx->status = kXmlNoMemoryNode;
      return;
    }
    node->text = grown;
    cx->text_capacity = capacity;
  }
  std::memcpy(node->text + have, s, static_cast<size_t>(len));
  node->text_length = static_cast<int32_t>(need);
}

// Adds a comment node under current without descending into it, since a comment has no end event.
// Its text is NUL-terminated and text_length stays 0, so code that reads a comment must use
// strlen, as write_comment and xml_node_text do.
void XMLCALL on_comment(void* user, const XML_Char* data) {
  auto* cx = static_cast<XmlParseContext*>(user);
  if (cx->status != 0) return;
  if (xml_is_blank(data, std::strlen(data))) return;
  if (cx->current == nullptr) {
    cx->status = kXmlNullParent;
    return;
  }
  XmlNode* node = static_cast<XmlNode*>(zalloc(sizeof(XmlNode)));
  if (node == nullptr || (node->text = dup_text(data)) == nullptr) {
    // The node is not linked into the tree yet, so it has to be released here.
    heap_free(node);
    cx->status = kXmlNoMemoryNode;
    return;
  }
  node->kind = kXmlComment;
  xml_append_child(cx->current, node);
}

// A parser without namespace processing, never reading parameter entities or
// external entities, with the amplification limits set.
XML_Parser xml_parser_create(const char* encoding) {
  XML_Parser p = XML_ParserCreate_MM(encoding, nullptr, nullptr);
  if (p == nullptr) return nullptr;
  // A parser whose limits cannot be set is not used.
  if (XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER) == 0 ||
      XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, kXmlMaxAmplification) == XML_FALSE ||
      XML_SetBillionLaughsAttackProtectionActivationThreshold(p, kXmlAmplificationThreshold) == XML_FALSE) {
    XML_ParserFree(p);
    return nullptr;
  }
  return p;
}

// --- the writer ----------------------------------------------------------------

struct XmlWriter {
  int32_t depth;
  char* start;
  char* cursor;
  size_t room;  // not counting the terminator
};

void put(XmlWriter* w, const char* bytes, size_t n) {
  // The early return also covers a document without a prolog, whose text pointer is null: memcpy
  // must not get a null pointer even for zero bytes.
  if (n == 0) return;
  std::memcpy(w->cursor, bytes, n);
  w->cursor += n;
  w->room -= n;
}
void put(XmlWriter* w, const char* text) { put(w, text, std::strlen(text)); }
void put_indent(XmlWriter* w) {
  for (int32_t i = 0; i < w->depth; ++i) put(w, "\t", 1);
}
// The number of bytes put_indent will write, one tab per level. The two must stay in step, because
// the room checks use this one.
size_t indent_of(const XmlWriter* w) { return w->depth > 0 ? static_cast<size_t>(w->depth) : 0; }

// The entity of a byte in text (null: the byte itself; "" : dropped). In an
// attribute value tab, LF and CR are written as character references too, so
// that the reader's value normalisation gives them back unchanged.
const char* entity_of(unsigned char c, bool attribute) {
  switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\0': return "";
    case '\t': return attribute ? "&#9;" : nullptr;
    case '\n': return attribute ? "&#10;" : nullptr;
    case '\r': return attribute ? "&#13;" : nullptr;
    default: return nullptr;
  }
}

// Must choose entities exactly as put_escaped does, with the same attribute flag, since
// write_element checks the room with this sum. In a text, "a<b" counts 1 + 4 + 1 = 6, and a NUL
// byte counts 0.
size_t escaped_length(const char* s, size_t n, bool attribute) {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    const char* e = entity_of(static_cast<unsigned char>(s[i]), attribute);
    total += e != nullptr ? std::strlen(e) : 1;
  }
  return total;
}

// Writes the escaped bytes; the caller has checked the room.
void put_escaped(XmlWriter* w, const char* s, size_t n, bool attribute) {
  for (size_t i = 0; i < n; ++i) {
    const char* e = entity_of(static_cast<unsigned char>(s[i]), attribute);
    if (e != nullptr)
      put(w, e);
    else
      put(w, s + i, 1);
  }
}

StatusCode write_node(XmlWriter* w, const XmlNode* node);

// Writes the children in order and stops at the first failure. Depth is left to write_element, so
// the children of a document start without indentation.
StatusCode write_children(XmlWriter* w, const XmlNode* node, bool skip_prolog_comments) {
  bool before_root = skip_prolog_comments;
  for (const XmlNode* c = node->first_child; c != nullptr; c = c->next) {
    // The document's prolog text already contains the comments in front of the root, byte for
    // byte. Writing their nodes as well would double them, so they are skipped until the first
    // child that is not a comment.
    if (c->kind != kXmlComment) before_root = false;
    if (before_root) continue;
    if (StatusCode s = write_node(w, c); s != 0) return s;
  }
  return 0;
}

StatusCode write_comment(XmlWriter* w, const XmlNode* node) {
  const char* text = node->text != nullptr ? node->text : "";
  // A comment of several lines starts at the left margin, and no tabs are added to its lines.
  const bool indent = std::strchr(text, '\n') == nullptr;
  const size_t ind = indent ? indent_of(w) : 0;
  if (!(ind + 4 < w->room)) return kXmlRoomCommentIndent;
  if (indent) put_indent(w);
  put(w, "<!--");
  const char* p = text;
  // Each LF is written as CR LF, the line end used by the rest of the writer. The room is checked
  // line by line, so a comment that does not fit leaves its earlier lines in the buffer.
  for (const char* lf; (lf = std::strchr(p, '\n')) != nullptr; p = lf + 1) {
    const size_t n = static_cast<size_t>(lf - p);
    if (!(n + 2 < w->room)) return kXmlRoomCommentLine;
    put(w, p, n);
    put(w, "\r\n");
  }
  const size_t rest = std::strlen(p);
  if (!(rest < w->room)) return kXmlRoomCommentRest;
  put(w, p, rest);
  if (w->room < 6) return kXmlRoomCommentEnd;
  put(w, "-->\r\n");
  return 0;
}

// Writes one element in one of three forms: with children on lines of their own, with its text on
// the same line as both tags, or as an empty tag. Each piece is checked before it is written, and
// each check has its own status code, which tells where the buffer ran out.
StatusCode write_element(XmlWriter* w, const XmlNode* node) {
  const char* name = node->name != nullptr ? node->name : "";
  const size_t name_len = std::strlen(name);
  const size_t ind = indent_of(w);
  if (!(name_len + ind + 1 < w->room)) return kXmlRoomStartTag;
  put_indent(w);
  put(w, "<");
  put(w, name, name_len);
  for (uint16_t i = 0; i < node->attribute_count; ++i) {
    const XmlAttribute& a = node->attributes[i];
    const size_t an = std::strlen(a.name);
    const size_t vn = std::strlen(a.value);
    // The 4 is the space, the equals sign and the two quotes. The value goes between single
    // quotes, which is why entity_of has to escape the apostrophe.
    if (!(an + escaped_length(a.value, vn, true) + 4 < w->room)) return kXmlRoomAttribute;
    put(w, " ");
    put(w, a.name, an);
    put(w, "='");
    put_escaped(w, a.value, vn, true);
    put(w, "'");
  }
  if (node->first_child != nullptr) {
    if (w->room < 3) return kXmlRoomOpenEnd;
    put(w, ">\r\n");
    ++w->depth;
    StatusCode s = write_children(w, node, false);
    // Depth is restored before the status is looked at, so it is right on the failure path too and
    // the end tag lines up with its start tag.
    --w->depth;
    if (s != 0) return s;
    if (!(indent_of(w) + name_len + 5 <= w->room)) return kXmlRoomEndTag;
    put_indent(w);
    put(w, "</");
    put(w, name, name_len);
    put(w, ">\r\n");
    return 0;
  }
  if (node->text_length > 0) {
    const size_t tn = static_cast<size_t>(node->text_length);
    // The 6 is '>' after the start tag, "</", and '>' with CR LF. No line break or tab is put
    // around the text, as the reader would take them for part of it.
    if (w->room < escaped_length(node->text, tn, false) + name_len + 6) return kXmlRoomText;
    put(w, ">");
    put_escaped(w, node->text, tn, false);
    put(w, "</");
    put(w, name, name_len);
    put(w, ">\r\n");
    return 0;
  }
  if (w->room < 5) return kXmlRoomEmptyEnd;
  put(w, "/>\r\n");
  return 0;
}

StatusCode write_node(XmlWriter* w, const XmlNode* node) {
  switch (node->kind) {
    case kXmlDocument: {
      const size_t n = node->text_length > 0 ? static_cast<size_t>(node->text_length) : 0;
      if (!(n < w->room)) return kXmlRoomProlog;
      // The prolog goes out unescaped, because it is markup copied from the input: declaration,
      // doctype and comments.
      put(w, node->text, n);
      return write_children(w, node, true);
    }
    case kXmlComment:
      return write_comment(w, node);
    case kXmlElement:
      return write_element(w, node);
    default:
      // A kind outside 0-2 is a broken tree, never input.
      __builtin_trap();
  }
}

}  // namespace

// Formats into the report's fixed message array, bounded by its size. Callers may pass a null
// report when they do not want the message.
void config_report(ConfigReport* report, const char* format, ...) {
  if (report == nullptr) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf_bounded(report->message, sizeof report->message, format, ap);
  va_end(ap);
}

// A NUL byte counts as blank, and so does an empty range.
int xml_is_blank(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\0') return 0;
  }
  return 1;
}

// Builds a tree from length bytes. The caller gets the document only on success; on each failure
// it is freed here and the out pointer stays null. A negative length is taken as 0, which expat
// rejects because there is no root element.
StatusCode xml_parse_buffer(const char* text, int32_t length, XmlNode** document, ConfigReport* report,
                            const char* source_path) {
  *document = nullptr;
  XmlNode* doc = static_cast<XmlNode*>(zalloc(sizeof(XmlNode)));
  if (doc == nullptr) return kXmlNoMemoryDocument;
  doc->kind = kXmlDocument;
  XmlParseContext cx{};
  cx.parser = xml_parser_create(nullptr);
  if (cx.parser == nullptr) {
    heap_free(doc);
    return kXmlNoMemoryDocument;
  }
  cx.document = doc;
  cx.current = doc;
  cx.text = text;
  cx.length = length < 0 ? 0 : length;
  XML_SetUserData(cx.parser, &cx);
  XML_SetCharacterDataHandler(cx.parser, on_text);
  XML_SetElementHandler(cx.parser, on_start, on_end);
  XML_SetCommentHandler(cx.parser, on_comment);
  StatusCode status;
  // The final flag is set, as the whole input is passed in one call. This also lets on_start use
  // expat's byte index directly as an offset into text.
  if (XML_Parse(cx.parser, text, cx.length, 1) == XML_STATUS_ERROR) {
    // The error code and position belong to the parser, so they are read before it is freed.
    config_report(report, "XML parser failed with '%s' on line %d, column %d%s%s",
                  XML_ErrorString(XML_GetErrorCode(cx.parser)), static_cast<int>(XML_GetCurrentLineNumber(cx.parser)),
                  static_cast<int>(XML_GetCurrentColumnNumber(cx.parser)), source_path != nullptr ? " of " : "",
                  source_path != nullptr ? source_path : "");
    status = kXmlParseFailed;
  } else {
    // Expat can finish without an error although a callback gave up, so the status kept in the
    // context decides here.
    status = cx.status;
  }
  XML_ParserFree(cx.parser);
  if (status != 0) {
    free_node(doc);
    return status;
  }
  *document = doc;
  return 0;
}

// Finds the file through vconf_locate, maps it and parses the mapped view. The size is stored
// before parsing, so it is set even when the parse then fails.
StatusCode xml_load_file(XmlNode** document, const char* reference_path, int32_t* size, ConfigReport* report) {
  *document = nullptr;
  char path[260] = "";
  if (vconf_locate(path, sizeof path, reference_path, 0) == 0) {
    config_report(report, "Configuration file %s not found", path);
    return kXmlConfigNotFound;
  }
  FileMapping m{};
  StatusCode s = map_file_readonly(path, &m);
  if (s != 0) {
    config_report(report, "Unable to open config file %s", path);
    return s;
  }
  if (size != nullptr) *size = static_cast<int32_t>(m.view_length);
  s = xml_parse_buffer(static_cast<const char*>(m.view), static_cast<int32_t>(m.view_length), document, report, path);
  // The tree holds its own copies of names, values, text and prolog, so it does not depend on the
  // mapping.
  mapping_close(&m);
  return s;
}

// Starts a walk over the children that passes over comments; xml_next_element continues it. The
// usual loop runs while the status is 0 and ends with kXmlNoElement for no children or
// kXmlEndOfList after the last one.
StatusCode xml_first_element(const XmlNode* node, XmlNode** out) {
  *out = nullptr;
  if (node == nullptr) return kXmlNoElement;
  for (XmlNode* c = node->first_child; c != nullptr; c = c->next) {
    if (c->kind != kXmlComment) {
      *out = c;
      return 0;
    }
  }
  return kXmlNoElement;
}

StatusCode xml_next_element(XmlNode** node) {
  XmlNode* c = *node != nullptr ? (*node)->next : nullptr;
  while (c != nullptr && c->kind == kXmlComment) c = c->next;
  *node = c;
  return c != nullptr ? 0 : kXmlEndOfList;
}

// Siblings have no back link, so this scans from the parent's first child and costs time in
// proportion to the position. For the first child it runs off the end and returns null. Comments
// are not skipped, and the node must have a parent.
XmlNode* xml_prev_sibling(const XmlNode* node) {
  XmlNode* c = node->parent->first_child;
  while (c != nullptr && c->next != node) c = c->next;
  return c;
}

StatusCode xml_parent(const XmlNode* node, XmlNode** out) {
  *out = node != nullptr ? node->parent : nullptr;
  return *out != nullptr ? 0 : kXmlNoParent;
}

// Lends the node's own bytes without copying: they stay valid until the text is changed or the
// node is freed. Use the length, since element text carries no terminator.
StatusCode xml_get_text(const XmlNode* node, const char** text, int32_t* length) {
  if (node == nullptr || node->text == nullptr) {
    *text = nullptr;
    *length = 0;
    return kXmlTextMissing;
  }
  *text = node->text;
  *length = node->text_length;
  return 0;
}

StatusCode xml_text_span(const XmlNode* node, XmlTextSpan* span) {
  if (span == nullptr) return kXmlNoRecord;
  return xml_get_text(node, &span->text, &span->length);
}

StatusCode xml_child_text_span(const XmlNode* node, const char* name, XmlTextSpan* span) {
  XmlNode* child = nullptr;
  StatusCode s = xml_find_element(const_cast<XmlNode*>(node), &child, name, nullptr, 1);
  if (s != 0) {
    // The span is cleared when the child is missing, so the caller does not read an old pointer
    // from it.
    if (span != nullptr) *span = {nullptr, 0};
    return s;
  }
  return xml_text_span(child, span);
}

// Gives the caller a copy to own, with a terminator that length does not count.
StatusCode xml_node_text(const XmlNode* node, char** copy, int32_t* length) {
  *copy = nullptr;
  *length = 0;
  if (node == nullptr || node->text == nullptr) return kXmlNoText;
  // The reader leaves text_length at 0 for comments, so their length comes from the terminator.
  const size_t n = node->kind == kXmlComment ? std::strlen(node->text) : static_cast<size_t>(node->text_length);
  char* c = dup_text(node->text, n);
  if (c == nullptr) return kXmlNoMemoryCopy;
  *copy = c;
  *length = static_cast<int32_t>(n);
  return 0;
}

StatusCode xml_child_text(const XmlNode* node, const char* name, char** copy, int32_t* length) {
  XmlNode* child = nullptr;
  StatusCode s = xml_find_element(const_cast<XmlNode*>(node), &child, name, nullptr, 1);
  if (s != 0) {
    *copy = nullptr;
    *length = 0;
    return s;
  }
  return xml_node_text(child, copy, length);
}

int32_t xml_text_to_int(const XmlNode* node) {
  if (node == nullptr || node->text == nullptr || node->text_length <= 0) return 0;
  // Only a text of decimal digits naming a number the 32-bit form holds has
  // a value; any other byte, or a number beyond the range, gives the 0 of a
  // missing text rather than a number made of the bytes' codes or wrapped.
  const char* end = node->text + node->text_length;
  const char* stop = nullptr;
  int64_t value = 0;
  if (text_decimal_digits(node->text, end, false, 0, std::numeric_limits<int32_t>::max(), &value, &stop) !=
          DecimalRange::kInside ||
      stop != end)
    return 0;
  return static_cast<int32_t>(value);
}

// Compares a counted text with a terminated name, ignoring case; 0 means equal. A node without
// text gives -1. If the text is a proper prefix of the name, as "on" is of "only", the result is
// the negated next letter of the name.
int xml_text_casecmp(const XmlNode* node, const char* name) {
  if (node == nullptr || node->text == nullptr) return -1;
  int32_t i = 0;
  for (; i < node->text_length; ++i) {
    int d = text_fold_char(static_cast<unsigned char>(node->text[i])) - text_fold_char(static_cast<unsigned char>(name[i]));
    if (d != 0) return d;
    // Reached with a NUL on both sides: the name has ended while the text still has bytes, so the
    // text is the greater and name is not read past its end.
    if (name[i] == '\0') return 1;
  }
  return name[i] == '\0' ? 0 : -static_cast<int>(text_fold_char(static_cast<unsigned char>(name[i])));
}

XmlAttribute* xml_find_attribute(const XmlNode* node, const char* name) {
  if (node == nullptr) return nullptr;
  for (uint16_t i = 0; i < node->attribute_count; ++i)
    if (std::strcmp(node->attributes[i].name, name) == 0) return &node->attributes[i];
  return nullptr;
}

const char* xml_attribute_value(const XmlNode* node, const char* name) {
  XmlAttribute* a = xml_find_attribute(node, name);
  return a != nullptr ? a->value : nullptr;
}

// Depth-first search in document order. Depth 0 tests the node itself, 1 its children but not the
// node, 2 its grandchildren alone, and -1 the node and everything below it. Without a compare
// function names must match exactly. Documents and comments from the reader have no name and are
// passed over.
StatusCode xml_find_element(XmlNode* node, XmlNode** out, const char* name, XmlNameCompare compare, int depth) {
  *out = nullptr;
  if (node == nullptr) return kXmlNotFound;
  if (node->name != nullptr && (depth == 0 || depth == -1) &&
      (compare != nullptr ? compare(node->name, name) : std::strcmp(node->name, name)) == 0) {
    *out = node;
    return 0;
  }
  if (depth == 0) return kXmlNotFound;
  // A positive depth counts down to the level to be tested, while -1 is passed on unchanged and so
  // never runs out.
  const int child_depth = depth > 0 ? depth - 1 : depth;
  for (XmlNode* c = node->first_child; c != nullptr; c = c->next)
    if (xml_find_element(c, out, name, compare, child_depth) == 0) return 0;
  return kXmlNotFound;
}

XmlNode* xml_child(XmlNode* node, const char* name) {
  XmlNode* out = nullptr;
  xml_find_element(node, &out, name, nullptr, 1);
  return out;
}

// With a null parent the node is still created and returned through out, together with
// kXmlNullParent. It is then detached and the caller has to free it.
StatusCode xml_new_child(XmlNode* parent, XmlNode** out) {
  XmlNode* node = static_cast<XmlNode*>(zalloc(sizeof(XmlNode)));
  *out = node;
  if (node == nullptr) return kXmlNoMemoryNode;
  node->kind = kXmlElement;
  return xml_append_child(parent, node);
}

StatusCode xml_new_element(XmlNode* parent, XmlNode** out, const char* name) {
  StatusCode s = xml_new_child(parent, out);
  if (*out == nullptr) return s;
  (*out)->kind = kXmlElement;
  StatusCode n = xml_set_name(*out, name);
  // A failure to set the name is reported first; otherwise the status of the linking is passed on.
  // In both cases the caller still has the node in out.
  return n != 0 ? n : s;
}

// Links the node at the tail in constant time through last_child. The node must not be in another
// list and its next must be null, since neither is handled here. On a null parent the node stays
// with the caller.
StatusCode xml_append_child(XmlNode* parent, XmlNode* node) {
  if (parent == nullptr) return kXmlNullParent;
  if (parent->last_child != nullptr)
    parent->last_child->next = node;
  else
    parent->first_child = node;
  parent->last_child = node;
  node->parent = parent;
  return 0;
}

StatusCode xml_set_name(XmlNode* node, const char* name) {
  // The copy is made before the old name is freed, so a failure leaves the node as it was and name
  // may point into the old string.
  char* copy = dup_text(name);
  if (copy == nullptr) return kXmlNoMemoryName;
  heap_free(node->name);
  node->name = copy;
  return 0;
}

StatusCode xml_set_text(XmlNode* node, const char* bytes, int32_t length) {
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  // An empty text still gets a block of one byte, so text is non-null and xml_get_text can tell an
  // empty text from a missing one.
  char* copy = static_cast<char*>(heap_alloc(n > 0 ? n : 1));
  if (copy == nullptr) return kXmlNoMemoryText;
  if (n > 0) std::memcpy(copy, bytes, n);
  heap_free(node->text);
  node->text = copy;
  node->text_length = static_cast<int32_t>(n);
  return 0;
}

// Appends without looking for an attribute of the same name; xml_set_attribute does that lookup.
// The node changes only after all three allocations have succeeded.
StatusCode xml_add_attribute(XmlNode* node, const char* name, const char* value) {
  if (node->attribute_count == 0xFFFF) return kXmlNoMemoryAttrAdd;
  char* n = dup_text(name);
  char* v = dup_text(value);
  auto* grown = static_cast<XmlAttribute*>(
      n != nullptr && v != nullptr ? heap_realloc(node->attributes, (node->attribute_count + 1u) * sizeof(XmlAttribute))
                                   : nullptr);
  if (grown == nullptr) {
    heap_free(n);
    heap_free(v);
    return kXmlNoMemoryAttrAdd;
  }
  grown[node->attribute_count] = {n, v};
  node->attributes = grown;
  ++node->attribute_count;
  return 0;
}

StatusCode xml_set_attribute(XmlNode* node, const char* name, const char* value) {
  XmlAttribute* a = xml_find_attribute(node, name);
  if (a == nullptr) return xml_add_attribute(node, name, value);
  char* v = dup_text(value);
  if (v == nullptr) return kXmlNoMemoryAttrSet;
  heap_free(a->value);
  a->value = v;
  return 0;
}

void xml_remove_attribute(XmlNode* node, const char* name) {
  XmlAttribute* a = xml_find_attribute(node, name);
  if (a == nullptr) return;
  heap_free(a->name);
  heap_free(a->value);
  const size_t at = static_cast<size_t>(a - node->attributes);
  // Closes the gap and keeps the order of the rest: removing index 1 of 4 moves 4 - 1 - 1 = 2
  // entries down.
  std::memmove(a, a + 1, (node->attribute_count - at - 1) * sizeof(XmlAttribute));
  if (--node->attribute_count == 0) {
    heap_free(node->attributes);
    node->attributes = nullptr;
  }
}

StatusCode xml_copy_node(XmlNode* parent, const XmlNode* source) {
  if (source->kind == kXmlComment) return 0;
  XmlNode* copy = nullptr;
  StatusCode s = xml_new_child(parent, &copy);
  if (copy == nullptr) return s;
  if (s != 0) {
    free_node(copy);
    return s;
  }
  copy->kind = source->kind;
  if (source->name != nullptr && (s = xml_set_name(copy, source->name)) != 0) return s;
  if (source->text != nullptr && (s = xml_set_text(copy, source->text, source->text_length)) != 0) return s;
  XmlNode* c = nullptr;
  for (s = xml_first_element(source, &c); s == 0; s = xml_next_element(&c)) {
    StatusCode cs = xml_copy_node(copy, c);
    if (cs != 0) return cs;
  }
  return s;
}

// Appends copies of the source's children to the parent's list and then removes the node under the
// cursor. The copies go to the end of the list, not to the node's place. If a copy fails, the node
// and the copies made so far remain.
StatusCode xml_replace_with_copies(XmlNode** cursor, const XmlNode* source) {
  if (cursor == nullptr || *cursor == nullptr || (*cursor)->parent == nullptr) return kXmlNoParent;
  XmlNode* node = *cursor;
  XmlNode* parent = node->parent;
  XmlNode* c = nullptr;
  for (StatusCode s = xml_first_element(source, &c); s == 0; s = xml_next_element(&c)) {
    StatusCode cs = xml_copy_node(parent, c);
    // The child walk in xml_copy_node ends with one of these two list codes, so they do not count
    // as failures here.
    if (cs != 0 && cs != kXmlNoElement && cs != kXmlEndOfList) return cs;
  }
  XmlNode* next = node;
  // The successor is looked up while the node is still linked, because it is freed below. If the
  // node was the last element, the cursor moves to the first of the new copies, or to null if
  // there are none.
  xml_next_element(&next);
  *cursor = next;
  return xml_remove_child(parent, node);
}

// Replaces the node under the cursor with the root of another document, moving the root instead of
// copying it. On success the document is used up and the cursor points at the moved root; on
// failure the caller still owns it and the target tree is unchanged.
StatusCode xml_splice_document(XmlNode** cursor, XmlNode* document) {
  if (document == nullptr || document->kind != kXmlDocument) return kXmlNotDocument;
  if (cursor == nullptr || *cursor == nullptr || (*cursor)->parent == nullptr) return kXmlNoParent;
  XmlNode* root = nullptr;
  StatusCode s = xml_first_element(document, &root);
  if (s != 0) return s;
  XmlNode* parent = (*cursor)->parent;
  xml_remove_child(parent, *cursor);
  // The root has to leave the document's list first, or free_node would free it together with the
  // document.
  unlink_child(document, root);
  xml_append_child(parent, root);
  *cursor = root;
  free_node(document);
  return 0;
}

StatusCode xml_remove_child(XmlNode* parent, XmlNode* child) {
  if (parent == nullptr || child == nullptr) return 0;
  unlink_child(parent, child);
  free_node(child);
  return 0;
}

StatusCode xml_free_children(XmlNode* node) {
  if (node == nullptr) return 0;
  XmlNode* c = node->first_child;
  // The list is detached before its nodes are freed, so the node is already a valid empty parent.
  // Siblings are freed in a loop, so a long list costs no stack.
  node->first_child = nullptr;
  node->last_child = nullptr;
  while (c != nullptr) {
    XmlNode* next = c->next;
    free_node(c);
    c = next;
  }
  return 0;
}

StatusCode xml_free_tree(XmlNode* node) {
  if (node == nullptr) return kXmlNullTree;
  free_node(node);
  return 0;
}

// Writes the tree as text into the caller's buffer and terminates it. When the buffer is too
// small, it holds the part that fitted, length counts that part, and the status tells which piece
// failed.
StatusCode xml_to_buffer(const XmlNode* node, char* buffer, size_t size, size_t* length) {
  if (size == 0) {
    if (length != nullptr) *length = 0;
    return kXmlRoomProlog;
  }
  // One byte is kept out of room, which is why the terminator below can be stored even when the
  // writer has run out of space.
  XmlWriter w{0, buffer, buffer, size - 1};
  StatusCode s = write_node(&w, node);
  *w.cursor = '\0';
  if (length != nullptr) *length = static_cast<size_t>(w.cursor - w.start);
  return s;
}

namespace {

// The failure of one step of a file write: errno as the runtime reports it
// and the system's last error beside it.
struct StepFailure {
  int err = 0;
  uint32_t system_error = 0;
};

// A platform step that failed: errno from its last error (the channel's own
// open errno says 13 for every refusal, the system's number tells them apart).
StepFailure platform_failure() {
  const uint32_t e = plat::plat_last_error();
  return {plat::plat_errno_from_error(e), e};
}

// A channel step that failed: the channel's errno.
StepFailure channel_failure() { return {get_errno(), plat::plat_last_error()}; }

// Whether the process may write the file at path as an open for writing
// would need: true also when there is no such file yet (the new file's
// creation then answers for the folder).
bool target_writable(const char* path, StepFailure* failure) {
  if (plat::plat_file_access(path, plat::kPlatAccessWrite)) return true;
  const uint32_t e = plat::plat_last_error();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
  *failure = platform_failure();
  return false;
}

}  // namespace

// Writes the text to a file beside the target, named with ".new", and moves it into place after it
// has been written and closed. Returns the number of bytes written, which is less than length when
// CRs were dropped, or -1 with the errno pair set.
int64_t xml_write_file(const char* path, const char* text, int64_t length) {
  StepFailure failure;
  // The text goes to a different file, so opening that one would not show that the target itself
  // is write-protected. It is asked about before anything is created.
  if (!target_writable(path, &failure)) {
    errno_pair_set(failure.err, failure.system_error);
    return -1;
  }
  std::string fresh = std::string(path) + ".new";
  Channel* ch = chan_open(fresh.c_str(), CHAN_O_WRONLY | CHAN_O_CREAT | CHAN_O_TRUNC | CHAN_O_BINARY, 0666, nullptr);
  if (ch == nullptr) {
    failure = platform_failure();
    errno_pair_set(failure.err, failure.system_error);
    return -1;
  }
  int64_t total = 0;
  bool ok = true;
  int64_t cut = 0;
  const auto put = [&](const char* bytes, int64_t n) {
    const long done = chan_write(ch, bytes, static_cast<size_t>(n));
    // A short write counts as a failure too, and ends the loop below through ok.
    ok = done == n;
    if (!ok) failure = channel_failure();
    total += done > 0 ? done : 0;
  };
  // Writes the runs between CRs instead of single bytes. For "a", CR, LF, "b", the CR at 1 sends
  // out "a" and sets cut to 2; the tail LF, "b" follows after the loop, for a total of 3.
  for (int64_t i = 0; i < length && ok; ++i) {
    if (text[i] != '\r') continue;
    if (i > cut) put(text + cut, i - cut);
    cut = i + 1;
    ++i;  // the byte after a dropped CR is written unexamined
  }
  if (ok && length > cut) put(text + cut, length - cut);
  // The channel is closed on the failure path as well, but an earlier failure is kept, since it is
  // the cause worth reporting.
  if (chan_close(ch) != 0 && ok) {
    ok = false;
    failure = channel_failure();
  }
  if (ok && !plat::plat_file_replace(fresh, path)) {
    ok = false;
    failure = platform_failure();
  }
  if (!ok) {
    plat::plat_file_delete(fresh);
    // The failure was captured when it happened, so deleting the leftover file cannot replace it
    // with an error of its own.
    errno_pair_set(failure.err, failure.system_error);
    return -1;
  }
  return total;
}

// Escapes as for element text, so tab, LF and CR pass unchanged and NUL bytes are dropped. No
// terminator is added. Output stops at capacity, even inside an entity: "<" with a capacity of 3
// gives "&lt".
size_t xml_escape(const char* source, size_t source_length, char* buffer, size_t capacity) {
  size_t out = 0;
  for (size_t i = 0; i < source_length && out < capacity; ++i) {
    const char* e = entity_of(static_cast<unsigned char>(source[i]), false);
    if (e == nullptr) {
      buffer[out++] = source[i];
      continue;
    }
    for (; *e != '\0' && out < capacity; ++e) buffer[out++] = *e;
  }
  return out;
}

// A NUL byte counts as 1 here although xml_escape writes nothing for it, so the result is a
// sufficient capacity and not always the exact output length.
size_t xml_escaped_length(const char* source, size_t source_length) {
  size_t total = 0;
  for (size_t i = 0; i < source_length; ++i) {
    const char* e = entity_of(static_cast<unsigned char>(source[i]), false);
    total += e != nullptr && *e != '\0' ? std::strlen(e) : 1;
  }
  return total;
}

}  // namespace vorn
