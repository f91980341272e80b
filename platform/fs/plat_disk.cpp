#include "platform/fs/plat_disk.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <string>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"

namespace vorn::plat {
namespace {

// File-system magic numbers of network file systems (statfs f_type).
constexpr unsigned long kRemoteMagic[] = {
    NFS_SUPER_MAGIC, SMB_SUPER_MAGIC, 0xFF534D42UL /* cifs */, 0xFE534D42UL /* smb2 */,
    CODA_SUPER_MAGIC, 0x6B414653UL /* afs */, 0x00C36400UL /* ceph */,
};

}  // namespace

bool plat_disk_space(std::string_view path, PlatDiskSpace& out) {
  out = {};
  std::string native = ".";
  if (!path.empty() && !plat_native_path(path, native)) return false;
  struct statvfs vs;
  // Walk up to the nearest existing folder: a path that is about to be
  // created still has a volume.
  while (plat_calls().statvfs(native.c_str(), &vs) != 0) {
    if (errno != ENOENT || native == "/" || native == ".") return plat_fail_errno();
    size_t slash = native.find_last_of('/');
    native = slash == std::string::npos ? "." : (slash == 0 ? "/" : native.substr(0, slash));
  }
  out.available_bytes = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
  out.total_bytes = static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize;
  struct statfs fs;
  if (plat_calls().statfs(native.c_str(), &fs) == 0) {
    for (unsigned long magic : kRemoteMagic)
      if (static_cast<unsigned long>(fs.f_type) == magic) out.remote = true;
  }
  return true;
}

}  // namespace vorn::plat
