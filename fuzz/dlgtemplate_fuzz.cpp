// Fuzz target: in-memory dialog templates. The input is a template's bytes:
// the reader refuses it or reads it; what it reads, written in the standard
// form (when that form can hold it), reads back to a template that writes
// the same bytes again; and a
// template of a few items that reads is made into a modeless dialog (its
// controls made from whatever classes, styles and sizes it names) and
// destroyed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_dlgtemplate.h"
#include "platform/ui/ui_window.h"

namespace vorn {
namespace {

constexpr size_t kMaxItemsMade = 32;

void read_write_and_make(const uint8_t* data, size_t size) {
  plat::DlgTemplate t;
  if (plat::dlg_template_parse(data, size, t) != plat::DlgStatus::Ok) return;
  std::vector<uint8_t> once = plat::dlg_template_build(t);
  if (!once.empty()) {
    plat::DlgTemplate again;
    if (plat::dlg_template_parse(once.data(), once.size(), again) != plat::DlgStatus::Ok) __builtin_trap();
    if (plat::dlg_template_build(again) != once) __builtin_trap();
  }
  if (t.items.size() > kMaxItemsMade) return;
  HWND dlg = plat::plat_create_dialog_indirect(nullptr, data, size, nullptr, nullptr, 0);
  if (dlg != nullptr) plat::plat_destroy_window(dlg);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::read_write_and_make(data, size);
  return 0;
}
