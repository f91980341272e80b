// Editing the service configuration document (vconf.xml) for the database and
// tablespace statements: loading it with its serial, finding a service,
// adding elements, the empty document of a new include file, and writing a
// document back.
//
// What stays true:
// - A document is written whole to a new file beside the old one and renamed
//   over it (xml_write_file), so a failed write leaves the file as it was.
// - Every text of a new element is escaped by the XML writer; the buffer the
//   document is printed into grows until the document fits.
// - A new file gets the access the creation mask allows (never 0666 as such).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/base/status.h"
#include "sql/db/db_config.h"  // vconf_doc_serial

namespace vorn {

struct FileMapping;
struct XmlNode;

// The five lines of an empty configuration document (ISO 8859-1).
extern const char kVconfEmptyDocument[];

inline constexpr StatusCode kVconfStatusCreateFailed = 0x3FFF0000;
inline constexpr StatusCode kVconfStatusWriteFailed = 0x0008002C;

// Adds an element named name (with text, when given) as the last child of
// parent; *out (may be null) the new element. 0, kXmlNullParent for a null
// parent, the allocation's status.
StatusCode xml_child_add(XmlNode* parent, uint8_t kind, const char* name, const char* text, XmlNode** out);

// A heap copy (heap_free) of the text of element's child name into *out, null
// when the child or its text is missing: 0, or 405 when the copy cannot be
// made.
int xml_child_text_dup(XmlNode* element, const char* name, char** out);

// The service element of document whose name text equals name exactly, or
// null. Raises (after freeing the document) 573 without a vconf element, 520
// without a services element, 578 for a service without a name element, 577
// for a name without text.
XmlNode* vconf_service_by_name(XmlNode* document, const char* name);

// The document's vconf element, or null.
XmlNode* vconf_root(XmlNode* document);

// Creates path holding kVconfEmptyDocument and maps it read-only into
// mapping: kVconfStatusCreateFailed when the file cannot be written, else the
// mapping's status.
StatusCode vconf_create_empty(const char* path, FileMapping* mapping);

// Prints document into a text: 0, or the writer's kXmlRoom* status.
StatusCode vconf_document_text(const XmlNode* document, std::string* text);

// Prints document and writes it over path: 0, the writer's kXmlRoom* status
// when the document cannot be printed, or kVconfStatusWriteFailed when the
// file could not be written (path is then as it was); *write_errno (may be
// null) then receives the errno of the write's failing step (13 when the
// system refused access), else 0.
StatusCode vconf_document_write(const XmlNode* document, const char* path, int* write_errno);

}  // namespace vorn
