// Resources carried inside executables and shared objects: string tables,
// message tables, RCDATA, version information, pictures and dialog
// templates, in the place of a Windows program's resources (FindResource,
// LoadResource, LoadString, FormatMessage from a module, LoadLibraryEx as a
// data file).
//
// A program gets its resources at build time: vorn_add_resources (cmake/)
// turns a resource description into the note that plat_res_layout.h
// describes and links it in. They are read
// - from the running program (plat_res_self) or a loaded shared object
//   (plat_res_of_address), in memory, through its program headers;
// - from another program's file opened as a data file (plat_res_open_file):
//   the section is found through the ELF section headers and read by offset;
//   the file is never run nor loaded.
//
// What holds:
// - A file's bytes are outside data: every offset, size and count is checked
//   against the file's size and the section's bounds before it is used. A
//   file that is not an ELF file of this machine's kind, or whose resource
//   section is damaged, fails to open (ERROR_BAD_EXE_FORMAT); nothing read
//   from it can make a lookup read outside the bytes it holds.
// - A module without resources opens; its lookups fail with
//   ERROR_RESOURCE_DATA_NOT_FOUND.
// - Lookups answer views into the module's bytes, valid until the module is
//   closed (for plat_res_self and plat_res_of_address: while the object stays
//   loaded).
// - Language 0 in a lookup takes any language: the neutral one (0) when the
//   resource has it, else US English (1033), else the lowest language id.
//   Another language must match exactly.
// - Every call is safe from several threads on one module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/res/plat_res_layout.h"
#include "platform/text/plat_msgformat.h"

namespace vorn::plat {

inline constexpr uint16_t kResLangAny = 0;
inline constexpr uint16_t kResLangEnglishUs = 1033;

// Severities of a message id (its bits 30-31).
inline constexpr uint32_t kMsgSeveritySuccess = 0;
inline constexpr uint32_t kMsgSeverityInformation = 1;
inline constexpr uint32_t kMsgSeverityWarning = 2;
inline constexpr uint32_t kMsgSeverityError = 3;
inline constexpr uint32_t plat_msg_severity(uint32_t message_id) { return message_id >> 30; }

// The resources of one program or shared object.
struct ResModule;

// The running program's resources (GetModuleHandle(NULL)): never null, never
// to be closed (plat_res_close ignores it).
ResModule* plat_res_self();

// The resources of the loaded object (program or shared object) whose
// mapped image holds address. Null, with ERROR_MOD_NOT_FOUND, when no loaded
// object holds it. Close it with plat_res_close; the object must stay loaded
// while the handle is used.
ResModule* plat_res_of_address(const void* address);

// Opens a program's or shared object's file at a library path as a data file
// (LoadLibraryEx with LOAD_LIBRARY_AS_DATAFILE) and reads its resources into
// memory; the file is closed again before the call returns. Null on failure
// with the last error set: the file's own (ERROR_FILE_NOT_FOUND, ...),
// ERROR_ACCESS_DENIED for anything but a regular file (a folder, a FIFO, a
// device), or ERROR_BAD_EXE_FORMAT for a file that is not an ELF file of ours
// or whose resource section is damaged (see plat_res_layout.h).
ResModule* plat_res_open_file(std::string_view path);

// Releases a module of plat_res_open_file or plat_res_of_address (null and
// plat_res_self() are ignored). Views taken from it end with it.
void plat_res_close(ResModule* module);

// One resource as the directory lists it.
struct ResEntryInfo {
  uint16_t type = 0;
  uint16_t language = 0;
  uint32_t id = 0;
  uint32_t size = 0;
};

// Every resource of the module, in directory order (type, id, language).
std::vector<ResEntryInfo> plat_res_list(const ResModule* module);

// FindResourceEx + LoadResource: the bytes of resource (type, id) in
// language (see the language rule above). Failures (last error):
// ERROR_RESOURCE_DATA_NOT_FOUND (the module has no resources),
// ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND,
// ERROR_RESOURCE_LANG_NOT_FOUND.
bool plat_res_find(const ResModule* module, uint16_t type, uint32_t id, uint16_t language,
                   std::span<const uint8_t>& out);

// LoadString: the text (UTF-8) of string id. Failures as plat_res_find.
bool plat_res_string(const ResModule* module, uint32_t id, uint16_t language, std::string_view& out);

// The text (UTF-8, unformatted) of message message_id in the module's message
// table (resource kMessageTableId). Failures as plat_res_find for the table;
// ERROR_MR_MID_NOT_FOUND when the table has no such message; ERROR_INVALID_DATA
// when the table is damaged.
bool plat_res_message(const ResModule* module, uint32_t message_id, uint16_t language, std::string_view& out);

// The ids of every message in the module's message table, in order. False as
// plat_res_message when there is no readable table.
bool plat_res_message_ids(const ResModule* module, uint16_t language, std::vector<uint32_t>& out);

// FormatMessage from a module with an argument array: the message's text
// with its insertions (plat_msgformat.h), at most max_size bytes with a
// terminator (0: no limit of the caller's). Failures as plat_res_message and
// plat_msg_format.
bool plat_res_format_message(const ResModule* module, uint32_t message_id, uint16_t language,
                             std::span<const MsgArg> args, size_t max_size, std::string& out);

// A picture: the bytes of its PNG file, its size in pixels, and for a cursor
// its hot spot.
struct ResPicture {
  std::span<const uint8_t> png;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t hot_x = 0;
  uint16_t hot_y = 0;
};

// A picture resource of type kResBitmap, kResIcon or kResCursor. Failures as
// plat_res_find; ERROR_INVALID_DATA when its bytes do not begin as a PNG file
// does (signature and header chunk), ERROR_INVALID_PARAMETER for another type.
bool plat_res_picture(const ResModule* module, uint16_t type, uint32_t id, uint16_t language, ResPicture& out);

// The version block (resource kResVersion, id 1) for plat_verinfo.h's
// queries. Failures as plat_res_find.
bool plat_res_version(const ResModule* module, uint16_t language, std::span<const uint8_t>& out);

}  // namespace vorn::plat
