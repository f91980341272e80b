// Channel records, the process-wide channel list, opening by name, closing,
// temporary names, the creation mask and the small file helpers.
//
// The list: head -> newest ... oldest; a record is linked when it is the head
// or has a newer neighbour. Unlinking clears both links, so a record is never
// unlinked twice. The three standard records are static members of the list
// state and are never freed.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/base/plat_memory.h"
#include "platform/fs/plat_folders.h"
#include "platform/fs/plat_map.h"
#include "platform/fs/plat_pipe.h"
#include "platform/fs/plat_socket.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/chan/channel_internal.h"

namespace vorn {
namespace {

struct ListState {
  std::mutex mu;
  Channel std_in{};
  Channel std_out{};
  Channel std_err{};
  Channel* head = nullptr;

  ListState() {
    std_in.flags = CHAN_STATIC | CHAN_READABLE | CHAN_STDIN;
    std_out.flags = CHAN_STATIC | CHAN_WRITABLE | CHAN_STDOUT;
    std_err.flags = CHAN_STATIC | CHAN_WRITABLE | CHAN_STDERR;
    std_in.name = const_cast<char*>("stdin");
    std_out.name = const_cast<char*>("stdout");
    std_err.name = const_cast<char*>("stderr");
    std_in.next = &std_out;
    std_out.prev = &std_in;
    std_out.next = &std_err;
    std_err.prev = &std_out;
    head = &std_in;
  }
};

ListState& list_state() {
  static ListState* s = new ListState;  // outlives every static destructor
  return *s;
}

std::atomic<uint32_t> g_umask{2};
const char* g_temp_override = nullptr;

void link_locked(ListState& s, Channel* ch) {
  ch->prev = nullptr;
  ch->next = s.head;
  if (s.head != nullptr) s.head->prev = ch;
  s.head = ch;
}

void unlink_record(Channel* ch) {
  ListState& s = list_state();
  std::lock_guard lock(s.mu);
  if (ch->prev == nullptr && s.head != ch) return;  // not linked
  if (ch->prev != nullptr)
    ch->prev->next = ch->next;
  else
    s.head = ch->next;
  if (ch->next != nullptr) ch->next->prev = ch->prev;
  ch->next = ch->prev = nullptr;
}

Channel* make_record(plat::PlatHandle handle, const char* name) {
  void* mem = heap_alloc2(sizeof(Channel));
  if (mem == nullptr) return nullptr;
  auto* ch = new (mem) Channel{};
  ch->handle = handle;
  ch->flags = CHAN_OWNS_HANDLE;
  if (name != nullptr) {
    ch->name = heap_strdup(name);
    if (ch->name == nullptr) {
      heap_free2(mem);
      return nullptr;
    }
    ch->flags |= CHAN_NAME_OWNED;
  }
  return ch;
}

bool has_handle(const Channel* ch) { return ch->handle.valid(); }

// The folder for temporary files, in the order the layer looks for one.
std::string temp_folder() {
  if (g_temp_override != nullptr) return g_temp_override;
  const char* ws = env_get("WORKSPACE");
  if (ws != nullptr && *ws != '\0' && std::strlen(ws) <= 260) return ws;
  std::string tmp = plat::plat_temp_dir();
  if (plat::plat_file_is_directory(tmp) == 1) return tmp;
  std::string cwd;
  if (plat::plat_file_current_dir(cwd)) return cwd;
  return ".";
}

bool is_nul_name(const char* name) {
  if (text_ncasecmp(name, "/dev/nul", 8) != 0 || std::strlen(name) < 8) return false;
  return name[8] == '\0' || (text_fold_char(static_cast<unsigned char>(name[8])) == 'l' && name[9] == '\0');
}

// The record's own mapping (object, view, view length) is released.
// (MAPPED is set only on file records, whose object is their mapping object.)
void release_own_mapping(Channel* ch) {
  FileMapping own{ch->object, ch->view, ch->view_length};
  mapping_close(&own);
  ch->object = nullptr;
  ch->view = nullptr;
  ch->view_length = 0;
  ch->flags &= ~CHAN_MAPPED;
}

}  // namespace

namespace chan_detail {

ChannelAux* aux_get(Channel* ch) {
  if (ch->aux == nullptr) {
    void* mem = heap_alloc2(sizeof(ChannelAux));
    if (mem == nullptr) return nullptr;
    std::memset(mem, 0, sizeof(ChannelAux));
    ch->aux = static_cast<ChannelAux*>(mem);
  }
  return ch->aux;
}

void fetch_std_handles() {
  ListState& s = list_state();
  s.std_in.handle = plat::plat_std_handle(0);
  s.std_out.handle = plat::plat_std_handle(1);
  s.std_err.handle = plat::plat_std_handle(2);
}

int open_errno_from_last_error() {
  switch (plat::plat_last_error()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return CHAN_ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return CHAN_EEXIST;
    default:
      return CHAN_EACCES;
  }
}

}  // namespace chan_detail

// ---------------------------------------------------------------------------
// Records and the list.

Channel* chan_new_unlinked(plat::PlatHandle handle, const char* name) { return make_record(handle, name); }

Channel* chan_new(plat::PlatHandle handle, const char* name) {
  Channel* ch = make_record(handle, name);
  if (ch == nullptr) return nullptr;
  ListState& s = list_state();
  std::lock_guard lock(s.mu);
  link_locked(s, ch);
  return ch;
}

Channel* chan_new_anon() {
  Channel* ch = chan_new(plat::PlatHandle{}, "<anon>");
  if (ch != nullptr) ch->flags |= CHAN_ANON;
  return ch;
}

Channel* chan_new_socket(plat::PlatHandle socket, const char* name, uint32_t extra_flags) {
  Channel* ch = chan_new(socket, name);
  if (ch != nullptr) ch->flags |= CHAN_SOCKET | CHAN_READABLE | CHAN_WRITABLE | extra_flags;
  return ch;
}

Channel* chan_new_udp(plat::PlatHandle socket, const char* name) {
  void* peer = heap_alloc2(6);
  if (peer == nullptr) return nullptr;
  std::memset(peer, 0, 6);
  Channel* ch = chan_new(socket, name);
  if (ch == nullptr) {
    heap_free2(peer);
    return nullptr;
  }
  ch->flags |= CHAN_UDP | CHAN_READABLE | CHAN_WRITABLE;
  ch->object = peer;
  return ch;
}

void chan_udp_set_peer(Channel* ch, const uint8_t addr[4], uint16_t port) {
  if (ch == nullptr || !(ch->flags & CHAN_UDP) || ch->object == nullptr) return;
  auto* p = static_cast<uint8_t*>(ch->object);
  std::memcpy(p, addr, 4);
  p[4] = static_cast<uint8_t>(port >> 8);
  p[5] = static_cast<uint8_t>(port);
}

namespace {

// The open flags that ask for write access on the system handle.
constexpr uint32_t kOpenWantsWrite = CHAN_O_WRONLY | CHAN_O_RDWR | CHAN_O_APPEND | CHAN_O_CREAT | CHAN_O_TRUNC;
static_assert(kOpenWantsWrite == 0x30B);
// The open flags that decide the record's directions.
constexpr uint32_t kOpenAccess = CHAN_O_WRONLY | CHAN_O_RDWR | CHAN_O_RDWR2;
static_assert(kOpenAccess == 0x80003);
// The length of a literal's prefix: "////" and five characters not looked at.
constexpr size_t kLiteralPrefix = 9;

// What an opener hands to the record step: the system handle (none for a
// literal), the record's name and the flags of its kind.
struct Opened {
  plat::PlatHandle handle;
  std::string name;
  uint32_t kind = 0;  // CHAN_LITERAL, CHAN_PIPE_SERVER, CHAN_PIPE_CLIENT or 0
};

// A failed open: errno from the system's last error.
bool open_failed() {
  set_errno(chan_detail::open_errno_from_last_error());
  return false;
}

// A new temporary file in the temporary folder, deleted when closed.
bool open_temporary(Opened& o) {
  std::string path;
  if (!plat::plat_file_temp_name(temp_folder(), "VCC", 0, path)) return open_failed();
  plat::PlatOpenOptions opts;
  opts.read = opts.write = true;
  opts.disposition = plat::PlatDisposition::kCreateAlways;
  opts.delete_on_close = true;
  opts.mode = 0600;
  if (!plat::plat_file_open(path, opts, o.handle)) {
    uint32_t err = plat::plat_last_error();
    plat::plat_file_delete(path);
    plat::plat_set_last_error(err);
    return open_failed();
  }
  o.name = path;
  return true;
}

// An in-memory literal: nothing is opened (the text is set up with the record).
bool open_literal(Opened& o) {
  o.name = "literal";
  o.kind = CHAN_LITERAL;
  return true;
}

bool open_nul(uint32_t oflags, Opened& o) {
  if (!plat::plat_file_open_null(true, (oflags & kOpenWantsWrite) != 0, o.handle)) return open_failed();
  o.name = "NUL";
  return true;
}

bool open_pipe_server(const char* name, uint32_t oflags, uint32_t cmode, Opened& o) {
  if (!plat::plat_pipe_create_server(name, (oflags & CHAN_O_NONBLOCK) != 0, cmode, o.handle)) return open_failed();
  o.kind = CHAN_PIPE_SERVER;
  return true;
}

bool open_pipe_client(const char* name, Opened& o) {
  if (!plat::plat_pipe_open_client(name, o.handle)) return open_failed();
  o.kind = CHAN_PIPE_CLIENT;
  return true;
}

bool open_file(const char* name, uint32_t oflags, uint32_t cmode, Opened& o) {
  using plat::PlatDisposition;
  plat::PlatOpenOptions opts;
  opts.read = true;
  opts.write = (oflags & kOpenWantsWrite) != 0;
  const bool create = (oflags & CHAN_O_CREAT) != 0;
  const bool trunc = (oflags & CHAN_O_TRUNC) != 0;
  opts.disposition = create && trunc ? PlatDisposition::kCreateAlways
                     : create        ? PlatDisposition::kOpenAlways
                     : trunc         ? PlatDisposition::kTruncateExisting
                                     : PlatDisposition::kOpenExisting;
  if (oflags & CHAN_O_EXCL) opts.disposition = PlatDisposition::kCreateNew;
  if (oflags & CHAN_O_OVERLAPPED) opts.disposition = PlatDisposition::kOpenExisting;
  opts.delete_on_close = (oflags & (CHAN_O_DELETE_ON_CLOSE | CHAN_O_TEMPORARY)) != 0;
  opts.write_through = (oflags & CHAN_O_WRITE_THROUGH) != 0;
  opts.no_follow = opts.regular_only = (oflags & CHAN_O_REGULAR_NOFOLLOW) != 0;
  opts.mode = cmode;
  if (!plat::plat_file_open(name, opts, o.handle)) return open_failed();
  if (oflags & CHAN_O_APPEND) {
    uint64_t pos;
    plat::plat_seek(o.handle, 0, 2, pos);
  }
  return true;
}

// The record's directions from the access bits: both bits together give
// neither.
uint32_t access_flags(uint32_t oflags) {
  switch (oflags & kOpenAccess) {
    case CHAN_O_RDONLY:
      return CHAN_READABLE;
    case CHAN_O_WRONLY:
      return CHAN_WRITABLE;
    case CHAN_O_RDWR:
    case CHAN_O_RDWR2:
      return CHAN_READABLE | CHAN_WRITABLE;
    default:
      return 0;
  }
}

// Gives a LITERAL record the text after the prefix of name. False when out
// of memory.
bool literal_setup(ChannelAux* aux, const char* name) {
  const char* text = std::strlen(name) > kLiteralPrefix ? name + kLiteralPrefix : "";
  const size_t text_len = std::strlen(text);
  if (text_len > 0) {
    aux->literal_text = static_cast<char*>(heap_alloc2(text_len));
    if (aux->literal_text == nullptr) return false;
    std::memcpy(aux->literal_text, text, text_len);
  }
  aux->literal_length = text_len;
  aux->literal_position = 0;
  return true;
}

}  // namespace

Channel* chan_open(const char* name, uint32_t oflags, uint32_t mode, const void* /*security*/) {
  const uint32_t cmode = (mode == 0 ? 0666u : mode) & ~g_umask.load() & 0777u;
  Opened o;
  if (name != nullptr) o.name = name;
  bool ok;
  if (name == nullptr)
    ok = open_temporary(o);
  else if (std::strncmp(name, "////", 4) == 0)
    ok = open_literal(o);
  else if (is_nul_name(name))
    ok = open_nul(oflags, o);
  else if (oflags & CHAN_O_PIPE_SERVER)
    ok = open_pipe_server(name, oflags, cmode, o);
  else if (is_pipe_name(name))
    ok = open_pipe_client(name, o);
  else
    ok = open_file(name, oflags, cmode, o);
  if (!ok) return nullptr;

  Channel* ch = chan_new(o.handle, o.name.c_str());
  if (ch == nullptr) {
    if (o.handle.valid()) plat::plat_handle_close(o.handle);
    set_errno(CHAN_ENOMEM);
    return nullptr;
  }
  ch->flags |= access_flags(oflags) | o.kind;
  if (oflags & CHAN_O_APPEND) ch->flags |= CHAN_APPEND;
  if (oflags & CHAN_O_BINARY) ch->flags &= ~CHAN_TEXT;
  if (oflags & CHAN_O_TEXT) ch->flags |= CHAN_TEXT;
  const bool overlapped = (oflags & CHAN_O_OVERLAPPED) != 0;
  if (overlapped || (o.kind & CHAN_LITERAL)) {
    ChannelAux* aux = chan_detail::aux_get(ch);
    if (aux == nullptr || ((o.kind & CHAN_LITERAL) && !literal_setup(aux, name))) {
      chan_close(ch);
      set_errno(CHAN_ENOMEM);
      return nullptr;
    }
    if (overlapped) {
      ch->flags |= CHAN_OVERLAPPED;
      aux->peeked_count = 0;
    }
  }
  return ch;
}

int chan_close(Channel* ch) {
  if (ch == nullptr) return 0;
  int result = 0;
  chan_detail::lock_ops().closing(ch);
  if (ch->flags & CHAN_WEBSOCKET) {
    // The close answer the peer is owed goes out before the connection does.
    chan_detail::ws_send_due_close(ch);
    // A frame left half read belongs to this connection, not to the next.
    chan_detail::ws_ops().restart();
  }
  if ((ch->flags & CHAN_OWNS_HANDLE) && !(ch->flags & CHAN_ANON)) {
    if (ch->flags & (CHAN_SOCKET | CHAN_TLS | CHAN_UDP)) {
      if (ch->flags & CHAN_TLS) {
        chan_detail::tls_ops().release(ch);
        ch->object = nullptr;
      }
      if (ch->handle.valid()) {
        plat::plat_sock_shutdown_send(ch->handle);
        plat::plat_handle_close(ch->handle);
      }
    } else if (ch->flags & CHAN_LITERAL) {
      result = -1;
    } else if (!ch->handle.valid() || !plat::plat_handle_close(ch->handle)) {
      set_errno(CHAN_EIO);
      result = -1;
    }
  }
  // The record's own mapping belongs to the record, whoever owns the handle.
  if (ch->flags & CHAN_MAPPED) release_own_mapping(ch);
  unlink_record(ch);
  chan_free_record(ch);
  return result;
}

void chan_discard(Channel* ch) {
  if (ch == nullptr) return;
  unlink_record(ch);
  chan_free_record(ch);
}

void chan_free_record(Channel* ch) {
  if (ch == nullptr) return;
  if (ChannelAux* aux = ch->aux) {
    chan_detail::queue_ops().release_aux(aux);
    heap_free2(aux->literal_text);
    heap_free2(aux);
    ch->aux = nullptr;
  }
  if (ch->perf != nullptr) chan_perf_pop(ch);
  if ((ch->flags & CHAN_UDP) && ch->object != nullptr) {
    heap_free2(ch->object);
    ch->object = nullptr;
  }
  if (ch->flags & CHAN_NAME_OWNED) {
    heap_free(ch->name);
    ch->name = nullptr;
    ch->flags &= ~CHAN_NAME_OWNED;
  }
  if (!(ch->flags & CHAN_STATIC)) heap_free2(ch);
}

Channel* chan_dup(Channel* ch) {
  if (ch == nullptr || !has_handle(ch) || (ch->flags & (CHAN_TLS | CHAN_ANON))) {
    set_errno(CHAN_EBADF);
    return nullptr;
  }
  plat::PlatHandle dup;
  if (!plat::plat_handle_dup(ch->handle, dup)) {
    set_errno(CHAN_EIO);
    return nullptr;
  }
  Channel* copy = chan_new(dup, ch->name);
  if (copy == nullptr) {
    plat::plat_handle_close(dup);
    set_errno(CHAN_ENOMEM);
    return nullptr;
  }
  // The copy is a heap record that owns its descriptor; the reader thread and
  // the mapping stay with the original.
  constexpr uint32_t kNotCopied = CHAN_STATIC | CHAN_MAPPED | CHAN_NAME_OWNED | CHAN_QUEUE_READ | CHAN_THREAD_SEND;
  copy->flags = (ch->flags & ~kNotCopied) | (copy->flags & CHAN_NAME_OWNED) | CHAN_OWNS_HANDLE;
  bool ok = true;
  if (ch->flags & (CHAN_CUSTOM_WRITE | CHAN_OVERLAPPED)) {
    ChannelAux* aux = chan_detail::aux_get(copy);
    if (aux == nullptr)
      ok = false;
    else if (ch->aux != nullptr)
      aux->writer = ch->aux->writer;
  }
  if (ok && (ch->flags & CHAN_UDP) && ch->object != nullptr) {
    copy->object = heap_alloc2(6);
    if (copy->object == nullptr)
      ok = false;
    else
      std::memcpy(copy->object, ch->object, 6);
  }
  if (!ok) {
    copy->flags &= ~CHAN_UDP;
    chan_close(copy);
    set_errno(CHAN_ENOMEM);
    return nullptr;
  }
  return copy;
}

int chan_own_handle(Channel* ch) {
  if (ch->flags & (CHAN_STDIN | CHAN_STDOUT | CHAN_STDERR | CHAN_OWNS_HANDLE)) return 1;
  plat::PlatHandle dup;
  if (!plat::plat_handle_dup(ch->handle, dup)) {
    set_errno(CHAN_EIO);
    return 0;
  }
  ch->handle = dup;
  ch->flags |= CHAN_OWNS_HANDLE;
  return 1;
}

void chan_set_name(Channel* ch, const char* name) {
  chan_drop_name(ch);
  if (name == nullptr) return;
  ch->name = heap_strdup(name);
  if (ch->name != nullptr) ch->flags |= CHAN_NAME_OWNED;
}

void chan_drop_name(Channel* ch) {
  if (ch->flags & CHAN_NAME_OWNED) {
    heap_free(ch->name);
    ch->name = nullptr;
  }
  ch->flags &= ~CHAN_NAME_OWNED;
}

Channel* chan_relocate(Channel* ch, void* arg, void* (*fn)(void* block, void* arg)) {
  ListState& s = list_state();
  std::lock_guard lock(s.mu);
  const bool was_head = s.head == ch;
  auto* moved = static_cast<Channel*>(fn(ch, arg));
  if (moved->prev != nullptr)
    moved->prev->next = moved;
  else if (was_head)
    s.head = moved;
  if (moved->next != nullptr) moved->next->prev = moved;
  if (moved->flags & CHAN_NAME_OWNED) moved->name = static_cast<char*>(fn(moved->name, arg));
  return moved;
}

Channel* chan_first() {
  ListState& s = list_state();
  std::lock_guard lock(s.mu);
  return s.head;
}

int chan_count() {
  ListState& s = list_state();
  std::lock_guard lock(s.mu);
  int n = 0;
  for (Channel* c = s.head; c != nullptr; c = c->next) ++n;
  return n;
}

Channel* chan_stdin() { return &list_state().std_in; }
Channel* chan_stdout() { return &list_state().std_out; }
Channel* chan_stderr() { return &list_state().std_err; }

int chan_init_std() {
  chan_detail::fetch_std_handles();
  return 1;
}

// ---------------------------------------------------------------------------
// Names, the temporary folder and the creation mask.

char* temp_file_name(char* buf, size_t size, int dir_only) {
  if (buf == nullptr || size == 0) return buf;
  std::string dir = temp_folder();
  strlcpy_len(buf, size, dir.c_str());
  if (dir_only) return buf;
  // A name cut to the buffer would name another file: a file whose name does
  // not fit is not kept, and the answer is empty.
  std::string path;
  if (dir.size() >= size || !plat::plat_file_temp_name(dir, "VCC", 0, path)) {
    buf[0] = '\0';
    return buf;
  }
  if (path.size() >= size) {
    plat::plat_file_delete(path);
    buf[0] = '\0';
    return buf;
  }
  strlcpy_len(buf, size, path.c_str());
  return buf;
}

void set_temp_dir(const char* dir) { g_temp_override = dir; }

uint32_t umask_set(uint32_t value) {
  uint32_t old = g_umask.load();
  if (value < 512) g_umask.store(value);
  return old;
}

uint32_t umask_get() { return g_umask.load(); }

const char* umask_from_env() {
  const char* v = env_get("UMASK");
  if (v == nullptr) return nullptr;
  // Only a text of octal digits has an octal value.
  uint32_t value = 0;
  bool digits = *v != '\0';
  for (const char* p = v; *p != '\0' && digits; ++p) {
    if (*p < '0' || *p > '7' || value >= 512)
      digits = false;
    else
      value = value * 8 + static_cast<uint32_t>(*p - '0');
  }
  if (digits && value < 512) g_umask.store(value);
  return v;
}

// ---------------------------------------------------------------------------
// File helpers.

uint64_t chan_file_size(Channel* ch) {
  uint64_t size = 0;
  if (ch != nullptr) plat::plat_file_size(ch->handle, size);
  return size;
}

int chan_set_end_relative(Channel* ch, int32_t distance) {
  uint64_t pos;
  if (ch == nullptr || !plat::plat_seek(ch->handle, distance, 2, pos)) return 0;
  return plat::plat_set_end(ch->handle) ? 1 : 0;
}

int chan_delete_file(Channel* ch) {
  // Only a record that opened a file by its name may delete by that name; a
  // literal, an anonymous record, the NUL device, a pipe, a socket or a
  // standard stream would delete a file that merely shares its name.
  constexpr uint32_t kNotByName = CHAN_LITERAL | CHAN_ANON | CHAN_SOCKET | CHAN_TLS | CHAN_UDP | CHAN_PIPE_CLIENT |
                                  CHAN_PIPE_SERVER | CHAN_STDIN | CHAN_STDOUT | CHAN_STDERR;
  if (ch == nullptr || ch->name == nullptr || (ch->flags & kNotByName) || ch->handle.kind != plat::PlatKind::kFile)
    return 0;
  return plat::plat_file_delete(ch->name) ? 1 : 0;
}

int file_touch(const char* path) {
  if (path == nullptr) return 0;
  plat::PlatOpenOptions opts;
  opts.read = opts.write = true;
  plat::PlatHandle h;
  if (!plat::plat_file_open(path, opts, h)) return 0;
  bool ok = plat::plat_file_touch_now(h);
  plat::plat_handle_close(h);
  return ok ? 1 : 0;
}

uint32_t system_page_size() { return plat::plat_page_size(); }

}  // namespace vorn
