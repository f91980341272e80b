// Windows queries: the operating-system version and a one-line description
// of it, the thin-client terminal probe and the special folders.
//
// The version comes from the platform's version settings
// (platform/res/plat_version.h), the kernel library's version information
// included; the special folders from the platform's folder table
// (platform/fs/plat_folders.h), then the registry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// The version record, in the layout of OSVERSIONINFOEXA.
struct OsVersionInfoEx {
  uint32_t size;  // 156, set before asking
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platform_id;  // 1 before NT, 2 NT
  char service_pack[128];
  uint16_t service_pack_major;
  uint16_t service_pack_minor;
  uint16_t suite_mask;
  uint8_t product_type;  // 1 workstation, 2 domain controller, 3 server
  uint8_t reserved;
};
inline constexpr uint32_t kOsVersionInfoExSize = 156;
static_assert(sizeof(OsVersionInfoEx) == kOsVersionInfoExSize);

// Fills the record (its size member set to 156) and returns true. When the
// system reports 6.2, the numbers are corrected from the kernel library's
// file version as far as it gives them.
bool os_version_get(OsVersionInfoEx* record);
// Stores the kernel library's file version as major, minor and build into the
// record, as far as the text gives them; 1 only when all three were found.
int kernel32_file_version(OsVersionInfoEx* record);
// The description of the record's system ("Windows 10 Professional"): a text
// and a suffix, copied one after the other into size bytes (always
// terminated when size > 0). Returns the characters written.
size_t os_description_text(const OsVersionInfoEx* record, char* buffer, size_t size);
// The description of this system (corrected as os_version_get does); 0 when
// the version cannot be had.
size_t os_description(char* buffer, size_t size);
// "description major.minor.build (service pack)\n" for this system (not
// corrected), or "Win32" when there is no description. Returns
// snprintf_bounded's result.
int os_description_line(char* buffer, long size);
// The edition suffix for the record's version from GetProductInfo; "" when
// that fails or reports an edition without a suffix.
const char* os_product_suffix(const OsVersionInfoEx* record);

// True when the thin-client control-panel file "tcname.cpl" is found (along
// the library search folders) and its version information names the thin
// client's maker ("CompanyName" followed by "Thinco", as UTF-16).
bool thin_client_probe();

// Special folders by number (2 programs, 23 common programs, 35 common
// application data, 38 program files; 0x8000 asks for creation). The path,
// root-relative, into a buffer of 260 bytes.
// The platform's folder table first, then the registry.
bool special_folder_path(char* buffer, int folder);
// The platform's folder table only (false without a buffer).
bool special_folder_shell(char* buffer, int folder);
// The registry only: the "Shell Folders" and CurrentVersion values; true only
// for a REG_SZ value that fits.
bool special_folder_registry(char* buffer, int folder);

}  // namespace vorn
