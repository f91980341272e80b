// The database links and the tool account (see
// vdb_database.h).
#include "storage/catalog/vdb_database.h"

#include <cstring>
#include <string>

#include "runtime/base/text.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"

namespace vorn {
namespace {

VdbDatabase* no_database(void*) { return nullptr; }
void no_set_database(void*, VdbDatabase*) {}
const VdbEnvironmentLinks kNoEnvironmentLinks = {no_database, no_set_database};
// Never null: a reset points it back at the no-op pair, so the calls through it need no test.
const VdbEnvironmentLinks* g_env_links = &kNoEnvironmentLinks;

constexpr char kToolAccountSetting[] = "VORN_TOOL_ACCOUNT";
constexpr char kToolAccountDefault[] = "vcc";

// The tool account: set by vdb_set_tool_account, else the setting.
bool g_tool_account_set = false;
std::string g_tool_account;

void count_use(VdbTable* t) { vdb7_bump_usage(t); }

}  // namespace

void vdb_set_environment_links(const VdbEnvironmentLinks* links) {
  // The pointer is kept, not the record, so links must outlive its registration.
  g_env_links = links != nullptr ? links : &kNoEnvironmentLinks;
  vdb_set_catalogue_use(links != nullptr ? count_use : nullptr);
}

VdbDatabase* vdb_table_database(const VdbTable* t) {
  // The environment must be set before an open by name: vdb_old_catalogue_open asks here first and
  // fails with kCatStatusNoDatabase on null.
  if (t == nullptr || t->environment == nullptr) return nullptr;
  return g_env_links->current_database(t->environment);
}

void vdb_database_make_current(VdbDatabase* db) {
  if (db != nullptr && db->environment != nullptr) g_env_links->set_current_database(db->environment, db);
}

const char* vdb_tool_account() {
  if (!g_tool_account_set) {
    const char* value = env_get(kToolAccountSetting);
    // An empty setting counts as unset and gives the default.
    g_tool_account = value != nullptr && value[0] != '\0' ? value : kToolAccountDefault;
    g_tool_account_set = true;
  }
  // Points into g_tool_account, so a later change of the account can invalidate it.
  return g_tool_account.c_str();
}

void vdb_set_tool_account(const char* name) {
  if (name == nullptr) {
    // Only the flag drops; the next vdb_tool_account call reads the setting again.
    g_tool_account_set = false;
    return;
  }
  g_tool_account = name;
  g_tool_account_set = true;
}

bool vdb_is_tool_account(const char* user) { return user != nullptr && std::strcmp(user, vdb_tool_account()) == 0; }

char vdb_level_without_permissions(const VdbDatabase* db) {
  // vdb_old_permission_level also comes here for company "GB" under company_check, so a restricted
  // database gives '5' there even with a permissions table.
  return db->restricted ? kVdbLevelRestricted : kVdbLevelFull;
}

}  // namespace vorn
