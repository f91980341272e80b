// Dictionary entries and table definitions: the SQL engine's description of a
// table, as far as the storage engine reads and writes it.
//
// The SQL engine builds a TableDefinition (with a chain of DictRecords, one per
// column or "$" attribute) from a dictionary text or a CREATE TABLE statement;
// the storage engine turns it into the stored schema records of a table file
// and reads those records back into DictRecords (storage/vdb_schema.h). The
// records live here, below the SQL engine, because storage may not depend on
// sql; the SQL engine adopts them as they are.
//
// What stays true:
// - The fixed-width character members (every character member but dr_name and
//   dr_title, with dr_extra16 and dr_extra22) are blank-padded, and an empty
//   one is all blanks: the stored-schema writer leaves out a member's
//   sub-record when the member is blank, and blank is the character ' ' only
//   (a NUL is a character like any other). An entry starts from
//   dict_record_clear.
// - dr_name and dr_title are texts: NUL-terminated, with one extra byte so
//   that they always are; empty when the entry is cleared.
// - dr_titles (dr_title_count strings), dr_default_text and dr_field_raw are
//   heap blocks released through dr_release; a DictRecord read from stored records gets the
//   release routine of the allocator it was read with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

inline constexpr int kDictNameWidth = 20;
inline constexpr int kDictPictureWidth = 18;
inline constexpr int kDictDisplayWidth = 20;
inline constexpr int kDictValidateWidth = 20;
inline constexpr int kDictExtra16Width = 16;
inline constexpr int kDictPriorityWidth = 3;
inline constexpr int kDictAliasWidth = 8;
inline constexpr int kDictTitleWidth = 20;
inline constexpr int kDictSpecialWidth = 32;
inline constexpr int kDictOccursWidth = 3;
inline constexpr int kDictExtra22Width = 22;

inline constexpr uint8_t kDictNoVariant = 128;  // dr_type_variant: none

// dr_default_kind.
inline constexpr uint32_t kDictDefaultNone = 0;
inline constexpr uint32_t kDictDefaultNull = 1;
inline constexpr uint32_t kDictDefaultUser = 2;
inline constexpr uint32_t kDictDefaultText = 3;
inline constexpr uint32_t kDictDefaultNumber = 4;
inline constexpr uint32_t kDictDefaultHex = 5;

using DictReleaseFn = void (*)(void* block);

// The dictionary entry of one column or "$" attribute.
struct DictRecord {
  DictRecord* dr_next;                 // next entry of the definition, in order
  char dr_name[kDictNameWidth + 1];    // "$..." for attributes
  char dr_type;                        // type letter
  uint8_t dr_type_variant;             // kDictNoVariant = none
  uint8_t dr_position[3];              // big-endian, 1-based
  uint8_t dr_length[3];                // big-endian
  char dr_picture[kDictPictureWidth];  // storage picture
  char dr_display[kDictDisplayWidth];  // display picture
  uint16_t dr_preval;
  uint16_t dr_postval;
  char dr_validate_kind;  // check kind letter
  char dr_validate_list[kDictValidateWidth];
  uint8_t dr_extra16[kDictExtra16Width];
  char dr_extra16_set;  // 'Y' when dr_extra16 is present
  uint16_t dr_sequence;
  char dr_priority[kDictPriorityWidth];  // the third is the access level
  char dr_alias[kDictAliasWidth];
  char dr_title[kDictTitleWidth + 1];  // or a prebuilt list: length byte, counted strings
  char** dr_titles;                    // one title per language, heap
  int32_t dr_title_count;
  char dr_special[kDictSpecialWidth];
  char dr_totalled;
  char dr_occurs[kDictOccursWidth];  // decimal characters
  uint8_t dr_extra22[kDictExtra22Width];
  char dr_numeric_form;
  uint32_t dr_extra_number;
  uint32_t dr_digits;    // only the low byte is stored
  uint32_t dr_decimals;  // only the low byte is stored
  uint8_t dr_signed;
  uint32_t dr_default_kind;  // kDictDefault*
  char* dr_default_text;     // heap text or null
  DictReleaseFn dr_release;  // frees dr_titles' strings and dr_default_text
  uint8_t* dr_field_raw;     // a "$" entry read from a dictionary file: its field record (heap) or null
  // Kept while a data-definition statement builds the entry; not stored.
  int32_t dr_schema_size;    // running size of the entry's stored-schema data
  uint8_t dr_display_given;  // 1 once DISPLAY was given
  uint32_t dr_clause_flags;  // which column clauses were given
  uint16_t dr_nullability;   // 1 NULL, 2 NOT NULL, 0 not said
  void* dr_owner;            // the definition being built, or null
};

// The SQL engine's definition of a table being created or read from a
// dictionary text.
struct TableDefinition {
  char* td_path;            // the table file's path
  DictRecord* td_columns;   // first entry; "$" entries stand among the columns
  uint32_t td_schema_size;  // bytes to reserve for the stored schema records
  char* td_exclude;         // $XCLUDE text or null
  char* td_edit;            // $EDIT text or null
  char* td_serial_text;     // $SERIAL text or null
  char* td_iprefix;         // $IPREFIX text or null
  uint8_t td_serial_mode;   // 0 = none
  uint8_t td_use_vrcn;
  char* td_attribute;  // $ATTRIBUTE text or null
  uint8_t td_temp;
};

// Makes d an empty entry: every fixed-width character member blank
// (dr_extra16_set too), dr_type blank, dr_type_variant kDictNoVariant, dr_name
// and dr_title empty texts, numbers 0 and pointers null. Holds nothing to free.
void dict_record_clear(DictRecord* d);

// Releases the entry's work texts once its stored record is built: frees
// every title string of dr_titles through dr_release and sets each slot to
// null; dr_title_count is unchanged. Nothing without a release routine.
void ddl_column_release_texts(DictRecord* d);

// Frees every heap block the entry holds (each title, the title array, the
// default text, the field record) through dr_release and empties those members. An entry
// without a release routine holds nothing to free. Safe on a half-filled entry.
void dict_record_free_texts(DictRecord* d);

}  // namespace vorn
