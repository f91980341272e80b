// The installed products of the maker, as the registry lists them, and the
// libraries they install.
#pragma once

#include <cstddef>

#include "platform/registry/plat_registry.h"

namespace vorn {

// "WDM" for 0, "WMR" for 1, null otherwise.
const char* maker_name(int index);

// Walks the product keys "Software\<maker>\InstalledProducts[\<product>]" of
// the current user (makers in order), then of the local machine; keys that do
// not open are skipped. The iterator owns its open key.
struct ProductKeyIterator {
  char key_path[261] = {};
  int pass = 2;         // 0 current user, 1 local machine, 2 finished
  int maker_index = 0;  // 0 or 1
  HKEY user_root = HKEY_CURRENT_USER;
  HKEY key = nullptr;  // the open product key
  const char* product = nullptr;

  ProductKeyIterator() = default;
  ProductKeyIterator(ProductKeyIterator&& other) noexcept;
  ProductKeyIterator& operator=(ProductKeyIterator&& other) noexcept;
  ProductKeyIterator(const ProductKeyIterator&) = delete;
  ProductKeyIterator& operator=(const ProductKeyIterator&) = delete;
  ~ProductKeyIterator();
  bool operator==(const ProductKeyIterator& o) const { return pass == o.pass && maker_index == o.maker_index; }
};

void product_keys_begin(ProductKeyIterator& it, const char* product);
void product_keys_end(ProductKeyIterator& it);
void product_keys_next(ProductKeyIterator& it);

// The REG_SZ value (null name: the default value) of the first product key
// that has it as text, into buffer (size bytes, terminated). False, buffer
// unchanged, when none has.
bool installed_product_value(const char* product, char* buffer, size_t size, const char* value_name);
// True when any product key of the product opens.
bool installed_product_exists(const char* product);

// Loads directory/file (directory must be absolute: never the current
// directory). The module or null.
void* load_library_from_dir(const char* directory, const char* file);
// For the index-th subkey of key: 1 when the enumeration has ended or the
// library was loaded from the subkey's "InstallPath" (*module set), else 0.
int installed_product_try(HKEY key, unsigned index, const char* file, void** module);
// Loads file from the running program's directory, else from the product's
// installation folder (product given) or from the first installed product
// that has it (no product). The module or null.
void* load_product_library(const char* product, const char* file);

}  // namespace vorn
