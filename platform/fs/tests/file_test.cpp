// Platform files, pipes and sockets: descriptor flags, the no-replace rename,
// IPv6 listeners and pipe names under a deep root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_dirlist.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_fileinfo.h"
#include "platform/fs/plat_pipe.h"
#include "platform/fs/plat_socket.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

namespace fs = std::filesystem;

bool cloexec(const PlatHandle& h) { return (::fcntl(h.fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(PlatHandle, EveryDescriptorIsCloseOnExecAndOnlySocketsReportInherit) {
  test::TempDir root(true);
  PlatOpenOptions opts;
  opts.write = true;
  opts.disposition = PlatDisposition::kCreateAlways;
  PlatHandle file, dup, null, listener, client, accepted, udp, server, pipe_client;
  ASSERT_TRUE(plat_file_open("/f", opts, file));
  ASSERT_TRUE(plat_handle_dup(file, dup));
  ASSERT_TRUE(plat_file_open_null(true, true, null));
  ASSERT_TRUE(plat_sock_listen("127.0.0.1", 0, 1, listener));
  ASSERT_TRUE(plat_sock_connect("127.0.0.1", plat_sock_local_port(listener), client));
  ASSERT_TRUE(plat_sock_accept(listener, accepted));
  ASSERT_TRUE(plat_sock_udp("127.0.0.1", 0, udp));
  ASSERT_TRUE(plat_pipe_create_server("\\\\.\\pipe\\p", false, 0600, server));
  ASSERT_TRUE(plat_pipe_open_client("\\\\.\\pipe\\p", pipe_client));
  ASSERT_TRUE(plat_pipe_connect(server));
  struct Row {
    const char* what;
    PlatHandle* h;
    bool inherit;
  } rows[] = {{"file", &file, false},          {"duplicate", &dup, false},       {"NUL", &null, false},
              {"listener", &listener, true},   {"client", &client, true},        {"accepted", &accepted, true},
              {"udp", &udp, true},             {"pipe server", &server, false},  {"pipe client", &pipe_client, false}};
  for (auto& r : rows) {
    EXPECT_TRUE(cloexec(*r.h)) << r.what;
    EXPECT_EQ(r.h->inherit, r.inherit) << r.what;
  }
  EXPECT_TRUE((::fcntl(server.listener, F_GETFD) & FD_CLOEXEC) != 0);
  plat_handle_set_inherit(file, true);
  EXPECT_TRUE(file.inherit);
  EXPECT_TRUE(cloexec(file)) << "the inherit flag never clears FD_CLOEXEC";
  for (auto& r : rows) EXPECT_TRUE(plat_handle_close(*r.h)) << r.what;
  EXPECT_FALSE(plat_handle_close(file));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
}

// A rename and a second name (a hard link) never replace a file of the new
// name; the rename takes the old name away, the link keeps it on the same
// file.
TEST(PlatFile, RenameAndLinkNeverReplaceAnExistingTarget) {
  const struct {
    const char* what;
    bool (*call)(std::string_view, std::string_view);
    bool keeps_old_name;
  } rows[] = {{"rename", plat_file_rename, false}, {"link", plat_file_link, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    test::TempDir root(true);
    test::write_file(root.file("a"), "A");
    test::write_file(root.file("b"), "B");
    EXPECT_FALSE(r.call("/a", "/b"));
    EXPECT_EQ(plat_last_error(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(test::read_file(root.file("b")), "B");
    EXPECT_TRUE(r.call("\\a", "/c"));
    EXPECT_EQ(test::read_file(root.file("c")), "A");
    EXPECT_EQ(fs::exists(root.file("a")), r.keeps_old_name);
    if (r.keeps_old_name) {
      EXPECT_TRUE(fs::equivalent(root.file("a"), root.file("c")));
    }
    EXPECT_FALSE(r.call("/missing", "/d"));
    EXPECT_EQ(plat_last_error(), ERROR_FILE_NOT_FOUND);
  }
}

TEST(PlatFile, AnOpenDeleteOnCloseFileLosesItsNameAtOnceAndKeepsItsBytes) {
  test::TempDir root(true);
  PlatOpenOptions opts;
  opts.write = true;
  opts.disposition = PlatDisposition::kCreateAlways;
  opts.delete_on_close = true;
  PlatHandle file, dup;
  ASSERT_TRUE(plat_file_open("/work.tmp", opts, file));
  ASSERT_TRUE(plat_handle_dup(file, dup));
  ASSERT_TRUE(plat_file_unlink_open(file));
  EXPECT_FALSE(fs::exists(root.file("work.tmp")));
  size_t n = 0;
  ASSERT_TRUE(plat_write(file, "bytes", 5, n));
  uint64_t at = 0;
  ASSERT_TRUE(plat_seek(file, 0, 0, at));
  char back[8] = {};
  ASSERT_TRUE(plat_read(dup, back, sizeof back, n));
  EXPECT_EQ(std::string(back, n), "bytes");
  // A newer file of the same name is not taken away by the old handles.
  test::write_file(root.file("work.tmp"), "new");
  EXPECT_TRUE(plat_handle_close(file));
  EXPECT_TRUE(plat_handle_close(dup));
  EXPECT_EQ(test::read_file(root.file("work.tmp")), "new");
  PlatHandle plain;
  opts.delete_on_close = false;
  ASSERT_TRUE(plat_file_open("/plain", opts, plain));
  EXPECT_FALSE(plat_file_unlink_open(plain));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(fs::exists(root.file("plain")));
  EXPECT_TRUE(plat_handle_close(plain));
}

TEST(PlatFile, DispositionsReportWhatTheyFound) {
  test::TempDir root(true);
  struct Row {
    PlatDisposition d;
    bool exists;
    bool ok;
    uint32_t error;
  } rows[] = {
      {PlatDisposition::kCreateNew, true, false, ERROR_FILE_EXISTS},
      {PlatDisposition::kCreateNew, false, true, ERROR_SUCCESS},
      {PlatDisposition::kCreateAlways, true, true, ERROR_ALREADY_EXISTS},
      {PlatDisposition::kOpenAlways, false, true, ERROR_SUCCESS},
      {PlatDisposition::kOpenExisting, false, false, ERROR_FILE_NOT_FOUND},
      {PlatDisposition::kTruncateExisting, false, false, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& r : rows) {
    fs::remove(root.file("f"));
    if (r.exists) test::write_file(root.file("f"), "x");
    PlatOpenOptions opts;
    opts.write = true;
    opts.disposition = r.d;
    PlatHandle h;
    EXPECT_EQ(plat_file_open("/f", opts, h), r.ok) << static_cast<int>(r.d);
    EXPECT_EQ(plat_last_error(), r.error) << static_cast<int>(r.d);
    if (h.valid()) plat_handle_close(h);
  }
}

// Creating a new file never goes through a symbolic link, whether it points
// at a file or at nothing: the link and what it names stay as they were.
TEST(PlatFile, CreateNewNeverFollowsASymbolicLink) {
  test::TempDir root(true);
  test::write_file(root.file("target"), "kept");
  fs::create_symlink(root.file("target"), root.file("to-file"));
  fs::create_symlink(root.file("missing"), root.file("dangling"));
  for (const char* name : {"/to-file", "/dangling"}) {
    PlatOpenOptions opts;
    opts.write = true;
    opts.disposition = PlatDisposition::kCreateNew;
    PlatHandle h;
    EXPECT_FALSE(plat_file_open(name, opts, h)) << name;
    EXPECT_EQ(plat_last_error(), ERROR_FILE_EXISTS) << name;
  }
  EXPECT_EQ(test::read_file(root.file("target")), "kept");
  EXPECT_FALSE(fs::exists(root.file("missing")));
  EXPECT_TRUE(fs::is_symlink(root.file("dangling")));
}

// The current directory comes root-relative for the layer's own paths and as
// the system names it for text that leaves the layer; a removed directory
// has no name.
VORN_TEST_CHILD(current_dir_forms) {
  test::TempDir root(true);
  const std::string inside = root.file("here");
  fs::create_directory(inside);
  std::string layer, native;
  if (::chdir(inside.c_str()) != 0) return 1;
  if (!plat_file_current_dir(layer) || layer != "/here") return 2;
  if (!plat_file_current_dir_native(native) || native != fs::canonical(inside).string()) return 3;
  fs::remove(inside);
  if (plat_file_current_dir_native(native) || !native.empty() || plat_last_error() == ERROR_SUCCESS) return 4;
  return 0;
}

// A file made to hold another's bytes takes that file's group and permission
// bits (never its set-id or sticky bits); a caller who may not give it the
// group leaves the group no access. A file root makes for another account's
// file belongs to that account; an account that may not give files away
// keeps the file its own.
TEST(PlatFile, AFileTakesTheAccessOfTheFileWhoseBytesItHolds) {
  const struct {
    const char* label;
    mode_t model_mode;
    gid_t model_group;  // 0: the caller's own group
    uid_t model_owner;  // 0: the caller
    bool as_stranger;   // taken by an account outside the model's group
    mode_t mode;
  } cases[] = {
      {"the owner and group may read", 0640, 0, 0, false, 0640},
      {"set-id and sticky bits dropped", 07755, 0, 0, false, 0755},
      {"another group's file, taken by root", 0664, 4343, 0, false, 0664},
      {"another group's file, taken by a stranger", 0664, 4343, 0, true, 0604},
      {"another account's file, its owner taken by root", 0640, 4343, 65534, false, 0640},
      {"another account's file, taken by an account that may not give files away", 0640, 4343, 65534, true, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if ((c.model_group != 0 || c.model_owner != 0 || c.as_stranger) && ::geteuid() != 0) continue;
    test::TempDir root(true);
    ASSERT_EQ(::chmod(root.path().c_str(), 0777), 0);
    const gid_t group = c.model_group != 0 ? c.model_group : ::getegid();
    PlatHandle model;
    PlatOpenOptions o;
    o.write = true;
    o.disposition = PlatDisposition::kCreateNew;
    ASSERT_TRUE(plat_file_open("/model", o, model));
    ASSERT_EQ(::fchown(model.fd, c.model_owner != 0 ? c.model_owner : static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::fchmod(model.fd, c.model_mode), 0);
    const auto take = [&] {
      PlatHandle made;
      PlatOpenOptions p = o;
      p.mode = 0600;
      if (!plat_file_open("/made", p, made)) return false;
      const bool ok = plat_file_take_access(made, model);
      plat_handle_close(made);
      return ok;
    };
    if (c.as_stranger) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) _exit(::setgid(65534) == 0 && ::setuid(65534) == 0 && take() ? 0 : 1);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      ASSERT_TRUE(take());
    }
    plat_handle_close(model);
    struct stat st {};
    ASSERT_EQ(::stat(root.file("made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_gid, c.as_stranger ? 65534u : group);
    EXPECT_EQ(st.st_uid, c.as_stranger ? 65534u : c.model_owner != 0 ? c.model_owner : ::geteuid());
  }
}

// A folder others may write, held open: each entry is reached by its name
// in the folder alone; only a regular file is opened or removed, a link is
// never followed, a FIFO never waited on.
TEST(PlatFolder, OnlyTheFolderOwnRegularFilesAreOpenedOrRemoved) {
  test::TempDir root(true);
  fs::create_directories(root.file("drop/sub"));
  fs::create_directories(root.file("outside"));
  ASSERT_TRUE(test::write_file(root.file("outside/secret"), "secret"));
  ASSERT_TRUE(test::write_file(root.file("drop/plain"), "plain"));
  ASSERT_TRUE(test::write_file(root.file("drop/sub\\..\\..\\outside\\secret"), "x"));
  fs::create_symlink(root.file("outside/secret"), root.file("drop/link"));
  ASSERT_EQ(::mkfifo(root.file("drop/fifo").c_str(), 0600), 0);
  PlatFolder folder;
  ASSERT_TRUE(plat_folder_open("/drop", folder));
  std::vector<std::string> names;
  ASSERT_TRUE(plat_folder_names(folder, names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "link", "plain", "sub"}));
  names.clear();
  ASSERT_TRUE(plat_folder_names(folder, names));  // read again from the start
  EXPECT_EQ(names.size(), 4u);
  const struct {
    const char* name;
    uint32_t open_error;    // 0: opens
    uint32_t delete_error;  // 0: removed
    bool is_file;
  } cases[] = {
      {"plain", 0, 0, true},
      {"link", ERROR_INVALID_NAME, ERROR_ACCESS_DENIED, false},
      {"fifo", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, false},
      {"sub", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, false},
      {"sub\\..\\..\\outside\\secret", ERROR_INVALID_NAME, ERROR_INVALID_NAME, false},
      {"sub/../../outside/secret", ERROR_INVALID_NAME, ERROR_INVALID_NAME, false},
      {"..", ERROR_INVALID_NAME, ERROR_INVALID_NAME, false},
      {"missing", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatHandle h;
    EXPECT_EQ(plat_folder_file_open(folder, c.name, h), c.open_error == 0);
    if (c.open_error != 0) {
      EXPECT_EQ(plat_last_error(), c.open_error);
    }
    if (h.valid()) {
      char buf[16] = {};
      size_t got = 0;
      EXPECT_TRUE(plat_read(h, buf, sizeof buf, got));
      EXPECT_EQ(std::string(buf, got), "plain");
      EXPECT_TRUE(plat_handle_close(h));
    }
    PlatFileInfo info;
    EXPECT_EQ(plat_folder_entry_info(folder, c.name, info) && plat_file_info_is_file(info), c.is_file);
    EXPECT_EQ(plat_folder_file_delete(folder, c.name), c.delete_error == 0);
    if (c.delete_error != 0) {
      EXPECT_EQ(plat_last_error(), c.delete_error);
    }
  }
  EXPECT_FALSE(fs::exists(root.file("drop/plain")));
  EXPECT_TRUE(fs::is_symlink(root.file("drop/link")));
  EXPECT_TRUE(fs::is_fifo(root.file("drop/fifo")));
  EXPECT_EQ(test::read_file(root.file("outside/secret")), "secret");
}

// The process umask, read back as it was.
mode_t test_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A file is made, or appended to, only as a regular file of the folder
// itself: an exclusive make takes only a free name; a make that may find the
// file opens a regular one (and says it existed) without truncating it; a
// link at the name (dangling or not) is never followed, a FIFO never waited
// on, a folder never opened; the file outside keeps its bytes.
TEST(PlatFolder, AFileIsMadeOrAppendedToOnlyAsARegularFileOfTheFolder) {
  const struct {
    const char* what;
    void (*plant)(const std::string& at, const std::string& outside);
    uint32_t exclusive_error;  // 0: made
    uint32_t append_error;     // 0: opened or made
    bool existed;              // the append found a file
  } cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}, 0, 0, false},
      {"a regular file", [](const std::string& at, const std::string&) { ASSERT_TRUE(test::write_file(at, "old\n")); },
       ERROR_FILE_EXISTS, 0, true},
      {"a link to a file outside",
       [](const std::string& at, const std::string& outside) { fs::create_symlink(outside, at); }, ERROR_FILE_EXISTS,
       ERROR_INVALID_NAME, false},
      {"a dangling link",
       [](const std::string& at, const std::string& outside) { fs::create_symlink(outside + ".new", at); },
       ERROR_FILE_EXISTS, ERROR_INVALID_NAME, false},
      {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       ERROR_FILE_EXISTS, ERROR_ACCESS_DENIED, false},
      {"a folder", [](const std::string& at, const std::string&) { fs::create_directory(at); }, ERROR_FILE_EXISTS,
       ERROR_ACCESS_DENIED, false},
  };
  for (const auto& c : cases) {
    for (const bool exclusive : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (exclusive ? ", made exclusively" : ", appended to"));
      test::TempDir root(true);
      fs::create_directories(root.file("drop"));
      ASSERT_TRUE(test::write_file(root.file("outside"), "secret"));
      c.plant(root.file("drop/f"), root.file("outside"));
      PlatFolder folder;
      ASSERT_TRUE(plat_folder_open("/drop", folder));
      PlatFolderOpen how;
      how.write = true;
      how.create = true;
      how.exclusive = exclusive;
      how.append = !exclusive;
      how.mode = 0640;
      PlatHandle h;
      const uint32_t error = exclusive ? c.exclusive_error : c.append_error;
      EXPECT_EQ(plat_folder_file_open_with(folder, "f", how, h), error == 0);
      if (error != 0) {
        EXPECT_EQ(plat_last_error(), error);
      } else {
        EXPECT_EQ(plat_last_error(), c.existed && !exclusive ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        size_t put = 0;
        EXPECT_TRUE(plat_write(h, "new\n", 4, put));
        EXPECT_TRUE(plat_handle_close(h));
        EXPECT_EQ(test::read_file(root.file("drop/f")), c.existed ? "old\nnew\n" : "new\n");
        struct stat st {};
        ASSERT_EQ(::stat(root.file("drop/f").c_str(), &st), 0);
        if (!c.existed) {
          EXPECT_EQ(st.st_mode & 0777, 0640u & ~test_umask());
        }
      }
      EXPECT_EQ(test::read_file(root.file("outside")), "secret");
      EXPECT_FALSE(fs::exists(root.file("outside.new")));
    }
  }
}

// A rename inside a folder held open replaces what bears the new name only
// when asked, and then the entry itself: a link there is replaced, never
// written through.
TEST(PlatFolder, ARenameInTheFolderReplacesOnlyWhenAskedAndNeverThroughALink) {
  const struct {
    const char* what;
    void (*plant)(const std::string& at, const std::string& outside);
    bool replace;
    uint32_t error;  // 0: renamed
  } cases[] = {
      {"to a free name", [](const std::string&, const std::string&) {}, false, 0},
      {"over a file, not asked", [](const std::string& at, const std::string&) { ASSERT_TRUE(test::write_file(at, "b")); },
       false, ERROR_ALREADY_EXISTS},
      {"over a link, not asked",
       [](const std::string& at, const std::string& outside) { fs::create_symlink(outside, at); }, false,
       ERROR_ALREADY_EXISTS},
      {"over a file, asked", [](const std::string& at, const std::string&) { ASSERT_TRUE(test::write_file(at, "b")); },
       true, 0},
      {"over a link, asked", [](const std::string& at, const std::string& outside) { fs::create_symlink(outside, at); },
       true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root(true);
    fs::create_directories(root.file("drop"));
    ASSERT_TRUE(test::write_file(root.file("outside"), "secret"));
    ASSERT_TRUE(test::write_file(root.file("drop/a"), "a"));
    c.plant(root.file("drop/b"), root.file("outside"));
    PlatFolder folder;
    ASSERT_TRUE(plat_folder_open("/drop", folder));
    EXPECT_EQ(plat_folder_file_rename(folder, "a", "b", c.replace), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(plat_last_error(), c.error);
      EXPECT_TRUE(fs::exists(root.file("drop/a")));
    } else {
      EXPECT_FALSE(fs::exists(root.file("drop/a")));
      EXPECT_FALSE(fs::is_symlink(root.file("drop/b")));
      EXPECT_EQ(test::read_file(root.file("drop/b")), "a");
    }
    EXPECT_TRUE(plat_folder_flush(folder));
    EXPECT_EQ(test::read_file(root.file("outside")), "secret");
    EXPECT_FALSE(plat_folder_file_rename(folder, "b", "../escaped", true));
    EXPECT_EQ(plat_last_error(), ERROR_INVALID_NAME);
  }
}

TEST(PlatFile, CurrentDirectoryInTheLayersFormAndAsTheSystemNamesIt) {
  EXPECT_EQ(test::spawn_child("current_dir_forms").wait(), 0);
}

// A reservation grows the file with zero bytes and leaves what it held and
// its position alone; a file system that cannot reserve and a full volume
// give their own errors.
TEST(PlatFile, AllocationGrowsTheFileWithZerosOrSaysWhyNot) {
  test::TempDir root(true);
  struct Row {
    const char* what;
    int error;  // injected into fallocate; 0 = none
    bool ok;
    uint32_t last_error;
  } rows[] = {
      {"reserved", 0, true, ERROR_SUCCESS},
      {"file system cannot reserve", EOPNOTSUPP, false, ERROR_NOT_SUPPORTED},
      {"volume full", ENOSPC, false, ERROR_DISK_FULL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::write_file(root.file("f"), "abc");
    PlatOpenOptions opts;
    opts.write = true;
    opts.disposition = PlatDisposition::kOpenExisting;
    PlatHandle h;
    ASSERT_TRUE(plat_file_open("/f", opts, h));
    uint64_t position = 0;
    ASSERT_TRUE(plat_seek(h, 1, 0, position));
    {
      std::optional<test::FaultInjection> fault;
      if (r.error != 0) fault.emplace(test::FaultCall::kFallocate, 1, r.error);
      plat_set_last_error(ERROR_SUCCESS);
      EXPECT_EQ(plat_file_allocate(h, 3, 8192), r.ok);
      EXPECT_EQ(plat_last_error(), r.last_error);
    }
    ASSERT_TRUE(plat_seek(h, 0, 1, position));
    EXPECT_EQ(position, 1u);
    plat_handle_close(h);
    EXPECT_EQ(test::read_file(root.file("f")), r.ok ? "abc" + std::string(8192, '\0') : std::string("abc"));
  }
}

// The stretch of data from an offset on: what lies before it reads as zero
// (whether the file system tells holes and reserved blocks apart or not),
// it ends at or before the file's end, and the file position stays.
TEST(PlatFile, DataFromAnOffsetSkipsOnlyZerosAndLeavesThePositionAlone) {
  test::TempDir root(true);
  std::string bytes = "abc" + std::string(4093, '\0');
  test::write_file(root.file("f"), bytes);
  PlatOpenOptions opts;
  opts.write = true;
  opts.disposition = PlatDisposition::kOpenExisting;
  PlatHandle h;
  ASSERT_TRUE(plat_file_open("/f", opts, h));
  const bool reserved = plat_file_allocate(h, 4096, 128 * 1024);  // zeros the file system may not hold
  size_t put = 0;
  ASSERT_TRUE(plat_write_at(h, 72 * 1024 + 5, "x", 1, put));
  const uint64_t size = reserved ? 132 * 1024 : 72 * 1024 + 6;
  bytes.resize(size, '\0');
  bytes[72 * 1024 + 5] = 'x';
  uint64_t position = 0;
  ASSERT_TRUE(plat_seek(h, 1, 0, position));
  for (const uint64_t offset : {uint64_t{0}, uint64_t{3}, uint64_t{4096}, uint64_t{64 * 1024},
                                uint64_t{72 * 1024 + 5}, uint64_t{72 * 1024 + 6}, size - 1, size, size + 9}) {
    SCOPED_TRACE(offset);
    uint64_t data = 0, hole = 0;
    ASSERT_TRUE(plat_file_data_at(h, offset, data, hole));
    EXPECT_LE(data, hole);
    EXPECT_LE(hole, size);
    EXPECT_GE(data, std::min(offset, size));
    const uint64_t from = std::min(offset, size);
    EXPECT_EQ(bytes.find_first_not_of('\0', from) >= data, true) << "data skipped";
    if (from < 72 * 1024 + 6) {
      EXPECT_LE(data, uint64_t{72 * 1024 + 5});
    }
    if (data < size) {
      EXPECT_GT(hole, data);
    }
    ASSERT_TRUE(plat_seek(h, 0, 1, position));
    EXPECT_EQ(position, 1u);
  }
  plat_handle_close(h);
  PlatHandle none;
  uint64_t data = 0, hole = 0;
  EXPECT_FALSE(plat_file_data_at(none, 0, data, hole));
}

// Each flush asks the kernel for the file's and the folders' flushes it
// promises (a replace: the file, then the folders of both names), and a
// flush the kernel refuses is reported, whichever it was.
TEST(PlatFile, FlushesReachTheFileAndItsFoldersAndReportARefusal) {
  test::TempDir root(true);
  ASSERT_TRUE(fs::create_directory(root.file("d")));
  PlatOpenOptions opts;
  opts.write = true;
  opts.disposition = PlatDisposition::kOpenExisting;
  struct Row {
    const char* what;
    int flushes;
    std::function<bool()> call;
  } rows[] = {
      {"file by handle", 1,
       [&] {
         PlatHandle h;
         if (!plat_file_open("/f", opts, h)) return false;
         const bool ok = plat_file_flush(h);
         plat_handle_close(h);
         return ok;
       }},
      {"file by path", 1, [] { return plat_file_flush_path("/f"); }},
      {"folder", 1, [] { return plat_file_flush_folder("/d/gone"); }},
      {"replace within a folder", 2, [] { return plat_file_replace("/f", "/g"); }},
      {"replace into another folder", 3, [] { return plat_file_replace("/f", "/d/g"); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (int fail = 0; fail <= r.flushes; ++fail) {
      test::write_file(root.file("f"), "abc");
      test::FaultInjection fault(test::FaultCall::kFsync, fail == 0 ? 1000 : fail, EIO);
      plat_set_last_error(ERROR_SUCCESS);
      EXPECT_EQ(r.call(), fail == 0) << "flush " << fail << " refused";
      if (fail == 0) {
        EXPECT_EQ(fault.calls(), r.flushes);
      } else {
        EXPECT_NE(plat_last_error(), ERROR_SUCCESS);
      }
    }
  }
  // Starting a write-out without waiting for it: a file takes it, whole or
  // for a range, and keeps its bytes.
  test::write_file(root.file("f"), "abc");
  PlatHandle f;
  ASSERT_TRUE(plat_file_open("/f", opts, f));
  EXPECT_TRUE(plat_file_write_out(f, 0, 0)) << plat_last_error();
  EXPECT_TRUE(plat_file_write_out(f, 1, 2)) << plat_last_error();
  plat_handle_close(f);
  EXPECT_EQ(test::read_file(root.file("f")), "abc");
  PlatHandle h;
  ASSERT_TRUE(plat_file_open_null(true, true, h));
  EXPECT_FALSE(plat_file_flush(h));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(plat_file_write_out(h, 0, 0));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
  plat_handle_close(h);
}

TEST(PlatSocket, Ipv6ListenerLeavesTheIpv4PortFree) {
  PlatHandle v6, v4;
  if (!plat_sock_listen("::1", 0, 1, v6)) GTEST_SKIP() << "no IPv6 loopback";
  uint16_t port = plat_sock_local_port(v6);
  EXPECT_TRUE(plat_sock_listen("127.0.0.1", port, 1, v4)) << plat_last_error();
  plat_handle_close(v6);
  if (v4.valid()) plat_handle_close(v4);
}

TEST(PlatPipe, NamesWorkUnderARootTooLongForASocketAddress) {
  test::TempDir base(true);
  std::string deep = base.path() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  fs::create_directories(deep);
  setenv("VORN_PLATFORM_ROOT", deep.c_str(), 1);
  std::string long_name = "\\\\.\\pipe\\" + std::string(100, 'N');
  PlatHandle server, client;
  ASSERT_TRUE(plat_pipe_create_server(long_name, false, 0600, server)) << plat_last_error();
  ASSERT_TRUE(plat_pipe_open_client(long_name, client)) << plat_last_error();
  ASSERT_TRUE(plat_pipe_connect(server));
  size_t n;
  ASSERT_TRUE(plat_write(client, "hey", 3, n));
  char buf[4] = {};
  ASSERT_TRUE(plat_read(server, buf, 3, n));
  EXPECT_STREQ(buf, "hey");
  plat_handle_close(client);
  EXPECT_FALSE(plat_read(server, buf, 3, n));
  EXPECT_EQ(plat_last_error(), ERROR_BROKEN_PIPE);
  plat_handle_close(server);
  EXPECT_TRUE(fs::is_empty(deep + "/run/vorn/pipes"));
  EXPECT_EQ(fs::status(deep + "/run/vorn/pipes").permissions() & fs::perms::sticky_bit, fs::perms::sticky_bit);
}

}  // namespace
}  // namespace vorn::plat
