// XML configuration trees: documents read with expat into XmlNode trees,
// walked, searched and edited in memory, and written back as text.
//
// Every node is zero-filled library-heap memory (heap_alloc) and every string
// it points to is its own heap copy. Invariants: a node belongs to at most one
// child list; last_child is that list's last node; a document node (kind 0)
// is never a child. Element walks skip comments (kind 2) only.
//
// A parsed document node keeps in its text the prolog: the raw input bytes in
// front of the root element's "<" (declaration, document type line, leading
// comments), so a document read and written back keeps its head unchanged.
// Its children are the comments before the root, the root element and the
// comments after it.
//
// Reading is safe against hostile input: no namespace processing, parameter
// entities and external DTD subsets are never read, external entities are
// never loaded, and expat's protection against entity amplification is on
// with limits of our own.
//
// Writing never cuts a document silently: attribute values and text are
// escaped, every room check counts the escaped bytes, and a document that
// does not fit is reported with the status of the step that failed.
// xml_write_file writes a new file beside the old one and renames it into
// place, so a failed write leaves the old file as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

inline constexpr uint8_t kXmlDocument = 0;
inline constexpr uint8_t kXmlElement = 1;
inline constexpr uint8_t kXmlComment = 2;

// Statuses of this module.
inline constexpr StatusCode kXmlNoElement = 0x00010036;        // no element child
inline constexpr StatusCode kXmlEndOfList = 0x0001002F;        // no next element
inline constexpr StatusCode kXmlNotFound = 0x0001002D;         // xml_find_element found nothing
inline constexpr StatusCode kXmlNoText = 0x00010020;           // node null or without text (copies)
inline constexpr StatusCode kXmlNoParent = 0x400A0011;
inline constexpr StatusCode kXmlNullTree = 0x400A0010;
inline constexpr StatusCode kXmlNullParent = 0x400A0022;
inline constexpr StatusCode kXmlTextMissing = 0x0012008E;      // xml_get_text without text
inline constexpr StatusCode kXmlNotDocument = 0x001200EC;
inline constexpr StatusCode kXmlNoRecord = 0x3FFF0000;
inline constexpr StatusCode kXmlNoMemoryCopy = 0x400F00A5;
inline constexpr StatusCode kXmlNoMemoryDocument = 0x400F00A2;
inline constexpr StatusCode kXmlNoMemoryProlog = 0x400F0000;
inline constexpr StatusCode kXmlNoMemoryNode = 0x00350000;
inline constexpr StatusCode kXmlNoMemoryName = 0x0035000B;
inline constexpr StatusCode kXmlNoMemoryText = 0x0035000C;
inline constexpr StatusCode kXmlNoMemoryAttrAdd = 0x400F00C3;
inline constexpr StatusCode kXmlNoMemoryAttrSet = 0x400F00BD;
inline constexpr StatusCode kXmlParseFailed = 0x002E0033;
inline constexpr StatusCode kXmlConfigNotFound = 0x00080027;
// Writer: the output buffer is too small at the named step.
inline constexpr StatusCode kXmlRoomCommentIndent = 0x401C002C;
inline constexpr StatusCode kXmlRoomCommentLine = 0x401C002D;
inline constexpr StatusCode kXmlRoomCommentRest = 0x401C002E;
inline constexpr StatusCode kXmlRoomCommentEnd = 0x401C002F;
inline constexpr StatusCode kXmlRoomStartTag = 0x401C0030;
inline constexpr StatusCode kXmlRoomEmptyEnd = 0x401C0031;
inline constexpr StatusCode kXmlRoomAttribute = 0x401C0032;
inline constexpr StatusCode kXmlRoomText = 0x401C0033;
inline constexpr StatusCode kXmlRoomOpenEnd = 0x401C0034;
inline constexpr StatusCode kXmlRoomEndTag = 0x401C0035;
inline constexpr StatusCode kXmlRoomProlog = 0x401C0036;

// Limits of expat's protection against entity amplification: a document may
// expand to at most this factor of its input once the expansion has passed
// the threshold.
inline constexpr float kXmlMaxAmplification = 20.0f;
inline constexpr unsigned long long kXmlAmplificationThreshold = 1u << 20;

struct XmlAttribute {
  char* name;
  char* value;
};

struct XmlNode {
  XmlNode* next;
  XmlNode* parent;
  XmlNode* first_child;
  XmlNode* last_child;
  char* name;  // element name; null for the document and comments
  // element: character data, not terminated (text_length bytes); document:
  // the prolog; comment: the terminated comment text.
  char* text;
  XmlAttribute* attributes;
  int32_t text_length;  // stays 0 for comments
  uint16_t attribute_count;
  uint8_t kind;  // kXmlDocument, kXmlElement, kXmlComment
};

// The caller's record for one configuration message (and, for the service
// configuration, the variables it sets).
inline constexpr size_t kConfigMessageSize = 256;
struct ConfigReport {
  // Receives each NAME=value text the default setter puts into the
  // environment; its result is the setter's. None: nothing is called.
  const char* (*notify)(const char* text);
  char message[kConfigMessageSize];
};

// Formats into the report's message (cut to 255 characters) when there is a
// report.
void config_report(ConfigReport* report, const char* format, ...) __attribute__((format(printf, 2, 3)));

// --- reading ----------------------------------------------------------------

// Parses length bytes of text in one call. On 0 *document is the new document
// (free with xml_free_tree); otherwise it is null and nothing of the partial
// tree survives. A syntax error gives kXmlParseFailed and the message "XML
// parser failed with '<expat's text>' on line L, column C[ of <path>]" (line
// 1-based, column 0-based); allocation failures the statuses of the Part's
// callbacks.
StatusCode xml_parse_buffer(const char* text, int32_t length, XmlNode** document, ConfigReport* report,
                            const char* source_path);
// Finds vconf.xml with vconf_locate (reference path, no extended search),
// parses it through a read-only mapping and stores its size in *size (may be
// null). kXmlConfigNotFound with "Configuration file %s not found", the
// mapping's status with "Unable to open config file %s", or the parse status.
StatusCode xml_load_file(XmlNode** document, const char* reference_path, int32_t* size, ConfigReport* report);

// --- walking and searching ----------------------------------------------------

StatusCode xml_first_element(const XmlNode* node, XmlNode** out);
StatusCode xml_next_element(XmlNode** node);
// The sibling whose next is node; node must not be the first child.
XmlNode* xml_prev_sibling(const XmlNode* node);
StatusCode xml_parent(const XmlNode* node, XmlNode** out);
// The node's text and length as they stand (no copy); kXmlTextMissing with
// null and 0 when there is none.
StatusCode xml_get_text(const XmlNode* node, const char** text, int32_t* length);
struct XmlTextSpan {
  const char* text;
  int32_t length;
};
StatusCode xml_text_span(const XmlNode* node, XmlTextSpan* span);
StatusCode xml_child_text_span(const XmlNode* node, const char* name, XmlTextSpan* span);
// A new terminated heap copy of the node's text (heap_free); kXmlNoText or
// kXmlNoMemoryCopy with null and 0.
StatusCode xml_node_text(const XmlNode* node, char** copy, int32_t* length);
StatusCode xml_child_text(const XmlNode* node, const char* name, char** copy, int32_t* length);
// The value of a text made of decimal digits only, from 0 to 2147483647; 0
// without text, and 0 for a text holding any other byte or naming a number
// beyond that range.
int32_t xml_text_to_int(const XmlNode* node);
// 0 when the text equals name case-blind (over the text and then the name's
// next byte); -1 for a null node or no text.
int xml_text_casecmp(const XmlNode* node, const char* name);
XmlAttribute* xml_find_attribute(const XmlNode* node, const char* name);
const char* xml_attribute_value(const XmlNode* node, const char* name);
// Depth-first pre-order search: depth 0 tests the node only, n the
// descendants exactly n levels down, -1 the node and all its descendants.
// compare(node name, name) == 0 is a match (null: exact comparison).
using XmlNameCompare = int (*)(const char* node_name, const char* name);
StatusCode xml_find_element(XmlNode* node, XmlNode** out, const char* name, XmlNameCompare compare, int depth);
// The first element child of that name (depth 1, exact), or null.
XmlNode* xml_child(XmlNode* node, const char* name);

// --- building and editing ------------------------------------------------------

StatusCode xml_new_child(XmlNode* parent, XmlNode** out);
StatusCode xml_new_element(XmlNode* parent, XmlNode** out, const char* name);
StatusCode xml_append_child(XmlNode* parent, XmlNode* node);
StatusCode xml_set_name(XmlNode* node, const char* name);
StatusCode xml_set_text(XmlNode* node, const char* bytes, int32_t length);
StatusCode xml_add_attribute(XmlNode* node, const char* name, const char* value);
StatusCode xml_set_attribute(XmlNode* node, const char* name, const char* value);
void xml_remove_attribute(XmlNode* node, const char* name);
StatusCode xml_copy_node(XmlNode* parent, const XmlNode* source);
StatusCode xml_replace_with_copies(XmlNode** cursor, const XmlNode* source);
// Replaces the cursor's node by the document's root element and frees the
// rest of the document (its comments included). A document whose only child
// is its root element is accepted.
StatusCode xml_splice_document(XmlNode** cursor, XmlNode* document);
StatusCode xml_remove_child(XmlNode* parent, XmlNode* child);
StatusCode xml_free_children(XmlNode* node);
StatusCode xml_free_tree(XmlNode* node);

// --- writing ------------------------------------------------------------------

// Writes the node into buffer (size bytes with the terminator), always
// terminated, and stores the bytes written in *length (may be null). 0, or a
// kXmlRoom* status when the document does not fit (the buffer then holds
// the whole steps before the failing one).
StatusCode xml_to_buffer(const XmlNode* node, char* buffer, size_t size, size_t* length);
// Writes length bytes of text, CR bytes removed, to a new file beside path
// and renames it over path (keeping the old file's access bits). An existing
// file at path that the process may not write is refused, as opening it for
// writing would be. Returns the bytes written, or -1 when a step failed:
// then path is as it was, the new file is removed, and errno and the
// system's last error (plat_error.h) are those of the failing step, errno
// taken from the last error where the step is the system's (13 when the
// system refused access: to path, to the new file's creation or to the
// rename).
int64_t xml_write_file(const char* path, const char* text, int64_t length);
// The five escapes (&quot; &amp; &apos; &lt; &gt;), NUL bytes dropped; each
// entity is copied whole or cut at the buffer's end. Returns bytes written.
size_t xml_escape(const char* source, size_t source_length, char* buffer, size_t capacity);
size_t xml_escaped_length(const char* source, size_t source_length);

// 1 when the bytes are only space, tab, CR, LF or NUL.
int xml_is_blank(const char* bytes, size_t length);

}  // namespace vorn
