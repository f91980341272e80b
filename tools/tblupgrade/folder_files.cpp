// tblupgrade's files in folders other accounts may write (see folder_files.h).
#include "tools/tblupgrade/folder_files.h"

#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/logon/plat_account.h"

namespace vorn {

namespace {

// Added to the entry's own name, so the temporary file lies in the same folder as the file it
// replaces and the rename stays within one open folder: "a.x" is written as "a.x.tmp".
constexpr char kTemporarySuffix[] = ".tmp";

// The last error's text, for a message.
std::string last_error_text() {
  // The code is taken once and serves both the text and the fallback. A caller has to ask for this
  // text before another platform call can set a new last error.
  const uint32_t code = plat::plat_last_error();
  const char* text = plat::plat_error_message(code);
  // A code without a text, or with an empty one, still gives a usable message, such as "error
  // 1234".
  return text != nullptr && text[0] != 0 ? std::string(text) : "error " + std::to_string(code);
}

// The result is false in every case, so a failed step can set its reason and return in one
// statement. A null why drops the text, which lets callers probe an entry without wanting a
// message.
bool fail(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return false;
}

size_t last_separator(const std::string& path) { return path.find_last_of("/\\"); }

// Writes size bytes of data into h and flushes them: false with *why.
bool write_all(const plat::PlatHandle& h, const void* data, size_t size, const std::string& name, std::string* why) {
  size_t put = 0;
  // A short write is a failure even when the call itself succeeds, since the file must be whole
  // before it is renamed into place.
  if (!plat::plat_write(h, data, size, put) || put != size)
    return fail(why, "it could not be written (" + name + ": " + last_error_text() + ")");
  // The data has to reach the disk before the caller's rename does; otherwise a power loss could
  // leave the final name on a file with incomplete contents.
  if (!plat::plat_file_flush(h)) return fail(why, "it could not be flushed (" + name + ": " + last_error_text() + ")");
  return true;
}

}  // namespace

FileIdentity file_identity(const plat::PlatFileInfo& info) { return FileIdentity{info.volume_serial, info.file_index}; }

std::string identity_text(const FileIdentity& id) {
  return std::to_string(id.device) + ":" + std::to_string(id.inode);
}

bool folder_entry_open(const std::string& path, FolderEntry* out, std::string* why) {
  const size_t slash = last_separator(path);
  // Without a separator the folder is the current one; a separator at position 0 is kept, because
  // cutting it off would leave an empty folder name. So "a.vdb" gives "." and "a.vdb", "/a.vdb"
  // gives "/" and "a.vdb", and "data/a.vdb" gives "data" and "a.vdb".
  std::string folder = slash == std::string::npos ? std::string(".")
                       : slash == 0               ? path.substr(0, 1)
                                                  : path.substr(0, slash);
  out->name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!plat::plat_path_is_component(out->name)) {
    // read_regular_file and regular_entry_check take a not-found last error after a failure here
    // to mean that nothing bears the name. Setting this code keeps an older not-found error from
    // turning a malformed path into a missing file.
    plat::plat_set_last_error(ERROR_INVALID_NAME);
    return fail(why, "it has no file name");
  }
  // The name as the folder spells it, where the layer's lookup finds the
  // entry case-blind.
  if (std::string spelt; plat::plat_entry_name(path, spelt) && plat::plat_path_is_component(spelt)) out->name = spelt;
  if (!plat::plat_folder_open(folder, out->folder))
    return fail(why, "its folder " + folder + " cannot be opened (" + last_error_text() + ")");
  return true;
}

bool entry_state(const plat::PlatFolder& folder, const std::string& name, EntryState* out, std::string* why) {
  *out = EntryState{};
  if (!plat::plat_folder_entry_info(folder, name, out->info)) {
    const uint32_t error = plat::plat_last_error();
    // A missing entry is an answer, not a failure: *out was reset above, so its kind stays kNone.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    return fail(why, name + " cannot be asked (" + last_error_text() + ")");
  }
  // The link test comes first, so a link is reported as a link whatever the file test would say of
  // it.
  if ((out->info.attributes & plat::FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    out->kind = EntryKind::kLink;
  else if (plat::plat_file_info_is_file(out->info))
    out->kind = EntryKind::kFile;
  else
    out->kind = EntryKind::kOther;
  return true;
}

std::string entry_description(const EntryState& state) {
  switch (state.kind) {
    case EntryKind::kNone: return "nothing";
    case EntryKind::kLink: return "a symbolic link";
    case EntryKind::kOther:
      return (state.info.attributes & plat::FILE_ATTRIBUTE_DIRECTORY) != 0
                 ? "a folder"
                 : "neither a regular file nor a folder (a FIFO, a socket or a device)";
    case EntryKind::kFile: break;
  }
  // Gives for example "a file of account 1000 with 2 names"; the count is left out when the file
  // has just one name.
  std::string text = "a file of account " + std::to_string(state.info.owner);
  if (state.info.links != 1) text += " with " + std::to_string(state.info.links) + " names";
  return text;
}

bool entry_is_own_leftover(const EntryState& state) {
  return state.kind == EntryKind::kFile && state.info.owner == plat::plat_current_user_id() && state.info.links == 1;
}

bool handle_info(const plat::PlatHandle& h, plat::PlatFileInfo* info) { return plat::plat_file_info_handle(h, *info); }

int read_regular_file(const std::string& path, size_t limit, std::string* bytes, plat::PlatFileInfo* info,
                      std::string* why) {
  FolderEntry entry;
  std::string reason;
  if (!folder_entry_open(path, &entry, &reason)) {
    // A missing folder counts as a missing file, so the caller gets 0 and no reason.
    if (plat::plat_last_error() == ERROR_PATH_NOT_FOUND || plat::plat_last_error() == ERROR_FILE_NOT_FOUND) return 0;
    *why = reason;
    return -1;
  }
  plat::PlatHandle h;
  if (!plat::plat_folder_file_open(entry.folder, entry.name, h)) {
    // Kept in a variable because entry_state below makes platform calls that may replace the last
    // error.
    const uint32_t error = plat::plat_last_error();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    EntryState state;
    if (error == ERROR_INVALID_NAME || error == ERROR_ACCESS_DENIED) {
      if (entry_state(entry.folder, entry.name, &state, nullptr) && state.kind != EntryKind::kFile) {
        *why = "it is " + entry_description(state) + ", not a regular file";
        return -1;
      }
    }
    *why = "it cannot be opened (" + last_error_text() + ")";
    return -1;
  }
  plat::PlatFileInfo st;
  // From here failures set result instead of returning, so that the one close at the end is
  // reached on every path. The checks ask the open handle, not the name, so they hold for the very
  // file that is read.
  int result = 1;
  if (!handle_info(h, &st)) {
    *why = "it cannot be asked (" + last_error_text() + ")";
    result = -1;
  } else if (st.links != 1) {
    // Another name elsewhere: a file linked here by someone who may not
    // read it, to have it read for them.
    *why = "it has " + std::to_string(st.links) + " names";
    result = -1;
  } else if (st.size > limit) {
    *why = "it holds " + std::to_string(st.size) + " bytes, more than " + std::to_string(limit);
    result = -1;
  } else {
    bytes->resize(static_cast<size_t>(st.size) + 1);  // one more: a file that grew meanwhile shows it
    size_t got = 0;
    if (!plat::plat_read(h, bytes->data(), bytes->size(), got)) {
      *why = "it could not be read (" + last_error_text() + ")";
      result = -1;
    } else if (got > limit) {
      *why = "it holds more than " + std::to_string(limit) + " bytes";
      result = -1;
    } else {
      // Drops the spare byte: a file of 40 bytes is read into 41 and cut back to 40. An empty file
      // ends as an empty string with result 1.
      bytes->resize(got);
      if (info != nullptr) *info = st;
    }
  }
  plat::plat_handle_close(h);
  return result;
}

bool free_temporary_name(const plat::PlatFolder& folder, const std::string& name, std::string* why) {
  EntryState state;
  if (!entry_state(folder, name, &state, why)) return false;
  if (state.kind == EntryKind::kNone) return true;
  if (!entry_is_own_leftover(state))
    return fail(why, name + " is taken by " + entry_description(state) +
                         ", which this program did not leave there: remove it and run tblupgrade again");
  // An entry that vanished between the look and the delete leaves the name free, which is all that
  // is wanted.
  if (!plat::plat_folder_file_delete(folder, name) && plat::plat_last_error() != ERROR_FILE_NOT_FOUND)
    return fail(why, name + " cannot be removed (" + last_error_text() + ")");
  return true;
}

bool replace_regular_file(const std::string& path, const void* data, size_t size, std::string* why) {
  FolderEntry entry;
  if (!folder_entry_open(path, &entry, why)) return false;
  const std::string temporary = entry.name + kTemporarySuffix;
  if (!free_temporary_name(entry.folder, temporary, why)) return false;
  plat::PlatFolderOpen create;
  create.write = true;
  create.create = true;
  // Something that takes the name after free_temporary_name has cleared it makes this open fail,
  // rather than being written into.
  create.exclusive = true;
  create.mode = 0600;
  plat::PlatHandle h;
  if (!plat::plat_folder_file_open_with(entry.folder, temporary, create, h))
    return fail(why, temporary + " cannot be made (" + last_error_text() + ")");
  bool ok = write_all(h, data, size, temporary, why);
  plat::plat_handle_close(h);
  if (ok && !plat::plat_folder_file_rename(entry.folder, temporary, entry.name, true))
    ok = fail(why, temporary + " cannot be renamed to " + entry.name + " (" + last_error_text() + ")");
  if (!ok) {
    // Reached only when the write or the rename failed, so the entry at the final name is still
    // the old one.
    plat::plat_folder_file_delete(entry.folder, temporary);
    return false;
  }
  // The rename has already happened here: false from this step means the new file bears the name
  // but the change of the folder is not confirmed on disk.
  if (!plat::plat_folder_flush(entry.folder))
    return fail(why, "the folder of " + path + " cannot be flushed (" + last_error_text() + ")");
  return true;
}

bool regular_entry_check(const std::string& path, FileIdentity* id, std::string* why) {
  *id = FileIdentity{};
  FolderEntry entry;
  if (!folder_entry_open(path, &entry, why)) {
    // A folder that is not there holds nothing: the engine's open says so.
    const uint32_t error = plat::plat_last_error();
    // True here leaves *id unknown, as for a missing file in a folder that exists; other folder
    // errors return false with the reason already set.
    return error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND;
  }
  plat::PlatHandle h;
  // The open serves only as a test and to learn the identity; the handle is closed again before
  // returning.
  if (plat::plat_folder_file_open(entry.folder, entry.name, h)) {
    plat::PlatFileInfo info;
    const bool asked = handle_info(h, &info);
    plat::plat_handle_close(h);
    if (!asked) return fail(why, "it cannot be asked (" + last_error_text() + ")");
    *id = file_identity(info);
    return true;
  }
  if (plat::plat_last_error() == ERROR_FILE_NOT_FOUND) return true;
  EntryState state;
  if (entry_state(entry.folder, entry.name, &state, nullptr) && state.kind != EntryKind::kFile)
    return fail(why, "it is " + entry_description(state) + ", not a regular file");
  return fail(why, "it cannot be opened (" + last_error_text() + ")");
}

}  // namespace vorn
