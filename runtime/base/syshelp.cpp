// The loaded-library list and the small platform helpers.
//
// The list is changed under one mutex, so libraries may be loaded and freed
// from several threads.

#include "runtime/base/syshelp.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_sys.h"
#include "platform/proc/plat_process.h"
#include "platform/res/plat_dll.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/files/products.h"

namespace vorn {
namespace {

std::mutex g_list_mutex;
LoadedLibrary* g_first = nullptr;  // oldest
LoadedLibrary* g_last = nullptr;   // newest
ProductLibraryLoader g_product_loader = nullptr;

constexpr size_t kMaxName = 259;

void unlink_locked(LoadedLibrary* lib) {
  if (lib->prev != nullptr) {
    lib->prev->next = lib->next;
  } else if (g_first == lib) {
    g_first = lib->next;
  }
  if (lib->next != nullptr) {
    lib->next->prev = lib->prev;
  } else if (g_last == lib) {
    g_last = lib->prev;
  }
  lib->next = lib->prev = nullptr;
}

void free_record(LoadedLibrary* lib) {
  heap_free2(lib->name);
  heap_free2(lib->full_path);
  heap_free2(lib);
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The folders of a search list: ";" separates, and so does ":" inside an
// element that is not a drive path ("C:\dir"), so a Linux PATH is read too.
// Relative folders (empty, ".", "bin") are left out: they name places in the
// current directory.
void split_folders(const char* list, std::vector<std::string>& out) {
  if (list == nullptr) return;
  std::string_view rest(list);
  for (;;) {
    size_t semi = rest.find(';');
    std::string_view elem = rest.substr(0, semi);
    bool drive = elem.size() >= 2 && elem[1] == ':' && std::isalpha(static_cast<unsigned char>(elem[0]));
    for (;;) {
      size_t colon = drive ? std::string_view::npos : elem.find(':');
      std::string_view folder = elem.substr(0, colon);
      if (plat::plat_path_is_absolute(folder)) out.emplace_back(folder);
      if (colon == std::string_view::npos) break;
      elem.remove_prefix(colon + 1);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
}

std::string join(const std::string& folder, const std::string& file) {
  return !folder.empty() && is_sep(folder.back()) ? folder + file : folder + "\\" + file;
}

// The first folder of the search (search list, installation folder, VORNPATH
// or PATH) holding one of the files; the path found, or "".
std::string search_folders(const char* search_list, const std::vector<std::string>& files) {
  std::vector<std::string> folders;
  split_folders(search_list, folders);
  split_folders(env_get("VORNDIR"), folders);
  const char* path = env_get("VORNPATH");
  split_folders(path != nullptr ? path : env_get("PATH"), folders);
  for (const std::string& folder : folders) {
    for (const std::string& file : files) {
      std::string candidate = join(folder, file);
      if (plat::plat_regular_file(candidate)) return candidate;
    }
  }
  return {};
}

}  // namespace

int lock_violation_last() { return plat::plat_last_error() == ERROR_LOCK_VIOLATION ? 1 : 0; }

LoadedLibrary* dll_load(const char* name, int /*unused*/) {
  if (name == nullptr) {
    plat::plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* module = nullptr;
  const char* close = std::strstr(name, "}/");
  if (name[0] == '{' && close != nullptr) {
    ProductLibraryLoader loader = g_product_loader != nullptr ? g_product_loader : load_product_library;
    std::string key(name + 1, static_cast<size_t>(close - name - 1));
    module = loader(key.empty() ? nullptr : key.c_str(), close + 2);
  }
  if (module == nullptr) module = plat::plat_dll_open(name);
  if (module == nullptr) return nullptr;
  auto* lib = static_cast<LoadedLibrary*>(heap_alloc2(sizeof(LoadedLibrary)));
  char* copy = heap_strdup(name);
  if (lib == nullptr || copy == nullptr) {
    heap_free2(lib);
    heap_free2(copy);
    plat::plat_dll_close(module);
    plat::plat_set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  *lib = {nullptr, nullptr, module, copy, nullptr};
  dll_list_append(lib);
  return lib;
}

void dll_unload(LoadedLibrary* lib) {
  if (lib == nullptr) return;
  plat::plat_dll_close(lib->module);
  dll_forget(lib);
}

void dll_forget(LoadedLibrary* lib) {
  if (lib == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(g_list_mutex);
    unlink_locked(lib);
  }
  free_record(lib);
}

void dll_list_append(LoadedLibrary* lib) {
  std::lock_guard<std::mutex> lk(g_list_mutex);
  lib->next = nullptr;
  lib->prev = g_last;
  if (g_last != nullptr) {
    g_last->next = lib;
  } else {
    g_first = lib;
  }
  g_last = lib;
}

LoadedLibrary* dll_list_first() {
  std::lock_guard<std::mutex> lk(g_list_mutex);
  return g_first;
}

void* dll_symbol(LoadedLibrary* lib, const char* name) {
  return lib != nullptr ? plat::plat_dll_symbol(lib->module, name) : nullptr;
}

char* dll_resolve(const char* name, const char* search_list) {
  if (name == nullptr || std::strlen(name) > kMaxName) return nullptr;
  std::string given(name);
  if (text_find_nocase(name, '\0', ".dll", '\0') == nullptr) given += ".dll";
  const std::vector<std::string> files = {plat::plat_dll_file_name(given), given};
  std::string found;
  if (plat::plat_path_is_absolute(given)) {
    for (const std::string& f : files) {
      if (plat::plat_regular_file(f)) {
        found = f;
        break;
      }
    }
  } else {
    found = search_folders(search_list, files);
  }
  return found.empty() ? nullptr : heap_strdup(found.c_str());
}

int dll_find(const char* search_list, const char* name, char* buf, size_t size) {
  if (name == nullptr || buf == nullptr) return 0;
  std::string found = search_folders(search_list, {name});
  if (found.empty() || found.size() >= size) return 0;
  std::memcpy(buf, found.c_str(), found.size() + 1);
  return 1;
}

LoadedLibrary* dll_refresh_paths() {
  std::lock_guard<std::mutex> lk(g_list_mutex);
  const char* path = env_get("PATH");
  for (LoadedLibrary* lib = g_first; lib != nullptr; lib = lib->next) {
    heap_free2(lib->full_path);
    lib->full_path = dll_resolve(lib->name, path);
  }
  return g_first;
}

void dll_product_loader_set(ProductLibraryLoader loader) { g_product_loader = loader; }

int soundex(const char* word, char* out, int n) {
  // Digits of A..Z: A E I O U H W Y 0; B F P V 1; C G J K Q S X Z 2; D T 3;
  // L 4; M N 5; R 6.
  static constexpr char kDigits[] = "01230120022455012623010202";
  // The 26 ASCII letters only: the C library's character classes follow the
  // locale, where a letter such as e-acute would index past the table.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  if (word == nullptr || !letter(word[0])) {
    out[0] = '\0';
    return 0;
  }
  const char first = upper(word[0]);
  out[0] = first;
  int number = first - 'A';
  int digits = 0;
  int previous = kDigits[first - 'A'] - '0';
  for (int i = 1; i <= n && word[i] != '\0' && digits < 3; ++i) {
    const char c = word[i];
    if (!letter(c)) {
      previous = -1;
      continue;
    }
    const int d = kDigits[upper(c) - 'A'] - '0';
    if (d == 0) {
      previous = -1;
      continue;
    }
    if (d == previous) continue;
    out[1 + digits] = static_cast<char>('0' + d);
    number = digits == 0 ? number * 26 + d : number * 10 + d;
    ++digits;
    previous = d;
  }
  for (; digits < 3; ++digits) {
    out[1 + digits] = '0';
    number = digits == 0 ? number * 26 : number * 10;
  }
  out[4] = '\0';
  return number;
}

int process_exists(uint32_t pid) { return plat::plat_process_exists(pid) ? 1 : 0; }

void sleep_seconds(uint32_t seconds) { plat::plat_sleep_ms(uint64_t{seconds} * 1000); }

}  // namespace vorn
