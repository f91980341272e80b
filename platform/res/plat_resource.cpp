// Resources inside executables (see plat_resource.h; the bytes are laid out
// as plat_res_layout.h says).
//
// Windows finds a module's resources through the resource directory of its
// PE image, mapped by the loader, and maps a file "as a data file" without
// running it. An ELF image has no resource directory, so ours is an
// allocated note: in a loaded object the program headers (dl_iterate_phdr)
// lead to it without any file access, and in a file the section headers do.
// A data file is read with positioned reads (no mapping, so a file cut short
// by another process reads as damaged rather than raising SIGBUS), and only
// the few tables on the way to the section are read, each after its offset
// and size have been checked against the file's size.

#include "platform/res/plat_resource.h"

#include <link.h>
#include <sys/auxv.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "platform/base/plat_bytes.h"
#include "platform/base/plat_error.h"
#include "platform/fs/plat_file.h"
#include "platform/res/plat_dll.h"

namespace vorn::plat {

// A module: the directory bytes (in a loaded image, or owned) and its entry
// count, checked once when the module is made; a module without resources
// has an empty directory.
struct ResModule {
  std::vector<uint8_t> owned;    // a data file's resource section
  std::span<const uint8_t> dir;  // the directory (empty: no resources)
  uint32_t count = 0;
  bool is_self = false;
};

namespace {

// Limits on what a data file may make us read.
constexpr uint64_t kMaxSectionTableBytes = uint64_t{16} << 20;
constexpr uint64_t kMaxNameTableBytes = uint64_t{16} << 20;
constexpr uint64_t kMaxResourceSectionBytes = uint64_t{64} << 20;

uint64_t get_le64(const uint8_t* p) { return plat_get_le(p, 8); }

uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t round_up(uint64_t n, uint64_t align) { return (n + align - 1) / align * align; }

// ---- the directory -----------------------------------------------------

struct Entry {
  uint16_t type;
  uint16_t language;
  uint32_t id;
  uint32_t offset;
  uint32_t size;
};

Entry entry_at(std::span<const uint8_t> dir, uint32_t i) {
  const uint8_t* e = dir.data() + kResDirHeaderBytes + size_t{i} * kResEntryBytes;
  return Entry{plat_get_le16(e + kResEntType), plat_get_le16(e + kResEntLanguage), plat_get_le32(e + kResEntId),
               plat_get_le32(e + kResEntDataOffset), plat_get_le32(e + kResEntDataSize)};
}

auto sort_key(const Entry& e) { return std::make_tuple(e.type, e.id, e.language); }

// Checks a whole directory; on success count is its entry count.
bool parse_directory(std::span<const uint8_t> dir, uint32_t& count) {
  if (dir.size() < kResDirHeaderBytes) return false;
  const uint8_t* h = dir.data();
  if (plat_get_le32(h + kResDirMagic) != kResMagic || plat_get_le16(h + kResDirVersion) != kResFormatVersion ||
      plat_get_le16(h + kResDirEntrySize) != kResEntryBytes || plat_get_le32(h + kResDirTotalSize) != dir.size())
    return false;
  const uint64_t n = plat_get_le32(h + kResDirEntryCount);
  if (n > (dir.size() - kResDirHeaderBytes) / kResEntryBytes) return false;
  const uint64_t data_start = kResDirHeaderBytes + n * kResEntryBytes;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(static_cast<size_t>(n));
  for (uint32_t i = 0; i < n; ++i) {
    const Entry e = entry_at(dir, i);
    if (e.id > kResMaxId) return false;
    if (i != 0 && !(sort_key(entry_at(dir, i - 1)) < sort_key(e))) return false;
    if (e.offset < data_start || e.offset > dir.size() || e.size > dir.size() - e.offset) return false;
    if (e.size != 0) ranges.emplace_back(e.offset, e.size);
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i - 1].first + ranges[i - 1].second > ranges[i].first) return false;
  }
  count = static_cast<uint32_t>(n);
  return true;
}

enum class NoteFind { kFound, kNone, kDamaged };

// Looks for our note among the notes in bytes (each padded to align).
NoteFind find_note(std::span<const uint8_t> bytes, uint64_t align, std::span<const uint8_t>& desc) {
  uint64_t at = 0;
  const uint64_t size = bytes.size();
  while (size - at >= kNoteHeaderBytes) {
    const uint8_t* n = bytes.data() + at;
    const uint64_t name_size = plat_get_le32(n + kNoteNameSize);
    const uint64_t desc_size = plat_get_le32(n + kNoteDescSize);
    const uint32_t type = plat_get_le32(n + kNoteType);
    // The name and the descriptor each begin at a multiple of align (the
    // notes themselves begin at one).
    const uint64_t name_at = at + kNoteHeaderBytes;
    const uint64_t desc_at = round_up(name_at + name_size, align);
    if (desc_at > size || desc_size > size - desc_at) return NoteFind::kDamaged;
    if (name_size == sizeof kResNoteOwner && type == kResNoteType &&
        std::memcmp(bytes.data() + name_at, kResNoteOwner, sizeof kResNoteOwner) == 0) {
      desc = bytes.subspan(static_cast<size_t>(desc_at), static_cast<size_t>(desc_size));
      return NoteFind::kFound;
    }
    at = desc_at + round_up(desc_size, align);
    if (at > size) break;
  }
  return NoteFind::kNone;
}

// A module over the directory in desc, or without resources when present is
// false; null when the directory is damaged.
ResModule* module_over(bool present, std::span<const uint8_t> desc) {
  auto* m = new ResModule;
  if (present && !parse_directory(desc, m->count)) {
    delete m;
    return nullptr;
  }
  m->dir = desc;
  return m;
}

// ---- loaded objects ----------------------------------------------------

struct ImageSearch {
  const void* address = nullptr;  // null: the main program
  uintptr_t main_phdr = 0;
  bool object_found = false;
  NoteFind note = NoteFind::kNone;
  std::span<const uint8_t> desc;
};

bool object_matches(const dl_phdr_info* info, const ImageSearch& s) {
  if (s.address == nullptr) return reinterpret_cast<uintptr_t>(info->dlpi_phdr) == s.main_phdr;
  const auto a = reinterpret_cast<uintptr_t>(s.address);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && a >= start && a - start < ph.p_memsz) return true;
  }
  return false;
}

int image_callback(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* s = static_cast<ImageSearch*>(data);
  if (!object_matches(info, *s)) return 0;
  s->object_found = true;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && s->note != NoteFind::kFound; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    std::span<const uint8_t> notes(reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz);
    const NoteFind found = find_note(notes, ph.p_align == 8 ? 8 : kNoteAlign, s->desc);
    if (found != NoteFind::kNone) s->note = found;
  }
  return 1;
}

ImageSearch search_image(const void* address) {
  ImageSearch s;
  s.address = address;
  s.main_phdr = static_cast<uintptr_t>(::getauxval(AT_PHDR));
  ::dl_iterate_phdr(image_callback, &s);
  return s;
}

// ---- data files --------------------------------------------------------

// Reads n bytes at off of a file of size bytes into out; false when they are
// not all inside the file or cannot be read.
bool read_range(const PlatHandle& h, uint64_t file_size, uint64_t off, uint64_t n, std::vector<uint8_t>& out) {
  if (off > file_size || n > file_size - off) return false;
  out.assign(static_cast<size_t>(n), 0);
  size_t got = 0;
  return n == 0 || (plat_read_at(h, off, out.data(), out.size(), got) && got == out.size());
}

struct Section {
  uint32_t name;
  uint32_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
};

Section section_at(const std::vector<uint8_t>& table, uint64_t i) {
  const uint8_t* s = table.data() + i * kShBytes;
  return Section{plat_get_le32(s + kShName), plat_get_le32(s + kShType), get_le64(s + kShOffset), get_le64(s + kShSize),
                 plat_get_le32(s + kShLink)};
}

enum class FileRead { kOk, kBadFormat, kIoError };

// Finds and reads the resource section of an open file into section; present
// tells whether the file has one, desc is the directory inside it.
FileRead read_resource_section(const PlatHandle& h, std::vector<uint8_t>& section, bool& present,
                               std::span<const uint8_t>& desc) {
  uint64_t size = 0;
  if (!plat_file_size(h, size)) return FileRead::kIoError;
  std::vector<uint8_t> header;
  if (!read_range(h, size, 0, kElfHeaderBytes, header)) return FileRead::kBadFormat;
  const uint8_t* eh = header.data();
  if (std::memcmp(eh, kElfMagic, sizeof kElfMagic) != 0 || eh[kElfClass] != kElfClass64 ||
      eh[kElfData] != kElfDataLsb || eh[kElfVersion] != kElfCurrentVersion)
    return FileRead::kBadFormat;
  const uint64_t sh_off = get_le64(eh + kElfShOff);
  const uint16_t sh_entsize = plat_get_le16(eh + kElfShEntSize);
  uint64_t sh_num = plat_get_le16(eh + kElfShNum);
  uint64_t str_index = plat_get_le16(eh + kElfShStrNdx);
  if (sh_off == 0 && sh_num == 0) return FileRead::kOk;  // no section headers: nothing to find
  if (sh_entsize != kShBytes) return FileRead::kBadFormat;

  // Section 0 holds the count and the name table's index when the header's
  // fields cannot.
  std::vector<uint8_t> table;
  if (sh_num == 0 || str_index == kElfShnXindex) {
    if (!read_range(h, size, sh_off, kShBytes, table)) return FileRead::kBadFormat;
    const Section first = section_at(table, 0);
    if (sh_num == 0) sh_num = first.size;
    if (str_index == kElfShnXindex) str_index = first.link;
  }
  if (sh_num == 0 || sh_num > kMaxSectionTableBytes / kShBytes) return FileRead::kBadFormat;
  if (!read_range(h, size, sh_off, sh_num * kShBytes, table)) return FileRead::kBadFormat;
  if (str_index >= sh_num) return FileRead::kBadFormat;
  const Section strtab = section_at(table, str_index);
  std::vector<uint8_t> names;
  if (strtab.type != kShtStrtab || strtab.size > kMaxNameTableBytes ||
      !read_range(h, size, strtab.offset, strtab.size, names))
    return FileRead::kBadFormat;

  const std::string_view wanted(kResSectionName, sizeof kResSectionName);  // with its NUL
  uint64_t found = 0;
  for (uint64_t i = 1; i < sh_num; ++i) {
    const Section s = section_at(table, i);
    if (s.name >= names.size()) return FileRead::kBadFormat;
    const size_t room = names.size() - s.name;
    if (std::memchr(names.data() + s.name, 0, room) == nullptr) return FileRead::kBadFormat;
    if (room >= wanted.size() && std::memcmp(names.data() + s.name, wanted.data(), wanted.size()) == 0) {
      if (found != 0) return FileRead::kBadFormat;  // two resource sections
      found = i;
    }
  }
  if (found == 0) return FileRead::kOk;
  const Section res = section_at(table, found);
  if (res.type != kShtNote || res.size > kMaxResourceSectionBytes ||
      !read_range(h, size, res.offset, res.size, section))
    return FileRead::kBadFormat;
  present = true;
  return find_note(section, kNoteAlign, desc) == NoteFind::kFound ? FileRead::kOk : FileRead::kBadFormat;
}

// ---- lookups -----------------------------------------------------------

// The first entry not below (type, id, language).
uint32_t first_not_below(const ResModule* m, uint16_t type, uint32_t id, uint16_t language) {
  uint32_t lo = 0;
  uint32_t hi = m->count;
  const auto key = std::make_tuple(type, id, language);
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (sort_key(entry_at(m->dir, mid)) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool has_type(const ResModule* m, uint16_t type) {
  const uint32_t i = first_not_below(m, type, 0, 0);
  return i < m->count && entry_at(m->dir, i).type == type;
}

// The message table's bytes and record count.
bool message_table(const ResModule* m, uint16_t language, std::span<const uint8_t>& table, uint32_t& count) {
  if (!plat_res_find(m, kResMessageTable, kMessageTableId, language, table)) return false;
  if (table.size() < kMsgTabRecords) return plat_fail(ERROR_INVALID_DATA);
  count = plat_get_le32(table.data() + kMsgTabCount);
  if (count > (table.size() - kMsgTabRecords) / kMsgRecordBytes) return plat_fail(ERROR_INVALID_DATA);
  return true;
}

const uint8_t* message_record(std::span<const uint8_t> table, uint32_t i) {
  return table.data() + kMsgTabRecords + size_t{i} * kMsgRecordBytes;
}

}  // namespace

ResModule* plat_res_self() {
  static ResModule* const self = [] {
    const ImageSearch s = search_image(nullptr);
    ResModule* m = s.note == NoteFind::kFound ? module_over(true, s.desc) : nullptr;
    if (m == nullptr) m = new ResModule;  // a damaged image of our own making reads as none
    m->is_self = true;
    return m;
  }();
  return self;
}

ResModule* plat_res_of_address(const void* address) {
  if (address == nullptr) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const ImageSearch s = search_image(address);
  if (!s.object_found) {
    plat_set_last_error(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (s.note == NoteFind::kDamaged) {
    plat_set_last_error(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  ResModule* m = module_over(s.note == NoteFind::kFound, s.desc);
  if (m == nullptr) plat_set_last_error(ERROR_BAD_EXE_FORMAT);
  return m;
}

ResModule* plat_res_open_file(std::string_view path) {
  // Only a regular file is read: the open of a FIFO, or a read of a
  // terminal, would wait for a writer. The open itself never waits, for the
  // file may be replaced by another kind between the look and the open.
  if (!plat_regular_file(path)) {
    plat_set_last_error(plat_file_is_directory(path) < 0 ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  PlatHandle h;
  PlatOpenOptions opts;
  opts.regular_only = true;
  if (!plat_file_open(path, opts, h)) return nullptr;
  std::vector<uint8_t> section;
  std::span<const uint8_t> desc;
  bool present = false;
  const FileRead r = read_resource_section(h, section, present, desc);
  const uint32_t io_error = plat_last_error();
  plat_handle_close(h);
  if (r == FileRead::kIoError) {
    plat_set_last_error(io_error);
    return nullptr;
  }
  ResModule* m = r == FileRead::kOk ? module_over(present, desc) : nullptr;
  if (m == nullptr) {
    plat_set_last_error(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  if (present) {
    // The directory stays where it is inside the section's bytes.
    const size_t at = static_cast<size_t>(desc.data() - section.data());
    m->owned = std::move(section);
    m->dir = std::span<const uint8_t>(m->owned).subspan(at, desc.size());
  }
  plat_set_last_error(ERROR_SUCCESS);
  return m;
}

void plat_res_close(ResModule* module) {
  if (module != nullptr && !module->is_self) delete module;
}

std::vector<ResEntryInfo> plat_res_list(const ResModule* module) {
  std::vector<ResEntryInfo> out;
  if (module == nullptr) return out;
  for (uint32_t i = 0; i < module->count; ++i) {
    const Entry e = entry_at(module->dir, i);
    out.push_back(ResEntryInfo{e.type, e.language, e.id, e.size});
  }
  return out;
}

bool plat_res_find(const ResModule* module, uint16_t type, uint32_t id, uint16_t language,
                   std::span<const uint8_t>& out) {
  out = {};
  if (module == nullptr) return plat_fail(ERROR_INVALID_HANDLE);
  if (module->count == 0) return plat_fail(ERROR_RESOURCE_DATA_NOT_FOUND);
  const uint32_t first = first_not_below(module, type, id, 0);
  uint32_t end = first;
  while (end < module->count && entry_at(module->dir, end).type == type && entry_at(module->dir, end).id == id) ++end;
  if (first == end)
    return plat_fail(has_type(module, type) ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  uint32_t pick = end;
  if (language != kResLangAny) {
    for (uint32_t i = first; i < end; ++i)
      if (entry_at(module->dir, i).language == language) pick = i;
    if (pick == end) return plat_fail(ERROR_RESOURCE_LANG_NOT_FOUND);
  } else {
    pick = first;  // the lowest language, which is the neutral one when there is one
    if (entry_at(module->dir, first).language != 0) {
      for (uint32_t i = first; i < end; ++i)
        if (entry_at(module->dir, i).language == kResLangEnglishUs) pick = i;
    }
  }
  const Entry e = entry_at(module->dir, pick);
  out = module->dir.subspan(e.offset, e.size);
  return true;
}

bool plat_res_string(const ResModule* module, uint32_t id, uint16_t language, std::string_view& out) {
  out = {};
  std::span<const uint8_t> bytes;
  if (!plat_res_find(module, kResString, id, language, bytes)) return false;
  out = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

bool plat_res_message(const ResModule* module, uint32_t message_id, uint16_t language, std::string_view& out) {
  out = {};
  std::span<const uint8_t> table;
  uint32_t count = 0;
  if (!message_table(module, language, table, count)) return false;
  uint32_t lo = 0;
  uint32_t hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (plat_get_le32(message_record(table, mid) + kMsgRecId) < message_id)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == count || plat_get_le32(message_record(table, lo) + kMsgRecId) != message_id)
    return plat_fail(ERROR_MR_MID_NOT_FOUND);
  const uint8_t* r = message_record(table, lo);
  const uint64_t texts = kMsgTabRecords + uint64_t{count} * kMsgRecordBytes;
  const uint64_t off = plat_get_le32(r + kMsgRecTextOffset);
  const uint64_t len = plat_get_le32(r + kMsgRecTextLength);
  if (off < texts || off > table.size() || len > table.size() - off) return plat_fail(ERROR_INVALID_DATA);
  out = std::string_view(reinterpret_cast<const char*>(table.data() + off), static_cast<size_t>(len));
  return true;
}

bool plat_res_message_ids(const ResModule* module, uint16_t language, std::vector<uint32_t>& out) {
  out.clear();
  std::span<const uint8_t> table;
  uint32_t count = 0;
  if (!message_table(module, language, table, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = plat_get_le32(message_record(table, i) + kMsgRecId);
    if (!out.empty() && id <= out.back()) {
      out.clear();
      return plat_fail(ERROR_INVALID_DATA);
    }
    out.push_back(id);
  }
  return true;
}

bool plat_res_format_message(const ResModule* module, uint32_t message_id, uint16_t language,
                             std::span<const MsgArg> args, size_t max_size, std::string& out) {
  out.clear();
  std::string_view pattern;
  if (!plat_res_message(module, message_id, language, pattern)) return false;
  return plat_msg_format(pattern, args, max_size, out);
}

bool plat_res_picture(const ResModule* module, uint16_t type, uint32_t id, uint16_t language, ResPicture& out) {
  out = ResPicture{};
  if (type != kResBitmap && type != kResIcon && type != kResCursor) return plat_fail(ERROR_INVALID_PARAMETER);
  std::span<const uint8_t> bytes;
  if (!plat_res_find(module, type, id, language, bytes)) return false;
  ResPicture p;
  if (type == kResCursor) {
    if (bytes.size() < kCursorPicture) return plat_fail(ERROR_INVALID_DATA);
    p.hot_x = plat_get_le16(bytes.data() + kCursorHotX);
    p.hot_y = plat_get_le16(bytes.data() + kCursorHotY);
    bytes = bytes.subspan(kCursorPicture);
  }
  if (bytes.size() < kPngMinBytes || std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) != 0 ||
      get_be32(bytes.data() + kPngIhdrLength) != 13 || std::memcmp(bytes.data() + kPngIhdrType, "IHDR", 4) != 0)
    return plat_fail(ERROR_INVALID_DATA);
  p.width = get_be32(bytes.data() + kPngWidth);
  p.height = get_be32(bytes.data() + kPngHeight);
  if (p.width == 0 || p.height == 0 || p.width > 0x7FFFFFFF || p.height > 0x7FFFFFFF)
    return plat_fail(ERROR_INVALID_DATA);
  p.png = bytes;
  out = p;
  return true;
}

bool plat_res_version(const ResModule* module, uint16_t language, std::span<const uint8_t>& out) {
  return plat_res_find(module, kResVersion, 1, language, out);
}

}  // namespace vorn::plat
