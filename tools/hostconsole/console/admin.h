// The console's service switches and the administered machine: connecting to
// a machine's registry, the process-wide list of configured services, the
// listing of the configured services, and the switches that install, start,
// stop, remove, add and delete them.
//
// Every switch loads the configured services anew; the results of the
// service operations are ignored in the command-line mode (they report
// through their result codes only).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/svc/plat_svc.h"
#include "platform/ui/plat_window.h"
#include "tools/common/service/service.h"

namespace vorn {

// The console's configured-service list and its ServicePath: frees the list
// and loads it anew (services_load); its result.
int console_services_reload();
ServiceConfig* console_services();
const char* console_service_path();
void console_services_free();

// Makes machine (empty or null: this machine) the administered machine: its
// HKEY_LOCAL_MACHINE through the registry's connection to "\\<machine>",
// recorded with the name "\\<machine>" (this machine: HKEY_LOCAL_MACHINE and
// no name). A failed connection answers 0 and changes nothing. The new root,
// or 0.
HKEY admin_connect_registry(const char* machine);
// admin_connect_registry, then the configured-service list reloaded (into the
// Services page of window when one is given): 1 when the reload answered 0.
int admin_connect(HWND window, const char* machine);

// The word of a service's status for the listings: "Not Installed" (answer
// 0) without a status; else by state "Not Running", "Starting", "Stopping",
// "Listening" (running with a port above 0) or "Running", "Paused" (continue
// pending, pause pending, paused), any other "Not Installed" (answer 1).
int service_status_word(const SERVICE_STATUS* status, int32_t port, char* buffer, size_t size);

// Writes the listing of list to the standard output: a blank line, the title
// line, one line per service ("%-12s %-15s %-6s %-10s %s\r\n": display name,
// status word, port or empty, provider's banner name, command).
void services_print(ServiceConfig* list);

// Stops and removes every installed configured service; the last result (0
// when there was none).
int services_uninstall_all();

// The switches. Each takes the argument vector and the switch's index i and
// answers the exit code it ends the program with, or -1 to go on.
int switch_service_one(char letter, char** argv, int i);  // -i -s -t -u
void switch_services_all(bool start);                     // -S (start) and -T
int switch_service_add(int argc, char** argv, int i);     // -a: always ends the program
int switch_service_remove(char** argv, int i);            // -r
void switch_services_list();                              // -e

}  // namespace vorn
