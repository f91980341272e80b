// What the console and the connection service read from the registry as
// root, against accounts that write the machine hive's file by hand (a
// session's account, a member of the object group, may; an account in no
// group may not): every value that names a program, a file or a folder is
// read from the administrators' keys alone, never from what was put there.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/logon/plat_account.h"
#include "platform/logon/tests/other_account.h"
#include "platform/registry/plat_registry.h"
#include "platform/registry/tests/hive_plant.h"
#include "runtime/config/vconf.h"
#include "runtime/files/products.h"
#include "testsupport/testsupport.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/service.h"
#include "tools/hostconsole/window/settings.h"

namespace vorn {
namespace {

constexpr char kPlantedText[] = "/tmp/planted";

// Becomes another account (args[0]: its groups) and writes into the machine
// hive's file the values the console and the service act on, and a provider
// of its own, all kPlantedText. Exit: test_plant_in_hive's result, 64 when
// it could not become the account.
VORN_TEST_CHILD(console_plant_as_other) {
  if (!plat::test_become_other_account(args.at(0))) return 64;
  const std::string servers = std::string(kServersKeyPath) + "\\";
  return plat::test_plant_in_hive(plat::test_machine_hive_file(),
                                  {
                                      {kHostConsoleKeyPath, "ServicePath", kPlantedText},
                                      {kHostConsoleKeyPath, "Path", kPlantedText},
                                      {(servers + "Telnet").c_str(), "Path", kPlantedText},
                                      {(servers + "Planted").c_str(), "Path", kPlantedText},
                                      {kProductKeyPath, "PanicDir", kPlantedText},
                                      {kLoggingKeyPath, "LogFile", kPlantedText},
                                      {"SOFTWARE\\Wendmoor\\VISAM", "Sources", kPlantedText},
                                      {"SOFTWARE\\WDM\\InstalledProducts\\Vorn", "InstallPath", kPlantedText},
                                  });
}

void put_text(const std::string& key, const char* name, const char* text) {
  HKEY k = nullptr;
  ASSERT_EQ(registry_create_key(HKEY_LOCAL_MACHINE, key.c_str(), &k), 1) << key;
  EXPECT_EQ(registry_set_string(k, name, text), 0u) << key << " " << name;
  registry_close_key(k);
}

TEST(MachineHive, WhatTheConsoleAndTheServiceActOnIsNeverTakenFromIt) {
  if (plat::plat_current_user_id() != 0) GTEST_SKIP() << "needs root to act as another account";
  struct Case {
    const char* label;
    const char* groups;
    int planted;  // console_plant_as_other's exit
  } cases[] = {
      {"a session's account", "4242", 0},
      {"an account in no group", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir root(true);
    ASSERT_TRUE(plat::test_open_to_others(root.path()));
    test::EnvVar objects("VORN_OBJECT_GROUP", "4242");
    test::EnvVar admins("VORN_ADMIN_GROUP", "4343");
    const std::string telnet = std::string(kServersKeyPath) + "\\Telnet";
    put_text(kHostConsoleKeyPath, "ServicePath", "/bin/connhost");
    put_text(kHostConsoleKeyPath, "Path", "/bin/hostconsole");
    put_text(telnet, "Path", "/bin/session");
    put_text(telnet, "ServiceName", "Telnet Server");
    put_text(kProductKeyPath, "PanicDir", "/var/panic");
    put_text(kLoggingKeyPath, "LogFile", "/var/log/console.log");
    HKEY logging = nullptr;
    ASSERT_EQ(registry_create_key(HKEY_LOCAL_MACHINE, kLoggingKeyPath, &logging), 1);
    EXPECT_EQ(registry_set_dword(logging, "Enabled", 1), 0u);
    registry_close_key(logging);
    put_text("SOFTWARE\\Wendmoor\\VISAM", "Sources", "/etc/vorn/vconf.xml");
    put_text("SOFTWARE\\WDM\\InstalledProducts\\Vorn", "InstallPath", "/opt/vorn");
    put_text("SOFTWARE\\Shared", "v", "x");  // the machine hive, made

    EXPECT_EQ(test::spawn_child("console_plant_as_other", {c.groups}).wait(), c.planted);
    char text[300];
    uint32_t size = sizeof text;
    ASSERT_EQ(service_path_read(text, &size), 1);
    EXPECT_STREQ(text, "/bin/connhost");
    size = sizeof text;
    ASSERT_EQ(hostconsole_path_get(HKEY_LOCAL_MACHINE, text, &size), 1);
    EXPECT_STREQ(text, "/bin/hostconsole");
    ServiceProvider* providers = providers_load();
    ASSERT_NE(providers, nullptr);
    EXPECT_STREQ(providers->key_name, "Telnet");
    ASSERT_NE(providers->path, nullptr);
    EXPECT_STREQ(providers->path, "/bin/session");
    EXPECT_EQ(providers->next, nullptr) << "no provider of the account's";
    provider_list_free(providers);
    EXPECT_EQ(provider_load("Planted", nullptr), nullptr);
    ASSERT_EQ(panic_dir_read(text, sizeof text), 1);
    EXPECT_STREQ(text, "/var/panic");
    LoggingSettings logs{};
    ASSERT_EQ(logging_settings_read(&logs), 1);
    EXPECT_STREQ(logs.log_file, "/var/log/console.log");
    ASSERT_EQ(vconf_registry_sources(text, sizeof text), 1);
    EXPECT_STREQ(text, "/etc/vorn/vconf.xml");
    ASSERT_TRUE(installed_product_value("Vorn", text, sizeof text, "InstallPath"));
    EXPECT_STREQ(text, "/opt/vorn");
  }
}

}  // namespace
}  // namespace vorn
