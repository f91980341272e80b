// The listing of the configured databases ("name<TAB>description" per call)
// over each configuration form, and the two readings of the XML service
// document it and the configuration statements share: a service's entry
// and the document's serial counter.
//
// A listing's reader lives from its first call to its last entry or its
// first failure; both close and free it and clear the caller's pointer.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "runtime/config/vconf.h"
#include "runtime/config/xml.h"
#include "sql/db/database.h"
#include "sql/db/db_config.h"
#include "storage/core/vdb_table.h"

namespace vorn {

namespace {

// Trims blanks at both ends of a fixed-width field, which need not be NUL-terminated: "  AB  "
// with n 6 gives start 2, n 4 and so "AB". A field of blanks only ends with start equal to n and
// gives an empty string.
std::string field_text(const char* bytes, size_t n) {
  size_t start = 0;
  while (start < n && bytes[start] == ' ') ++start;
  while (n > start && bytes[n - 1] == ' ') --n;
  return std::string(bytes + start, n - start);
}

// An element that is present but empty counts as having no text, so a service with an empty
// catalogue element fails the catalogue check.
bool has_text(XmlNode* service, const char* name) {
  XmlTextSpan span{};
  return xml_child_text_span(service, name, &span) == kStatusOk && span.text != nullptr && span.length > 0;
}

// The next service element after node (comments and other elements skipped).
XmlNode* next_service(XmlNode* node) {
  // Follows sibling links only, so the walk stays among the children of one services element.
  for (XmlNode* e = node != nullptr ? node->next : nullptr; e != nullptr; e = e->next)
    if (e->kind == kXmlElement && e->name != nullptr && std::strcmp(e->name, "service") == 0) return e;
  return nullptr;
}

// Positions a new reader at the configuration's first entry.
StatusCode list_start(ConfigReader* reader, const char* config_near) {
  char path[kDbConfigPathSize];
  StatusCode s = db_config_open(reader, path, sizeof path, config_near);
  if (s != kStatusOk) return s;
  if (reader->kind == kDbConfigXml) {
    XmlNode* vconf = nullptr;
    XmlNode* services = nullptr;
    // Each search starts from the element the previous one found, and the first failure becomes
    // the status of the whole listing.
    s = xml_find_element(reader->document, &vconf, "vconf", nullptr, 1);
    if (s == kStatusOk) s = xml_find_element(vconf, &services, "services", nullptr, 1);
    if (s == kStatusOk) s = xml_find_element(services, &reader->current_service, "service", nullptr, 1);
    return s;
  }
  // Index 1 is keyed by the database name, so a table's entries are listed in key order.
  if (reader->kind == kDbConfigTable) return reader->table->ops->vdb_op_index_first(reader->table, 1);
  return kStatusOk;
}

// "name\tdescription" of a source record.
std::string record_entry(const char* record) {
  // At most 32 + 1 + 64 = 97 characters, well below kDbListEntryMax.
  return field_text(record + kDbSourceName, kDbSourceNameWidth) + "\t" +
         field_text(record + kDbSourceDescription, kDbSourceDescriptionWidth);
}

// The next entry of the reader into entry.
StatusCode list_entry(ConfigReader* reader, int one, std::string* entry) {
  switch (reader->kind) {
    case kDbConfigXml: {
      char line[kDbListEntryMax + 1];
      // Here an unnamed service yields an empty entry instead of being skipped, and the cursor
      // still moves on below.
      if (one == 1) {
        if (reader->current_service == nullptr) return kDbStatusNoCurrentService;
        if (db_service_entry_text(reader->current_service, line, sizeof line, 0) == 0) line[0] = '\0';
      } else {
        // Skips services without a name or without catalogue text; running out of them is the
        // normal end of the listing.
        while (reader->current_service != nullptr &&
               db_service_entry_text(reader->current_service, line, sizeof line, 1) == 0)
          reader->current_service = next_service(reader->current_service);
        if (reader->current_service == nullptr) return kDbStatusNoCurrentService;
      }
      *entry = line;
      reader->current_service = next_service(reader->current_service);
      if (reader->current_service == nullptr) {
        // The last service's text is already copied into entry, so the tree can go now. The next
        // call finds no current service and ends the listing.
        xml_free_tree(reader->document);
        reader->document = nullptr;
      }
      return kStatusOk;
    }
    case kDbConfigTable: {
      VdbTable* t = reader->table;
      RowId id{};
      char record[kDbSourceRecordSize];
      StatusCode s = t->ops->vdb_op_read_next(t, 1, nullptr, 0, 0, &id);
      if (s == kStatusOk)
        s = t->ops->vdb_op_read_record(t, id, reinterpret_cast<uint8_t*>(record), kDbSourceRecordSize, 0, 0, nullptr,
                                       0);
      if (s == kStatusOk) *entry = record_entry(record);
      return s;
    }
    case kDbConfigIni:
      // With no section wanted, each call resumes at the header where the last one stopped. For
      // [general], [a], [b] the first call stops at the '[' of [b] and yields a, the second
      // reaches the end of the text and yields b, and the third finds nothing.
      if (db_config_ini_find(nullptr, nullptr, nullptr, nullptr, reader) == 0) return kDbStatusNoIniSection;
      *entry = reader->ini.section + "\t" + reader->ini.description;
      return kStatusOk;
    default: {
      char record[kDbSourceRecordSize];
      const StatusCode s = db_sources_line_read(reader, record);
      if (s == kStatusOk) *entry = record_entry(record);
      return s;
    }
  }
}

}  // namespace

int db_service_entry_text(XmlNode* service, char* line, size_t size, int require_catalogue) {
  if (size == 0) return 0;
  XmlTextSpan name{};
  if (xml_child_text_span(service, "name", &name) != kStatusOk || name.text == nullptr) return 0;
  if (require_catalogue == 1 && !has_text(service, "catalogue") && !has_text(service, "catalog")) return 0;
  XmlTextSpan description{};
  if (xml_child_text_span(service, "description", &description) != kStatusOk || description.text == nullptr)
    description.length = 0;
  const int n = std::snprintf(line, size, "%.*s\t", static_cast<int>(name.length), name.text);
  // snprintf returns the length it wanted, not the length it wrote. With size 10, a 4-letter name
  // gives used 5 and leaves 5 bytes for the description and its NUL; a 12-letter name gives 13, so
  // the description is left out and the line holds 9 characters of the name.
  const size_t used = n < 0 ? 0 : static_cast<size_t>(n);
  if (used < size && description.length > 0)
    std::snprintf(line + used, size - used, "%.*s", static_cast<int>(description.length), description.text);
  return 1;
}

StatusCode db_list_next(ConfigReader** reader_io, char* line, size_t size, const char* config_near, int one) {
  ConfigReader* reader = *reader_io;
  StatusCode s = kStatusOk;
  if (reader == nullptr) {
    reader = new (std::nothrow) ConfigReader;
    if (reader == nullptr) return kDbStatusNoMemoryHandle;
    s = list_start(reader, config_near);
  }
  std::string entry;
  if (s == kStatusOk && line != nullptr) s = list_entry(reader, one, &entry);
  // The end of the list takes this path too, so a caller that reads until a failure has nothing
  // left to free, while one that stops earlier still owns the reader.
  if (s != kStatusOk) {
    db_reader_close(reader);
    delete reader;
    *reader_io = nullptr;
    return s;
  }
  *reader_io = reader;
  if (line != nullptr && size > 0) {
    if (entry.size() > kDbListEntryMax) entry.resize(kDbListEntryMax);
    std::snprintf(line, size, "%s", entry.c_str());
  }
  return kStatusOk;
}

StatusCode xml_text_copy(XmlNode* node, char* buffer, size_t size) {
  // Emptied before any check, so both failures leave an empty string.
  if (size > 0) buffer[0] = '\0';
  XmlTextSpan span{};
  if (node == nullptr || xml_text_span(node, &span) != kStatusOk || span.text == nullptr) return kDbStatusIncludeNoText;
  const auto length = static_cast<size_t>(span.length);
  // Equality is refused as well, because the terminator needs a byte: a buffer of 8 takes at most
  // 7 characters. With size 0 every text is too long and the buffer is never written.
  if (length >= size) return kDbStatusTextTooLong;
  std::memcpy(buffer, span.text, length);
  buffer[length] = '\0';
  return kStatusOk;
}

StatusCode xml_child_text_copy(XmlNode* node, const char* name, char* buffer, size_t size) {
  // A null node or a missing child arrives as null and gives kDbStatusIncludeNoText, with the
  // buffer emptied there.
  return xml_text_copy(node != nullptr ? xml_child(node, name) : nullptr, buffer, size);
}

StatusCode vconf_doc_serial(XmlNode* document, int32_t* out) {
  XmlNode* vconf = nullptr;
  // The caller may pass the vconf element itself or a node above it; only the latter needs the
  // search.
  if (document != nullptr && document->kind == kXmlElement && document->name != nullptr &&
      std::strcmp(document->name, "vconf") == 0) {
    vconf = document;
  } else {
    const StatusCode s = xml_find_element(document, &vconf, "vconf", nullptr, 1);
    if (s != kStatusOk) return s;
  }
  return vconf_serial(vconf, out);
}

}  // namespace vorn
