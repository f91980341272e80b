// Windows queries over the platform's settings (see winquery.h).

#include "runtime/base/winquery.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_folders.h"
#include "platform/registry/plat_registry.h"
#include "platform/res/plat_version.h"
#include "runtime/base/bytes.h"
#include "runtime/base/syshelp.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

// Describes the Windows version, looks for a thin client's control-panel file and finds special
// folders, all from what the platform layer reports. For a description, a version record is filled
// from the settings, in some calls corrected from the kernel library's file version, then turned
// into a name and a suffix that are joined in the caller's buffer. Folder lookups ask the
// platform's table first and the registry second. Nothing is cached here, so each call asks the
// platform again.
constexpr uint16_t kSuiteEnterprise = 0x0002;
constexpr uint16_t kSuiteDatacenter = 0x0080;
constexpr uint16_t kSuitePersonal = 0x0200;
constexpr uint16_t kSuiteBlade = 0x0400;
constexpr uint16_t kSuiteStorageServer = 0x2000;
constexpr uint16_t kSuiteComputeServer = 0x4000;
constexpr uint16_t kSuiteWhServer = 0x8000;
constexpr size_t kDescriptionLineBuffer = 256;
// A larger file is not read at all, which bounds the probe's allocation to 1 MiB.
constexpr size_t kThinClientFileMax = size_t{1} << 20;  // a version resource is far smaller
constexpr char kShellFoldersKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\Shell Folders";
constexpr char kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

// The edition suffixes by the number GetProductInfo reports.
constexpr struct {
  uint32_t type;
  // No leading blank here: the version 6 and 10 names that take these suffixes end in one.
  const char* suffix;
} kEditions[] = {
    {1, "Ultimate Edition"},
    {2, "Home Basic Edition"},
    {3, "Home Premium Edition"},
    {4, "Enterprise Edition"},
    {6, "Business Edition"},
    {7, "Standard Edition"},
    {8, "Datacenter Edition"},
    {9, "Small Business Server"},
    {10, "Enterprise Edition"},
    {11, "Starter Edition"},
    {12, "Datacenter Edition (core installation)"},
    {13, "Standard Edition (core installation)"},
    {14, "Enterprise Edition (core installation)"},
    {17, "Web Server Edition"},
    {18, "Cluster Server Edition"},
    {25, "Small Business Server Premium Edition"},
    {48, "Professional"},
};

// GetVersionExA: the platform's settings into the record.
void version_from_platform(OsVersionInfoEx* record) {
  // Clears the whole record first; the service pack numbers are not set below and so stay 0.
  std::memset(record, 0, sizeof *record);
  record->size = kOsVersionInfoExSize;
  const plat::PlatOsVersion v = plat::plat_os_version();
  const plat::PlatOsEdition e = plat::plat_os_edition();
  record->major = v.major;
  record->minor = v.minor;
  record->build = v.build;
  record->platform_id = v.platform_id;
  strlcpy_len(record->service_pack, sizeof record->service_pack, e.service_pack.c_str());
  record->suite_mask = static_cast<uint16_t>(e.suite_mask);
  record->product_type = static_cast<uint8_t>(e.product_type);
}

// The file version text "major.minor.build..." into the record, as far as the
// dots go; the number of parts stored.
int parse_file_version(const std::string& text, OsVersionInfoEx* record) {
  // Parts are written straight into the record, so those not reached keep their earlier values.
  // "10.0.19041.1" stores 10, 0 and 19041 and returns 3; the fourth part is never looked at.
  uint32_t* parts[3] = {&record->major, &record->minor, &record->build};
  const char* p = text.c_str();
  int stored = 0;
  for (uint32_t* part : parts) {
    if (*p < '0' || *p > '9') break;
    // 64 bits leave room to see an overflow: the digit loop stops as soon as n passes the 32-bit
    // limit, long before n itself could wrap.
    uint64_t n = 0;
    while (*p >= '0' && *p <= '9' && n <= UINT32_MAX) n = n * 10 + static_cast<uint64_t>(*p++ - '0');
    // A part that is too large is not stored and ends the parse: "10.4294967296.5" stores only 10
    // and returns 1.
    if (n > UINT32_MAX) break;
    *part = static_cast<uint32_t>(n);
    ++stored;
    if (*p != '.') break;
    ++p;
  }
  return stored;
}

bool is_workstation(const OsVersionInfoEx* r) { return r->product_type == plat::kPlatWorkstation; }

// The description's text and suffix for a record.
void describe(const OsVersionInfoEx* r, const char*& text, const char*& suffix) {
  // Set before the early return, so a system that is not NT is plain "Windows". Both results point
  // to constant texts that the caller must not free.
  suffix = "";
  text = "Windows";
  if (r->platform_id != plat::kPlatWin32Nt) return;
  const uint32_t architecture = plat::plat_processor_architecture();
  const bool ws = is_workstation(r);
  const uint16_t suite = r->suite_mask;
  if (r->major == 5 && r->minor == 0) {
    text = "Windows 2000";
    // Several suite bits can be set at once, so the order of the tests decides: mask 0x0082 has
    // the Datacenter and Enterprise bits and gives " Datacenter Server".
    suffix = ws                           ? " Professional"
             : (suite & kSuiteDatacenter) ? " Datacenter Server"
             : (suite & kSuiteEnterprise) ? " Advanced Server"
                                          : " Server";
  } else if (r->major == 5 && r->minor == 1) {
    text = "Windows XP";
    suffix = (suite & kSuitePersonal) ? " Home Edition" : " Professional";
  } else if (r->major == 5 && r->minor == 2) {
    // The R2 flag comes from the platform's settings, not from the record, and wins over the suite
    // bits.
    if (plat::plat_os_edition().server_r2) {
      text = "Windows Server 2003 R2,";
    } else if (suite & kSuiteStorageServer) {
      text = "Windows Storage Server 2003";
    } else if (suite & kSuiteWhServer) {
      text = "Windows Home Server";
    } else if (ws && architecture == plat::kPlatArchitectureAmd64) {
      text = "Windows XP Professional x64 Edition";
    } else {
      text = "Windows Server 2003,";
    }
    if (!ws) {
      suffix = (suite & kSuiteComputeServer) ? " Compute Cluster Edition"
               : (suite & kSuiteDatacenter)  ? " Datacenter Edition"
               : (suite & kSuiteEnterprise)  ? " Enterprise Edition"
               : (suite & kSuiteBlade)       ? " Web Edition"
                                             : " Standard Edition";
    }
  } else if (r->major == 6) {
    static constexpr const char* kWorkstation[] = {"Windows Vista ", "Windows 7 ", "Windows 8 ", "Windows 8.1 "};
    static constexpr const char* kServer[] = {"Windows Server 2008 ", "Windows Server 2008 R2 ", "Windows Server 2012 ",
                                              "Windows Server 2012 R2 "};
    // The tables cover minors 0 to 3; the test keeps a larger minor from reading past their end.
    if (r->minor <= 3) text = ws ? kWorkstation[r->minor] : kServer[r->minor];
    suffix = os_product_suffix(r);
  } else if (r->major == 10) {
    if (r->minor == 0) text = ws ? "Windows 10 " : "Windows Server 2016 ";
    suffix = os_product_suffix(r);
  }
}

// Whether the UTF-16LE units of bytes at unit position i spell text.
bool units_spell(const std::vector<unsigned char>& bytes, size_t i, const char* text) {
  // Compares without asking for a terminator, so a longer text that begins with these letters
  // matches too. Each unit is checked against the end of the bytes before it is read.
  for (size_t k = 0; text[k] != '\0'; ++k) {
    const size_t at = (i + k) * 2;
    if (at + 2 > bytes.size() || get_le(&bytes[at], 2) != static_cast<unsigned char>(text[k])) return false;
  }
  return true;
}

}  // namespace

bool os_version_get(OsVersionInfoEx* record) {
  version_from_platform(record);
  // Windows 8.1 and later report 6.2 to programs whose manifest does not name them, so 6.2 may
  // stand for a newer system. A file version of "10.0.19041.1" then turns the record into 10.0
  // build 19041.
  if (record->major == 6 && record->minor == 2) {
    parse_file_version(plat::plat_kernel_info().file_version, record);
  }
  return true;
}

int kernel32_file_version(OsVersionInfoEx* record) {
  // Even when this gives 0, the parts parsed before the failure are already in the record.
  return parse_file_version(plat::plat_kernel_info().file_version, record) == 3 ? 1 : 0;
}

const char* os_product_suffix(const OsVersionInfoEx* /*record*/) {
  // The record is not consulted: the suffix follows the product type the platform reports now.
  uint32_t type = 0;
  // A failing GetProductInfo gives no suffix, like an edition without one.
  if (!plat::plat_product_info(type)) return "";
  for (const auto& e : kEditions) {
    if (e.type == type) return e.suffix;
  }
  return "";
}

size_t os_description_text(const OsVersionInfoEx* record, char* buffer, size_t size) {
  const char* text = nullptr;
  const char* suffix = nullptr;
  describe(record, text, suffix);
  size_t n = strlcpy_len(buffer, size, text);
  // n counts copied characters, so the suffix starts on the first text's terminator. The test also
  // keeps size - n from wrapping when size is 0. With size 12, "Windows 10 " takes 11 characters
  // and the suffix is dropped.
  if (n + 1 < size) n += strlcpy_len(buffer + n, size - n, suffix);
  return n;
}

size_t os_description(char* buffer, size_t size) {
  OsVersionInfoEx record;
  if (!os_version_get(&record)) return 0;
  return os_description_text(&record, buffer, size);
}

int os_description_line(char* buffer, long size) {
  OsVersionInfoEx record;
  // Skips the 6.2 correction, so this line can name another version than os_description does.
  version_from_platform(&record);
  char text[kDescriptionLineBuffer];
  if (os_description_text(&record, text, sizeof text) > 0) {
    // An empty service pack still prints its parentheses, as in "Windows 10 Professional
    // 10.0.19041 ()".
    return snprintf_bounded(buffer, size, "%s %d.%d.%d (%s)\n", text, static_cast<int>(record.major),
                            static_cast<int>(record.minor), static_cast<int>(record.build), record.service_pack);
  }
  return snprintf_bounded(buffer, size, "Win32");
}

bool thin_client_probe() {
  char path[kPathMax];
  if (dll_find(nullptr, "tcname.cpl", path, sizeof path) == 0) return false;
  plat::PlatHandle h;
  if (!plat::plat_file_open(path, plat::PlatOpenOptions{}, h)) return false;
  uint64_t size = 0;
  std::vector<unsigned char> bytes;
  // The file's bytes stand for its version information.
  bool read = plat::plat_file_size(h, size) && size <= kThinClientFileMax;
  if (read) {
    bytes.resize(static_cast<size_t>(size));
    size_t got = 0;
    read = plat::plat_read_at(h, 0, bytes.data(), bytes.size(), got);
    // Keeps only the bytes really read; after a failed read nothing is left and the search below
    // finds no match.
    bytes.resize(read ? got : 0);
  }
  plat::plat_handle_close(h);
  const size_t units = bytes.size() / 2;
  // The match spans 19 units: 13 up to the value and 6 for "Thinco". Adding to i, rather than
  // subtracting from units, avoids wrapping for a tiny file.
  for (size_t i = 0; i + 19 < units; ++i) {
    // In a version resource the value follows its key's 11 letters, a terminator and one unit of
    // padding, hence the offset 13.
    if (units_spell(bytes, i, "CompanyName") && units_spell(bytes, i + 13, "Thinco")) return true;
  }
  return false;
}

bool special_folder_shell(char* buffer, int folder) {
  if (buffer == nullptr) return false;
  std::string path;
  // The limit includes the terminator, so at most 259 characters pass; on failure the buffer is
  // left untouched.
  if (!plat::plat_special_folder(folder, path) || path.size() >= kPathMax) return false;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

bool special_folder_registry(char* buffer, int folder) {
  if (buffer == nullptr) return false;
  HKEY root = nullptr;
  const char* key = kShellFoldersKey;
  const char* value = nullptr;
  // The creation flag is masked off only to choose the value; this lookup creates no folder.
  switch (folder & ~plat::kFolderCreate) {
    case plat::kFolderPrograms:
      root = HKEY_CURRENT_USER;
      value = "Programs";
      break;
    case plat::kFolderCommonPrograms:
      root = HKEY_LOCAL_MACHINE;
      value = "Common Programs";
      break;
    case plat::kFolderCommonAppData:
      root = HKEY_LOCAL_MACHINE;
      value = "Common AppData";
      break;
    case plat::kFolderProgramFiles:
      root = HKEY_LOCAL_MACHINE;
      key = kCurrentVersionKey;
      value = "ProgramFilesDir";
      break;
    default:
      return false;
  }
  HKEY opened = nullptr;
  if (plat::plat_reg_open_key_ex(root, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  uint32_t type = REG_NONE;
  // Holds the buffer's capacity going in and the number of bytes stored coming out.
  uint32_t size = kPathMax;
  const uint32_t rc = plat::plat_reg_query_value_ex(opened, value, nullptr, &type, buffer, &size);
  plat::plat_reg_close_key(opened);
  // Other types are refused, among them REG_EXPAND_SZ, whose variables would still be unexpanded.
  // The buffer may have been written by then, so its content counts only when the result is true.
  if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
  // A value stored without its terminator is terminated here when room remains.
  if (size == 0 || buffer[size - 1] != '\0') {
    // A value of exactly 260 bytes without a terminator leaves no room for one and fails. A value
    // of 0 bytes becomes an empty text and succeeds.
    if (size >= kPathMax) return false;
    buffer[size] = '\0';
  }
  return true;
}

bool special_folder_path(char* buffer, int folder) {
  // The registry is read only when the folder table gives no path that fits.
  return special_folder_shell(buffer, folder) || special_folder_registry(buffer, folder);
}

}  // namespace vorn
