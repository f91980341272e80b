// The answers of boxes, dialogs and pop-up menus (see plat_dialog.h). The
// script is split once into its entries under a mutex; entries are taken in
// order.
#include "platform/ui/plat_dialog.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::plat {
namespace {

// Lies outside both kPlatDialogNoAnswer (0) and the commands 1 to 65535, so it cannot be mistaken
// for a scripted answer.
constexpr int kUseDefault = -1;
constexpr long kMaxCommand = 65535;

std::mutex g_mu;
bool g_read = false;
bool g_given = false;
std::string g_given_text;
std::vector<std::string> g_entries;
size_t g_next = 0;
std::atomic<bool> g_interactive{false};

// One box's entry: a command number, "none", or anything else (the default).
int parse_answer(const std::string& e) {
  if (e == "none") return kPlatDialogNoAnswer;
  // Five digits keep v at 99999 or less, so the sum below cannot overflow a long.
  if (e.empty() || e.size() > 5) return kUseDefault;
  long v = 0;
  for (char c : e) {
    if (c < '0' || c > '9') return kUseDefault;
    v = v * 10 + (c - '0');
  }
  // The length check alone lets "70000" through, and "0" as well; both end here as the default
  // button, so "0" is not the same as "none".
  return v >= 1 && v <= kMaxCommand ? static_cast<int>(v) : kUseDefault;
}

// The caller holds g_mu. g_read is set even when there is no setting, so the environment is not
// searched again until a reset or a new script.
void read_script() {
  g_read = true;
  g_entries.clear();
  g_next = 0;
  std::string text;
  if (g_given) {
    text = g_given_text;
  } else {
    const char* s = std::getenv("VORN_DIALOG_SCRIPT");
    if (s == nullptr) return;
    text = s;
  }
  // Empty pieces are kept because they use up a turn: "1,,none" gives "1", "" and "none", and an
  // empty text gives one empty entry.
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    g_entries.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

bool take(std::string& out) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_read) read_script();
  if (g_next >= g_entries.size()) return false;
  out = g_entries[g_next++];
  return true;
}

}  // namespace

int plat_dialog_answer(int default_button) {
  // Checked before take(), so interactive boxes use up no entry and the script goes on at g_next
  // once the mode is off.
  if (g_interactive.load()) return kPlatDialogNoAnswer;
  std::string e;
  if (!take(e)) return default_button;
  int a = parse_answer(e);
  return a == kUseDefault ? default_button : a;
}

bool plat_dialog_next_entry(std::string& entry) {
  if (g_interactive.load()) return false;
  return take(entry);
}

void plat_dialog_script_reset() {
  std::lock_guard<std::mutex> g(g_mu);
  g_read = false;
  g_given = false;
  g_given_text.clear();
}

void plat_dialog_script_set(const std::string& script) {
  std::lock_guard<std::mutex> g(g_mu);
  g_given = true;
  g_given_text = script;
  // Makes the next take() split the new text and start at entry 0, even if the old script was half
  // used.
  g_read = false;
}

void plat_dialog_set_interactive(bool on) { g_interactive.store(on); }

bool plat_dialog_interactive() { return g_interactive.load(); }

}  // namespace vorn::plat
