// The Services page: the configured connection services of the
// administered machine with their live status, the buttons and menu
// commands that add, edit, remove, install, start, stop and uninstall them,
// the Add/Edit Service dialog and the Select server dialog.
//
// The page lists the console's configured-service list (console/admin.h),
// one row per service; a service's index field holds its row. It keeps
// itself current with timer kPageTimer (every refresh_ms, the status of
// every row) and with the watcher of services/watcher.h (kPageServicesChanged:
// the list loaded anew). What a command may do follows the selection and the
// console's access (scm_full_access): services_selection_update sets the
// buttons and the Service menu's items.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/svc/plat_svc.h"
#include "platform/ui/ui_types.h"
#include "tools/common/service/service.h"

namespace vorn {

// Control ids of the page.
inline constexpr int kServicesList = 1014;
inline constexpr int kServicesStart = 1016;
inline constexpr int kServicesStop = 1017;
inline constexpr int kServicesInstall = 1018;
inline constexpr int kServicesUninstall = 1019;
inline constexpr int kServicesIcon = 1020;
// The list's columns.
enum ServicesColumn : int {
  kColumnName = 0,
  kColumnStatus = 1,
  kColumnPort = 2,
  kColumnProvider = 3,
  kColumnPath = 4,
  kColumnCommand = 5,
};
// The animation of a service between states: this many icons.
inline constexpr int kServiceIcons = 12;

// The page's, the Add/Edit Service dialog's (template 1) and the Select
// server dialog's (template 7; its parameter is the page table) dialog
// procedures.
INT_PTR services_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR service_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR server_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// Loads the configured-service list anew and, with a page, its rows (the
// selection kept by name): the load's result (services_load), or 3 when the
// selection could not be remembered.
int services_list_reload(HWND page);
// Writes a service's row (inserting it at row when insert): name, status
// word, port, provider, provider's program, command. The row index.
int services_row_set(HWND page, bool insert, int row, const ServiceConfig* service, const char* status_word);
// Writes the current status word into a service's row; with animate, first
// cycles the icons until the service has left its pending state.
void service_row_update(HWND page, ServiceConfig* service, int row, bool animate);
// Sets the buttons and the Service menu for the selection (count rows, the
// current service the first): whether that service is installed.
bool services_selection_update(HWND page, ServiceConfig* service, int count);
// Enables or disables the list, Install, Uninstall and the menu items
// Install, Uninstall and Remove.
void services_controls_enable(HWND page, bool enable);

// The status sentence of a state into buffer (none: empty, answer 0).
int service_status_sentence(const SERVICE_STATUS* status, int32_t port, char* buffer, size_t size);
// Whether the administered machine's service manager opens with all access
// (always without a service manager).
bool scm_full_access_check();

// The service whose row is row; null for none.
ServiceConfig* service_by_row(int row);

}  // namespace vorn
