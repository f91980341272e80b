// The files tblupgrade reads, makes and replaces beside the catalogue and
// the tables: folders that other accounts (the sessions, which make tables
// there) may write, while tblupgrade may run as root or as the tables'
// owner.
//
// What holds for every such file:
// - It is reached relative to its folder, held open, by a name of one
//   component; a symbolic link at the name is never followed, a FIFO never
//   waited on, and only a regular file is read, within a size limit.
// - A file is made only new and exclusively; one tblupgrade replaces (the
//   journal) is written whole under a temporary name made so, flushed, and
//   renamed over its name (the rename replaces the entry, never what a link
//   there leads to). An existing name is never opened and truncated.
// - A temporary name found taken is freed only when what holds it is a
//   regular file of the running account's own with one name (what a killed
//   run of its own left); anything else there (a link, a FIFO, another
//   account's file) is left alone and the write refused, with a message
//   that says what is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fs/plat_dirlist.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_fileinfo.h"

namespace vorn {

// A file's identity: its file system's device number (low 32 bits) and its
// inode number. Inode 0: not known.
struct FileIdentity {
  uint32_t device = 0;
  uint64_t inode = 0;

  bool known() const { return inode != 0; }
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity file_identity(const plat::PlatFileInfo& info);

// "device:inode", for messages.
std::string identity_text(const FileIdentity& id);

// The folder of a library path, held open, and the path's last component
// in it (spelt as the folder spells it when the path names an entry through
// the layer's case-blind lookup).
struct FolderEntry {
  plat::PlatFolder folder;
  std::string name;
};

// Opens the folder of path and names its entry into *out. False, with *why
// saying so, when the folder cannot be opened or path has no last name.
bool folder_entry_open(const std::string& path, FolderEntry* out, std::string* why);

// What is at a folder's entry, its link not followed.
enum class EntryKind { kNone, kFile, kLink, kOther };
struct EntryState {
  EntryKind kind = EntryKind::kNone;
  plat::PlatFileInfo info;  // for kFile, kLink and kOther
};

// The state of the entry name of folder. False (with *why) when it cannot
// be asked; a missing entry is kNone.
bool entry_state(const plat::PlatFolder& folder, const std::string& name, EntryState* out, std::string* why);

// What an entry is, for a message: "a symbolic link", "a folder", ...
std::string entry_description(const EntryState& state);

// Whether a regular file found at a name tblupgrade makes is one a run of
// the running account's own left there: its owner is the running account
// and it has one name.
bool entry_is_own_leftover(const EntryState& state);

// Reads the regular file at path whole, up to limit bytes, into *bytes,
// with its status into *info (when given): 1 read, 0 nothing bears the name,
// -1 refused or failed with *why saying so (a link, a FIFO or anything but
// a regular file; a file with more than one name; more than limit bytes; a
// read that failed).
int read_regular_file(const std::string& path, size_t limit, std::string* bytes, plat::PlatFileInfo* info,
                      std::string* why);

// Replaces the file at path by a new one holding size bytes of data, made
// private (mode 0600) for the running account: written under path +
// ".tmp" (made new; a leftover of the account's own there is removed
// first), flushed, renamed over path, and the folder flushed, so that path
// names the old file or the new one whole, through a kill or a power loss.
// False with *why when a step fails (the temporary file is then removed).
bool replace_regular_file(const std::string& path, const void* data, size_t size, std::string* why);

// Frees the temporary name name of folder for a new file: true when nothing
// bears it, or when what does is a leftover of the running account's own
// (entry_is_own_leftover), which is removed; false, with *why naming what
// is there, otherwise (nothing is changed).
bool free_temporary_name(const plat::PlatFolder& folder, const std::string& name, std::string* why);

// For a file the engine opens by its path (a table file, a dictionary):
// whether the entry at path can be handed to it without the engine's open
// waiting or following a link. True with *id when it is a regular file
// (opened and closed again without waiting), true with *id unknown when
// nothing bears the name; false with *why for a link, a FIFO or anything
// else, or an entry that cannot be asked.
bool regular_entry_check(const std::string& path, FileIdentity* id, std::string* why);

// The status of the file open on h into *info. False when it cannot be asked.
bool handle_info(const plat::PlatHandle& h, plat::PlatFileInfo* info);

}  // namespace vorn
