// File mappings made through a channel, and the file comparison built on them.
//
// A FileMapping holds a mapping object and one view. When the caller passes
// none, the channel's own fields (object, view, view_length) serve and MAPPED
// tells chan_close to release them. Views are 32 bits long, so a file of 4 GiB
// or more is never mapped whole.

#include <cstring>

#include "platform/fs/plat_map.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"

namespace vorn {
namespace {

constexpr uint64_t kMaxView = 0xFFFFFFFFull;

// The mapping a call works on: the caller's, or a copy of the channel's own
// fields that store() writes back.
struct Target {
  Channel* ch;
  FileMapping* given;
  FileMapping own;

  Target(Channel* c, FileMapping* m) : ch(c), given(m), own{c->object, c->view, c->view_length} {}
  FileMapping& get() { return given != nullptr ? *given : own; }
  void store() {
    if (given != nullptr) return;
    ch->object = own.mapping;
    ch->view = own.view;
    ch->view_length = own.view_length;
    if (own.mapping != nullptr || own.view != nullptr) ch->flags |= CHAN_MAPPED;
  }
};

// Mappings belong to files: a socket record's object field holds other state.
bool mappable(const Channel* ch) {
  return ch != nullptr && ch->handle.valid() && ch->handle.fd >= 0 &&
         !(ch->flags & (CHAN_SOCKET | CHAN_TLS | CHAN_UDP | CHAN_LITERAL | CHAN_ANON));
}

// The part of [offset, offset + length) below maximum: its length, 0 when the
// offset is at or past the maximum.
uint32_t window_length(uint32_t length, uint64_t offset, uint64_t maximum) {
  if (offset >= maximum) return 0;
  return offset + length > maximum ? static_cast<uint32_t>(maximum - offset) : length;
}

void unmap_view(FileMapping& m) {
  if (m.view != nullptr) plat::plat_map_unmap(m.view, m.view_length);
  m.view = nullptr;
  m.view_length = 0;
}

// Makes a view of length bytes at offset, creating the mapping object with
// max_size when the record has none. Null on failure.
void* window(Target& t, uint32_t length, uint64_t offset, uint64_t max_size, bool writable) {
  FileMapping& m = t.get();
  if (m.mapping == nullptr) {
    m.mapping = plat::plat_map_create(t.ch->handle, max_size, writable);
    if (m.mapping == nullptr) return nullptr;
  }
  void* view = plat::plat_map_view(static_cast<plat::PlatMapObject*>(m.mapping), offset, length, writable);
  if (view == nullptr) return nullptr;
  m.view = view;
  m.view_length = length;
  return view;
}

// Replaces the record's view by the window of length bytes at offset, cut at
// maximum (window_length); length becomes the cut length. The new view, or
// null when the cut window is empty or cannot be mapped.
void* move_window(Target& t, uint32_t& length, uint64_t offset, uint64_t maximum, bool writable) {
  FileMapping& fm = t.get();
  unmap_view(fm);
  length = window_length(length, offset, maximum);
  fm.view_length = length;
  return length != 0 ? window(t, length, offset, maximum, writable) : nullptr;
}

}  // namespace

void* chan_map(Channel* ch, FileMapping* m, uint32_t size, uint32_t view_access, uint32_t protection) {
  if (!mappable(ch)) {
    set_errno(CHAN_EBADF);
    return nullptr;
  }
  Target t(ch, m);
  if (m == nullptr && (ch->flags & CHAN_MAPPED)) mapping_close(&t.get());
  const bool writable = protection == CHAN_PAGE_READWRITE && (view_access & CHAN_MAP_WRITE);
  FileMapping& fm = t.get();
  fm.mapping = plat::plat_map_create(ch->handle, size, protection == CHAN_PAGE_READWRITE);
  void* view = nullptr;
  if (fm.mapping != nullptr) {
    uint64_t whole = plat::plat_map_size(static_cast<plat::PlatMapObject*>(fm.mapping));
    uint64_t length = size != 0 ? size : whole;
    if (length <= kMaxView) view = window(t, static_cast<uint32_t>(length), 0, size, writable);
  }
  t.store();
  return view;
}

int chan_map_readonly(Channel* ch, FileMapping* m, const uint8_t** begin, const uint8_t** end) {
  if (ch == nullptr || !(ch->flags & CHAN_READABLE)) return 0;
  uint64_t size = chan_file_size(ch);
  if (size == 0 || size > kMaxView) return 0;
  void* view = chan_map(ch, m, static_cast<uint32_t>(size), CHAN_MAP_READ, CHAN_PAGE_READONLY);
  if (view == nullptr) return 0;
  *begin = static_cast<const uint8_t*>(view);
  *end = *begin + size;
  return 1;
}

int chan_map_read(Channel* ch, FileMapping* m, void** view, uint32_t size) {
  if (ch == nullptr || (ch->flags & (CHAN_READABLE | CHAN_WRITABLE)) != CHAN_READABLE) return 0;
  *view = chan_map(ch, m, size, CHAN_MAP_READ, CHAN_PAGE_READONLY);
  return *view != nullptr ? 1 : 0;
}

int chan_map_write(Channel* ch, FileMapping* m, void** view, uint32_t size) {
  if (ch == nullptr || (ch->flags & (CHAN_READABLE | CHAN_WRITABLE)) == CHAN_READABLE) return 0;
  *view = chan_map(ch, m, size, CHAN_MAP_READ | CHAN_MAP_WRITE, CHAN_PAGE_READWRITE);
  return *view != nullptr ? 1 : 0;
}

uint32_t chan_map_window(Channel* ch, FileMapping* m, void** view, uint32_t length, uint64_t offset,
                         uint64_t maximum) {
  *view = nullptr;
  if (!mappable(ch)) return 0;
  Target t(ch, m);
  *view = move_window(t, length, offset, maximum, false);
  t.store();
  return *view != nullptr ? length : 0;
}

long chan_map_write_window(Channel* ch, FileMapping* m, const void* data, uint32_t length, uint64_t offset,
                           uint64_t maximum) {
  if (!mappable(ch)) return -1;
  Target t(ch, m);
  void* view = move_window(t, length, offset, maximum, true);
  long result = 0;
  if (length != 0) {
    if (view == nullptr) {
      result = -1;
    } else {
      std::memcpy(view, data, length);
      result = plat::plat_map_damaged(view) ? -1 : static_cast<long>(length);
    }
  }
  t.store();
  return result;
}

void mapping_close(FileMapping* m) {
  if (m == nullptr) return;
  unmap_view(*m);
  plat::plat_map_close(static_cast<plat::PlatMapObject*>(m->mapping));
  m->mapping = nullptr;
}

int chan_map_damaged(const void* view) { return plat::plat_map_damaged(view) ? 1 : 0; }

int files_equal(const char* a, const char* b) {
  // No name is no file (chan_open would make a new temporary one).
  if (a == nullptr || b == nullptr) return 2;
  Channel* ca = chan_open(a, CHAN_O_RDONLY, 0, nullptr);
  Channel* cb = ca != nullptr ? chan_open(b, CHAN_O_RDONLY, 0, nullptr) : nullptr;
  int result = 2;
  if (ca != nullptr && cb != nullptr) {
    uint64_t sa = 0, sb = 0;
    if (plat::plat_file_size(ca->handle, sa) && plat::plat_file_size(cb->handle, sb)) {
      if (sa != sb) {
        result = 0;
      } else if (sa == 0) {
        result = 1;
      } else {
        FileMapping ma{}, mb{};
        const uint8_t *ba, *ea, *bb, *eb;
        if (chan_map_readonly(ca, &ma, &ba, &ea) && chan_map_readonly(cb, &mb, &bb, &eb)) {
          result = std::memcmp(ba, bb, static_cast<size_t>(sa)) == 0 ? 1 : 0;
          if (plat::plat_map_damaged(ba) || plat::plat_map_damaged(bb)) result = 2;
        }
        mapping_close(&ma);
        mapping_close(&mb);
      }
    }
  }
  chan_close(ca);
  chan_close(cb);
  return result;
}

}  // namespace vorn
