// The dictionary file of a table in short-name mode: written by CREATE
// TABLE, given "$KEY" records by CREATE INDEX, taken back when the statement
// does not finish.
#include "sql/ddl/ddl_dictionary.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/fs/plat_file.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/ddl_field_record.h"
#include "sql/dict/dict.h"
#include "sql/dict/dict_layout.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_create.h"

namespace vorn {

namespace {

// Engine error numbers of the dictionary writer.
enum : int {
  kErrCreated = 408,       // "dictionary table already exists"
  kErrCreate = 409,        // "could not create dictionary"
  kErrOpen = 410,          // "could not open dictionary"
  kErrClose = 411,         // "could not close dictionary 1"
  kErrColumn = 413,        // "could not write to dictionary 1"
  kErrName = 414,          // "could not write to dictionary 2"
  kErrKey = 415,           // "could not write to dictionary 3"
  kErrNoedit = 416,        // "could not write to dictionary 4"
  kErrSerial = 417,        // "could not write to dictionary 5"
  kErrIprefix = 418,       // "could not write to dictionary 6"
  kErrDuplicateRow = 447,  // "can not write duplicate row"
};

// The status module of a record whose key the table holds already, and of a
// file that exists.
constexpr uint32_t kModuleDuplicate = 4;
constexpr uint32_t kModuleExists = 14;

// The dictionary table: rows beyond the columns, block factor, fill,
// partition and the three indexes of its 594-byte layout.
constexpr int32_t kSpareRows = 20;
constexpr int32_t kBlockFactor = 2;
constexpr int32_t kFill = 50;
constexpr int32_t kPartition = 1;
constexpr int32_t kDefaultFormat = 0;
constexpr int32_t kIndexSlots = 18;
constexpr size_t kLayoutSize = kIndexSlots * kOldSpecSize;
static_assert(kLayoutSize == 594);

// The key part {start from 1, length} of a field of the record.
struct LayoutPart {
  size_t offset;
  uint8_t length;
};

// Index 1: the name, unique; index 2: SEQUENCE and name; index 3 (the order
// the readers use): position and length.
void layout_index(uint8_t* layout, int index, char kind, std::initializer_list<LayoutPart> parts) {
  uint8_t* spec = layout + static_cast<size_t>(index - 1) * kOldSpecSize;
  spec[kOldSpecKind] = static_cast<uint8_t>(kind);
  uint8_t* part = spec + kOldSpecParts;
  for (const LayoutPart& p : parts) {
    put_be(part, static_cast<uint32_t>(p.offset + 1), 2);
    part[2] = p.length;
    part += 4;
  }
}

void dictionary_layout(uint8_t* layout) {
  std::memset(layout, 0, kLayoutSize);
  layout_index(layout, 1, 'N', {{kDdName, kDdNameWidth}});
  layout_index(layout, 2, 'Y', {{kDdSequence, 2}, {kDdName, kDdNameWidth}});
  layout_index(layout, kDdOrderIndex, 'Y', {{kDdPosition, 3}, {kDdLength, 3}});
}

// The dictionary's file name: the table name with ".dd" unless it has it.
std::string dictionary_name(const char* table_name) {
  std::string name = table_name;
  if (name.size() < 3 || name.compare(name.size() - 3, 3, ".dd") != 0) name += ".dd";
  return name;
}

// Copies at most width characters of text into a blank-filled field.
void put_text(uint8_t* field, size_t width, const char* text) {
  if (text != nullptr) std::memcpy(field, text, std::min(std::strlen(text), width));
}

// The name of index n's key record: "$KEY" and the number, one digit or
// two from 10 on (the readers take a second digit when there is one).
std::string key_name(int32_t n) { return "$KEY" + std::to_string(n); }

// Adds record to the dictionary open in t; the status.
StatusCode record_add(VdbTable* t, const uint8_t* record, RowId* id) {
  RowId ignored{};
  return t->ops->vdb_op_add_record(t, ByteSpan{record, static_cast<int32_t>(kDdRecordSize)}, 0,
                                   id != nullptr ? id : &ignored);
}

// A "$" record of the table named name with text (at most 32 characters) at
// the attribute text; added only when text is not empty. Raises error.
void attribute_add(VdbTable* t, const char* name, const char* text, int error) {
  if (text == nullptr || text[0] == '\0') return;
  uint8_t record[kDdRecordSize];
  dict_field_init(record, sizeof record);
  put_text(record + kDdName, kDdNameWidth, name);
  put_text(record + kDdAttributeText, kDdAttributeWidth, text);
  if (record_add(t, record, nullptr) != kStatusOk) sql_raise(error);
}

// Opens the dictionary of the table named by the context for writing into
// a new handle; null when it cannot be opened or is no dictionary.
VdbTable* dictionary_open(const DefinitionContext* c) {
  if (c->dictionary_path == nullptr || !vdb_name_component_ok(c->dictionary_path)) return nullptr;
  const std::string name = dictionary_name(c->dictionary_path);
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk || t == nullptr) return nullptr;
  if (vdb_table_open(t, 'W', name.c_str(), kPartition, 0, 0) != kStatusOk) {
    vdb_table_free(t);
    return nullptr;
  }
  if (t->format == kVdbFormat7 || t->record_length != static_cast<int16_t>(kDdRecordSize)) {
    vdb_table_op_close(t);
    vdb_table_free(t);
    return nullptr;
  }
  return t;
}

void dictionary_close(VdbTable* t) {
  vdb_table_op_close(t);
  vdb_table_free(t);
}

}  // namespace

void ddl_dictionary_column() {
  DefinitionContext* c = ddl_context_current();
  DictRecord* d = c->current_column;
  uint8_t record[kDdRecordSize];
  ddl_column_to_field_record(d, record);
  std::replace(record + kDdName, record + kDdName + kDdNameWidth, uint8_t{0}, uint8_t{' '});
  const StatusCode s = record_add(c->handle, record, nullptr);
  if (s != kStatusOk) sql_raise(status_module(s) == kModuleDuplicate ? kErrDuplicateRow : kErrColumn);
  c->current_column = d->dr_next;
}

ParseNode* ddl_dictionary_write(ParseContext* ctx, const char* table_name, int temporary) {
  DefinitionContext* c = ddl_context_current();
  ddl_table_name_check(table_name);  // the name becomes a file name here
  const std::string name = dictionary_name(table_name);
  uint8_t layout[kLayoutSize];
  dictionary_layout(layout);
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk || t == nullptr) sql_raise(kErrCreate);
  const StatusCode s = table_file_create(t, name.c_str(), c->count + kSpareRows, static_cast<int32_t>(kDdRecordSize),
                                         layout, static_cast<int32_t>(kLayoutSize), kBlockFactor, kFill, kPartition,
                                         kDefaultFormat, nullptr, 0, 0, 0);
  if (s != kStatusOk) {
    vdb_table_free(t);
    sql_raise(status_module(s) == kModuleExists ? kErrCreated : kErrCreate);
  }
  // From here the file is this statement's: a failure leaves it to the
  // context's release, which closes and deletes it.
  xfree(c->dictionary_path);
  c->dictionary_path = xstrdup(name.c_str());
  c->dictionary_written = kDictionaryMadeFile;
  c->handle = t;
  t->ops->vdb_op_end_update(t, kStatusOk);

  DictRecord* const resume = c->current_column;
  c->current_column = c->first_column;
  while (c->current_column != nullptr) ddl_dictionary_column();
  c->current_column = resume;

  attribute_add(t, "$NAME", c->name_text, kErrName);
  attribute_add(t, "$IPREFIX", c->iprefix_text, kErrIprefix);
  attribute_add(t, "$NOEDIT", c->noedit_text, kErrNoedit);
  if (c->serial_kind != 0) {
    uint8_t record[kDdRecordSize];
    dict_field_init(record, sizeof record);
    put_text(record + kDdName, kDdNameWidth, "$SERIAL");
    record[kDdType] = static_cast<uint8_t>(c->serial_kind);
    put_text(record + kDdAlias, kDdNameWidth, c->serial_column);
    if (record_add(t, record, nullptr) != kStatusOk) sql_raise(kErrSerial);
  }
  t->ops->vdb_op_end_update(t, kStatusOk);
  if (vdb_old_close(t) != kStatusOk) sql_raise(kErrClose);
  vdb_table_free(t);
  c->handle = nullptr;
  return ddl_table_define(ctx, table_name, nullptr, temporary);
}

void ddl_dictionary_key() {
  DefinitionContext* c = ddl_context_current();
  uint8_t record[kDdRecordSize];
  dict_field_init(record, sizeof record);
  put_text(record + kDdName, kDdNameWidth, key_name(c->count).c_str());
  record[kDdKeyKind] = c->duplicates != 0 ? 'D' : (c->count == 1 ? 'P' : 'U');
  size_t column = 0;
  for (const KeyPart* k = c->keys.first; k != nullptr && column < 2 * kDdKeyColumnsPerArea; k = k->next, ++column) {
    const size_t area = column < kDdKeyColumnsPerArea ? kDdKeyColumns1 : kDdKeyColumns2;
    put_text(record + area + (column % kDdKeyColumnsPerArea) * kDdNameWidth, kDdNameWidth, k->name);
  }
  VdbTable* t = dictionary_open(c);
  if (t == nullptr) sql_raise(kErrOpen);
  RowId id{};
  const StatusCode s = record_add(t, record, &id);
  t->ops->vdb_op_end_update(t, s);
  dictionary_close(t);
  if (s != kStatusOk) sql_raise(kErrKey);
  c->dictionary_written = kDictionaryAddedKey;
  c->dictionary_key_row = id;
}

void ddl_dictionary_keep(DefinitionContext* c) {
  if (c != nullptr) c->dictionary_written = kDictionaryNothing;
}

void ddl_dictionary_undo(DefinitionContext* c) {
  if (c == nullptr) return;
  if (c->dictionary_written == kDictionaryMadeFile) {
    if (c->handle != nullptr) {
      vdb_old_close_checked(c->handle);
      vdb_table_free(c->handle);
      c->handle = nullptr;
    }
    if (c->dictionary_path != nullptr) plat::plat_file_delete(c->dictionary_path);
  } else if (c->dictionary_written == kDictionaryAddedKey) {
    if (VdbTable* t = dictionary_open(c); t != nullptr) {
      // Only the record this statement added: its row still holds "$KEY<n>".
      uint8_t record[kDdRecordSize];
      char name[kDdNameWidth];
      std::memset(name, ' ', sizeof name);
      put_text(reinterpret_cast<uint8_t*>(name), sizeof name, key_name(c->count).c_str());
      if (t->ops->vdb_op_read_locked(t, c->dictionary_key_row, record, static_cast<int32_t>(sizeof record), 0) ==
              kStatusOk &&
          std::memcmp(record + kDdName, name, sizeof name) == 0)
        t->ops->vdb_op_delete_record(t, c->dictionary_key_row, 1, 0);
      t->ops->vdb_op_end_update(t, kStatusOk);
      dictionary_close(t);
    }
  }
  c->dictionary_written = kDictionaryNothing;
}

}  // namespace vorn
