// Installed products and their libraries (see products.h).

#include "runtime/files/products.h"

#include <cstring>
#include <string>
#include <utility>

#include "platform/base/plat_error.h"
#include "platform/res/plat_dll.h"
#include "runtime/base/text.h"
#include "runtime/files/searchpath.h"

namespace vorn {

// Finds installed products in the registry and loads libraries from their folders. A
// ProductKeyIterator stands either on an open key or past the end: product_keys_begin and
// product_keys_next set a position, and settle moves on until a key opens. installed_product_value
// reads values through that walk, and load_product_library uses them to pick a directory after
// trying the running program's own. Modules are opened through load_library_from_dir, which
// insists on an absolute directory.
const char* maker_name(int index) {
  static const char* const kMakers[] = {"WDM", "WMR"};
  return index >= 0 && index < 2 ? kMakers[index] : nullptr;
}

namespace {

// Clearing the handle makes a second close harmless, which the destructor, moves and restarts rely
// on.
void close_key(ProductKeyIterator& it) {
  if (it.key != nullptr) plat::plat_reg_close_key(it.key);
  it.key = nullptr;
}

// Opens the key at the iterator's position, or moves on until one opens.
void settle(ProductKeyIterator& it) {
  // Positions run (pass, maker) (0,0), (0,1), (1,0), (1,1), then (2,0). That last state has no
  // open key and equals a default-constructed iterator, which is what callers compare with.
  while (it.pass < 2) {
    close_key(it);
    if (it.product != nullptr)
      snprintf_bounded(it.key_path, sizeof it.key_path, "Software\\%s\\InstalledProducts\\%s",
                       maker_name(it.maker_index), it.product);
    else
      snprintf_bounded(it.key_path, sizeof it.key_path, "Software\\%s\\InstalledProducts", maker_name(it.maker_index));
    // product_keys_begin leaves user_root alone, so a root set beforehand serves the first pass.
    HKEY root = it.pass == 0 ? it.user_root : HKEY_LOCAL_MACHINE;
    if (plat::plat_reg_open_key_ex(root, it.key_path, 0, KEY_READ, &it.key) == ERROR_SUCCESS) return;
    it.key = nullptr;
    if (++it.maker_index == 2) {
      it.maker_index = 0;
      ++it.pass;
    }
  }
}

}  // namespace

// The members' default initialisers have run by now, so the assignment finds a null key to close.
ProductKeyIterator::ProductKeyIterator(ProductKeyIterator&& o) noexcept { *this = std::move(o); }

ProductKeyIterator& ProductKeyIterator::operator=(ProductKeyIterator&& o) noexcept {
  if (this == &o) return *this;
  close_key(*this);
  std::memcpy(key_path, o.key_path, sizeof key_path);
  pass = o.pass;
  maker_index = o.maker_index;
  user_root = o.user_root;
  key = o.key;
  product = o.product;
  // The handle has one owner: without this both destructors would close it.
  o.key = nullptr;
  o.pass = 2;
  return *this;
}

ProductKeyIterator::~ProductKeyIterator() { close_key(*this); }

void product_keys_begin(ProductKeyIterator& it, const char* product) {
  close_key(it);
  it.pass = 0;
  it.maker_index = 0;
  // Only the pointer is kept, and settle formats it again for each key, so the text must outlive
  // the walk.
  it.product = product;
  settle(it);
}

void product_keys_end(ProductKeyIterator& it) {
  close_key(it);
  it.pass = 2;
  it.maker_index = 0;
}

void product_keys_next(ProductKeyIterator& it) {
  if (it.pass >= 2) return;
  if (++it.maker_index == 2) {
    it.maker_index = 0;
    ++it.pass;
  }
  settle(it);
  if (it.pass >= 2) product_keys_end(it);
}

namespace {

// A REG_SZ value as text (the stored bytes up to a terminator).
bool read_sz(HKEY key, const char* name, std::string& out) {
  uint32_t type = 0, size = 0;
  if (plat::plat_reg_query_value_ex(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
    return false;
  std::string bytes(size, '\0');
  if (plat::plat_reg_query_value_ex(key, name, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS) return false;
  bytes.resize(size);
  // Going through c_str() cuts the text at the first zero byte and also copes with data stored
  // without one.
  out.assign(bytes.c_str());
  return true;
}

}  // namespace

bool installed_product_value(const char* product, char* buffer, size_t size, const char* value_name) {
  ProductKeyIterator it, end;
  for (product_keys_begin(it, product); !(it == end); product_keys_next(it)) {
    std::string v;
    if (!read_sz(it.key, value_name, v)) continue;
    // A value that does not fit ends the search; later keys are not tried. Four characters need a
    // size of 5.
    if (buffer == nullptr || v.size() + 1 > size) return false;
    std::memcpy(buffer, v.c_str(), v.size() + 1);
    return true;
  }
  return false;
}

bool installed_product_exists(const char* product) {
  ProductKeyIterator it;
  product_keys_begin(it, product);
  return it.pass < 2;
}

void* load_library_from_dir(const char* directory, const char* file) {
  if (directory == nullptr || file == nullptr || !path_is_absolute(directory)) return nullptr;
  std::string path(directory);
  if (!path.empty() && !path_is_sep(path.back())) path += '/';
  path += file;
  return plat::plat_dll_open(path);
}

int installed_product_try(HKEY key, unsigned index, const char* file, void** module) {
  char name[64];
  uint32_t n = sizeof name;
  uint32_t rc = plat::plat_reg_enum_key_ex(key, index, name, &n);
  // At the end *module is left as it was, so a caller that nulls it first can tell the end from a
  // loaded library.
  if (rc == ERROR_NO_MORE_ITEMS) return 1;
  if (rc != ERROR_SUCCESS) return 0;
  HKEY sub = nullptr;
  if (plat::plat_reg_open_key_ex(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) return 0;
  std::string dir;
  bool have = read_sz(sub, "InstallPath", dir);
  plat::plat_reg_close_key(sub);
  if (!have) return 0;
  void* m = load_library_from_dir(dir.c_str(), file);
  if (m == nullptr) return 0;
  if (module != nullptr) *module = m;
  return 1;
}

void* load_product_library(const char* product, const char* file) {
  if (file == nullptr) return nullptr;
  std::string own = install_program_dir();
  if (!own.empty())
    if (void* m = load_library_from_dir(own.c_str(), file)) return m;
  char buf[kPathMax + 1];
  if (product != nullptr) {
    char def[kPathMax + 1];
    if (installed_product_value(product, def, sizeof def, nullptr)) {
      // The default value names the product whose InstallPath counts; failing
      // that it is the directory itself.
      if (installed_product_value(def, buf, sizeof buf, "InstallPath")) return load_library_from_dir(buf, file);
      return load_library_from_dir(def, file);
    }
    if (installed_product_value(product, buf, sizeof buf, "InstallPath")) return load_library_from_dir(buf, file);
    return nullptr;
  }
  ProductKeyIterator it, end;
  // With a null product the walk opens the InstalledProducts keys themselves, and their subkeys
  // are the products to try.
  for (product_keys_begin(it, nullptr); !(it == end); product_keys_next(it)) {
    // A subkey that fails returns 0 and does not end the loop, so the bound limits it to indexes 0
    // to 99 for each key.
    for (unsigned i = 0; i < 100; ++i) {
      void* m = nullptr;
      if (installed_product_try(it.key, i, file, &m) == 1) {
        if (m != nullptr) return m;
        break;  // this key's subkeys are done
      }
    }
  }
  return nullptr;
}

}  // namespace vorn
