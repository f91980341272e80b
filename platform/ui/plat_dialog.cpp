// The headless model's message-box answers (see plat_dialog.h). The script is
// parsed once into a list under a mutex; entries are taken in order.
#include "platform/plat_dialog.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::plat {
namespace {

constexpr int kUseDefault = -1;
constexpr long kMaxCommand = 65535;

std::mutex g_mu;
bool g_read = false;
std::vector<int> g_answers;
size_t g_next = 0;

// One entry: a command number, "none", or anything else (the default).
int parse_entry(const std::string& e) {
  if (e == "none") return kPlatDialogNoAnswer;
  if (e.empty() || e.size() > 5) return kUseDefault;
  long v = 0;
  for (char c : e) {
    if (c < '0' || c > '9') return kUseDefault;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= kMaxCommand ? static_cast<int>(v) : kUseDefault;
}

void read_script() {
  g_read = true;
  g_answers.clear();
  g_next = 0;
  const char* s = std::getenv("VORN_DIALOG_SCRIPT");
  if (s == nullptr) return;
  std::string text(s);
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    g_answers.push_back(
        parse_entry(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

}  // namespace

int plat_dialog_answer(int default_button) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_read) read_script();
  if (g_next >= g_answers.size()) return default_button;
  int a = g_answers[g_next++];
  return a == kUseDefault ? default_button : a;
}

void plat_dialog_script_reset() {
  std::lock_guard<std::mutex> g(g_mu);
  g_read = false;
}

}  // namespace vorn::plat
