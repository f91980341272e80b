// vorn_connhost_demo: a demonstration helper of the main job (not one of the
// programs). It configures a connection service in the registry and runs it
// through the local service manager:
//   vorn_connhost_demo start NAME PORT PROGRAM BANNER [COMMAND]
//       the provider key Servers\Demo (Path PROGRAM, ServiceName BANNER),
//       the service NAME running /bin/connhost on PORT with BindLocal 1 and
//       COMMAND; installed, started, and waited for until it runs
//   vorn_connhost_demo stop NAME
//       stops the service and deletes it
// Exit code 0 when done, 1 otherwise (with a line on the error output).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/plat_error.h"
#include "platform/plat_registry.h"
#include "platform/plat_svc.h"
#include "tools/common/registry/reghelp.h"

namespace vorn {
namespace {

constexpr char kProviderKey[] = "SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Demo";
constexpr uint32_t kWaitMs = 30000;

int fail(const char* what) {
  std::fprintf(stderr, "vorn_connhost_demo: %s (error %u)\n", what, plat::plat_last_error());
  return 1;
}

bool set_key(const std::string& path, std::initializer_list<std::pair<const char*, std::string>> texts,
             std::initializer_list<std::pair<const char*, uint32_t>> numbers) {
  HKEY key = nullptr;
  if (plat::plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  bool ok = true;
  for (const auto& [name, text] : texts)
    ok = ok && registry_set_string(key, name, text.c_str()) == ERROR_SUCCESS;
  for (const auto& [name, value] : numbers)
    ok = ok && plat::plat_reg_set_value_ex(key, name, 0, REG_DWORD, &value, 4) == ERROR_SUCCESS;
  plat::plat_reg_close_key(key);
  return ok;
}

int start(const char* name, uint32_t port, const char* program, const char* banner, const char* command) {
  if (!set_key(kProviderKey, {{"Path", program}, {"ServiceName", banner}}, {}))
    return fail("the provider key cannot be written");
  SC_HANDLE scm = plat::plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return fail("the service manager does not open");
  SC_HANDLE svc = plat::plat_svc_create(scm, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/connhost", nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  if (svc == nullptr) return fail("the service cannot be created");
  const std::string params = std::string("System\\CurrentControlSet\\Services\\") + name + "\\Parameters";
  if (!set_key(params, {{"Path", std::string("HKEY_LOCAL_MACHINE\\") + kProviderKey}, {"Command", command}},
               {{"Port", port}, {"BindLocal", 1}}))
    return fail("the service's Parameters cannot be written");
  if (!plat::plat_svc_start(svc, 0, nullptr)) return fail("the service does not start");
  SERVICE_STATUS_PROCESS s{};
  if (!plat::plat_svc_wait_status(svc, SERVICE_START_PENDING, kWaitMs, &s) || s.dwCurrentState != SERVICE_RUNNING)
    return fail("the service did not reach the running state");
  std::printf("service %s runs (process %u), listening on 127.0.0.1 port %u\n", name, s.dwProcessId, port);
  plat::plat_svc_close_handle(svc);
  plat::plat_svc_close_handle(scm);
  return 0;
}

int stop(const char* name) {
  SC_HANDLE scm = plat::plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = scm == nullptr ? nullptr : plat::plat_svc_open(scm, name, SERVICE_ALL_ACCESS);
  if (svc == nullptr) return fail("the service does not open");
  SERVICE_STATUS st{};
  (void)plat::plat_svc_control(svc, SERVICE_CONTROL_STOP, &st);
  SERVICE_STATUS_PROCESS s{};
  (void)plat::plat_svc_wait_status(svc, SERVICE_STOP_PENDING, kWaitMs, &s);
  const bool deleted = plat::plat_svc_delete(svc);
  std::printf("service %s stopped%s\n", name, deleted ? " and deleted" : "");
  plat::plat_svc_close_handle(svc);
  plat::plat_svc_close_handle(scm);
  return 0;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "start") == 0)
    return vorn::start(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), argv[4], argv[5],
                       argc >= 7 ? argv[6] : "");
  if (argc == 3 && std::strcmp(argv[1], "stop") == 0) return vorn::stop(argv[2]);
  std::fprintf(stderr, "usage: vorn_connhost_demo start NAME PORT PROGRAM BANNER [COMMAND] | stop NAME\n");
  return 1;
}
