// Two consoles open at once, each a process of its own with its main
// window at the default update speed: what one adds to the configured
// services shows in the other's Services page, and a console that sits idle
// uses almost no processor time, also once the console that made the change
// event has gone and left it set (the other then reloads once a refresh
// period instead of without end).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/proc/plat_process.h"
#include "tools/hostconsole/services/services_page.h"
#include "tools/hostconsole/tests/window_fixture.h"

namespace vorn {
namespace {

// The idle time each console measures its own processor time over, and the
// most it may use: 1 % of one core.
constexpr uint32_t kIdleMs = 3000;
constexpr uint64_t kIdleCpuLimitUs = kIdleMs * 1000 / 100;
constexpr uint32_t kStepLimitMs = 30000;

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// Runs the thread's messages until cond holds, at most limit_ms.
bool pump_until(const std::function<bool()>& cond, uint32_t limit_ms) {
  for (uint32_t waited = 0; waited < limit_ms; waited += 50) {
    if (cond()) return true;
    plat::ui_drive_pump_for(50);
  }
  return cond();
}

bool shows(HWND list, const std::string& name) {
  for (const auto& row : test::list_rows(list)) {
    if (!row.empty() && row[0] == name) return true;
  }
  return false;
}

std::string names(HWND list) {
  std::vector<std::string> all;
  for (const auto& row : test::list_rows(list)) all.push_back(row.empty() ? "" : row[0]);
  std::sort(all.begin(), all.end());
  std::string out;
  for (const std::string& n : all) out += n + "\n";
  return out;
}

uint64_t cpu_us() {
  uint64_t user = 0;
  uint64_t kernel = 0;
  (void)plat::plat_process_cpu_times(&user, &kernel);
  return user + kernel;
}

// Measures the processor time of kIdleMs of idle messages into <dir>/<file>,
// which appears whole (written beside it and renamed): the test reads it as
// soon as it exists.
void idle_measure(const std::string& file) {
  const uint64_t before = cpu_us();
  plat::ui_drive_pump_for(kIdleMs);
  if (test::write_file(file + ".part", std::to_string(cpu_us() - before))) {
    std::error_code ec;
    std::filesystem::rename(file + ".part", file, ec);
  }
}

// One console: args role, the service it adds, the service it waits for,
// the folder of the files it meets the test through, and optionally a
// service it waits for once <dir>/phase2 exists.
VORN_TEST_CHILD(console_window) {
  if (args.size() < 4) return 1;
  const std::string& role = args[0];
  const std::string& dir = args[3];
  HWND main = test::main_window_open();
  if (main == nullptr) return 2;
  HWND list = plat::plat_get_dlg_item(page_window(kPageServices), kServicesList);
  (void)test::write_file(dir + "/" + role + ".ready", "");
  if (!pump_until([&] { return file_exists(dir + "/go"); }, kStepLimitMs)) return 3;
  plat::plat_dialog_script_set("text:1002:" + args[1] + ";click:1");
  if (!plat::ui_drive_menu(main, kCmdServiceAdd)) return 4;
  if (!pump_until([&] { return shows(list, args[2]); }, kStepLimitMs)) return 5;
  (void)test::write_file(dir + "/" + role + ".saw", names(list));
  idle_measure(dir + "/" + role + ".cpu");
  if (args.size() > 4) {
    if (!pump_until([&] { return file_exists(dir + "/phase2"); }, kStepLimitMs)) return 6;
    if (!pump_until([&] { return shows(list, args[4]); }, kStepLimitMs)) return 7;
    (void)test::write_file(dir + "/" + role + ".saw2", names(list));
    idle_measure(dir + "/" + role + ".cpu2");
  }
  for (;;) plat::ui_drive_pump_for(1000);  // until the test ends it
}

TEST(LongConsoles, TwoConsolesRefreshEachOthersChangesAndRestWhenIdle) {
  test::TempDir root(true);
  test::console_registry_make(root.path());
  const std::string dir = root.path();
  const auto wait_file = [&](const std::string& name) {
    return test::wait_until([&] { return file_exists(dir + "/" + name); }, std::chrono::milliseconds(60000),
                            std::chrono::milliseconds(20));
  };
  const auto cpu_of = [&](const std::string& name) { return std::stoull(test::read_file(dir + "/" + name)); };

  // The first console makes the change event; the second opens it.
  test::Child a = test::spawn_child("console_window", {"a", "Alpha", "Beta", dir});
  ASSERT_TRUE(wait_file("a.ready"));
  test::Child b = test::spawn_child("console_window", {"b", "Beta", "Alpha", dir, "Gamma"});
  ASSERT_TRUE(wait_file("b.ready"));
  ASSERT_TRUE(test::write_file(dir + "/go", ""));
  ASSERT_TRUE(wait_file("a.cpu"));
  ASSERT_TRUE(wait_file("b.cpu"));
  EXPECT_EQ(test::read_file(dir + "/a.saw"), "Alpha\nBeta\n");
  EXPECT_EQ(test::read_file(dir + "/b.saw"), "Alpha\nBeta\n");
  EXPECT_LT(cpu_of("a.cpu"), kIdleCpuLimitUs);
  EXPECT_LT(cpu_of("b.cpu"), kIdleCpuLimitUs);

  // The maker of the event ends without resetting it; a change sets it for
  // good.
  a.kill();
  (void)a.wait();
  ServiceConfig gamma{};
  std::snprintf(gamma.display_name, sizeof gamma.display_name, "Gamma");
  std::snprintf(gamma.provider_key, sizeof gamma.provider_key, kProviderKeyFormat, "Telnet");
  service_config_write(&gamma);
  ASSERT_TRUE(test::write_file(dir + "/phase2", ""));
  ASSERT_TRUE(wait_file("b.cpu2"));
  EXPECT_EQ(test::read_file(dir + "/b.saw2"), "Alpha\nBeta\nGamma\n");
  EXPECT_LT(cpu_of("b.cpu2"), kIdleCpuLimitUs);
}

}  // namespace
}  // namespace vorn
