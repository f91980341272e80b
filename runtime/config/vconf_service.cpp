// Service definitions, users, clients, client policy, SOAP services and
// private environments (see vconf_service.h).

#include "runtime/config/vconf_service.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/net/plat_resolve.h"
#include "runtime/base/decimal.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/config/vconf.h"
#include "runtime/files/fileutil.h"
#include "runtime/files/options.h"

namespace vorn {
namespace {

// Builds service records from the configuration document, lists the users and clients named for
// each, and applies a service's settings. vconf_service_build copies texts into a heap record, but
// its node and the SOAP environments point into XML trees, which must live as long as they are
// used. vconf_apply_service finds the matching element and sets its variables through the hooks of
// vconf.cpp. vconf_service_setter keeps variables in an array of the record, and
// vconf_service_lookup reads them, filling an empty array first. The service g_current_service
// names uses the process environment as well.
constexpr ProgramType kProgramTypes[] = {
    {"6", 1, ".vbin", 0}, {"7", 2, ".vbin", 1}, {"PDB", 4, ".v7pdb", 1}, {"NF7", 10, ".vbin", 1},
    {"NFPDB", 12, ".v7pdb", 1},
};

constexpr const char* kEncryptLevels[] = {"none", "allow none", "authentication", "session"};

// Names that vconf_service_lookup answers from the process environment even when the record has a
// private value. The comparison is exact, including case.
constexpr const char* kProtectedNames[] = {"VORNDIR",         "VORN_SOURCES",    "SERVER_NAME", "SERVER_PORT",
                                           "SERVER_SOFTWARE", "SERVER_PROTOCOL", "SERVER_TYPE", "QUERY_STRING",
                                           "PATH_INFO",       "PATH_TRANSLATED"};

// Points at the caller's own pointer, not at a text, so a change of the name there is seen without
// another call. That pointer must outlive its use here.
char** g_current_service = nullptr;

// The zero fill gives new records null pointers and zero counts, which the free functions and the
// partly filled records rely on.
void* zalloc(size_t n) {
  void* p = heap_alloc(n);
  if (p != nullptr) std::memset(p, 0, n);
  return p;
}

// A terminated copy of the child's text, or null when absent or empty.
char* child_copy(XmlNode* node, const char* name) {
  char* copy = nullptr;
  int32_t n = 0;
  if (xml_child_text(node, name, &copy, &n) != 0) return nullptr;
  // An empty text is released and reported as null, so the fields filled from here are either null
  // or hold at least one character.
  if (n == 0) {
    heap_free(copy);
    return nullptr;
  }
  return copy;
}

char* text_copy(const char* text) {
  const size_t n = std::strlen(text);
  char* c = static_cast<char*>(heap_alloc(n + 1));
  if (c != nullptr) std::memcpy(c, text, n + 1);
  return c;
}

// The text comes first and the pattern second; patterns are the names written in the document.
// Nonzero fold ignores case.
bool glob(const char* text, const char* pattern, int fold) {
  return glob_match(text, nullptr, pattern, nullptr, fold, "*?!") == 1;
}

// Unlike the helper of the same name in vconf.cpp, this one accepts null, so the result of
// xml_child can be passed in directly.
bool has_text(const XmlNode* node) { return node != nullptr && node->text != nullptr && node->text_length > 0; }

std::string text_of(const XmlNode* node) {
  return has_text(node) ? std::string(node->text, static_cast<size_t>(node->text_length)) : std::string();
}

// The first service element of vconf/services, or null.
XmlNode* first_service(XmlNode* document) {
  XmlNode* vconf = xml_child(document, "vconf");
  XmlNode* services = vconf != nullptr ? xml_child(vconf, "services") : nullptr;
  return services != nullptr ? xml_child(services, "service") : nullptr;
}

// Maps, parses and hands out an included document (expanded path); the
// mapping status, with the message "Failed to open include file <tag>'%s'"
// for a module-8 failure when a tag is given.
StatusCode open_include(XmlNode* document, VconfService* service, const XmlNode* include, const char* tag,
                        ConfigReport* report, XmlNode** out) {
  *out = nullptr;
  char path[kVconfPathSize];
  vconf_expand_path(include->text, static_cast<size_t>(include->text_length), document, service, path);
  FileMapping m{};
  StatusCode s = map_file_readonly(path, &m);
  if (s != 0) {
    if (status_module(s) == 8 && tag != nullptr)
      config_report(report, "Failed to open include file %s'%s'", tag, path);
    return s;
  }
  s = xml_parse_buffer(static_cast<const char*>(m.view), static_cast<int32_t>(m.view_length), out, report, path);
  // Closing comes before the status is returned, so a failed parse releases the view too. On
  // success the tree belongs to the caller.
  mapping_close(&m);
  return s;
}

// One walk of a users or clients section. matches(entry name) decides
// whether an item's environment is applied; *applying turns off after the
// first application and stays off for the includes that follow.
using EntryMatch = bool (*)(const void* who, const char* name);

// The fixed inputs of one walk, passed by reference into the included file. head, tail and
// applying are pointers to the caller's variables, so entries and the applied state carry over
// between both levels.
struct Collect {
  XmlNode* document;
  const char* section;
  const char* item;
  NameEntry** head;
  // Points at the last entry, or at null while the list is empty; it makes appending possible
  // without a walk and keeps document order.
  NameEntry** tail;
  const void* who;  // the user name or the client; null: nothing is applied
  EntryMatch matches;
  int* applying;
  ConfigReport* report;
  VconfService* service;
  const char* include_tag;
};

// Appends each named item of the section to the list and applies the environment of the first one
// that matches. A node without the section gives 0, while a section without usable items gives
// kVconfNoRecord.
StatusCode collect(const Collect& c, XmlNode* node, int follow_includes) {
  XmlNode* section = xml_child(node, c.section);
  if (section == nullptr) return 0;
  StatusCode result = kVconfNoRecord;
  XmlNode* child = nullptr;
  for (StatusCode w = xml_first_element(section, &child); w == 0; w = xml_next_element(&child)) {
    if (std::strcmp(child->name, c.item) == 0) {
      XmlNode* first = nullptr;
      xml_first_element(child, &first);
      // The name must be the item's first child element; an item that starts with another element
      // is skipped, even if a name follows.
      if (first == nullptr || std::strcmp(first->name, "name") != 0 || !has_text(first)) continue;
      auto* entry = static_cast<NameEntry*>(zalloc(sizeof(NameEntry)));
      // A null entry also makes name null, so one test covers both failed allocations; the item is
      // then skipped and the walk goes on.
      char* name = entry != nullptr ? text_copy(text_of(first).c_str()) : nullptr;
      if (name == nullptr) {
        heap_free(entry);
        continue;
      }
      entry->name = name;
      if (*c.tail != nullptr)
        (*c.tail)->next = entry;
      else
        *c.head = entry;
      *c.tail = entry;
      // The status reflects the latest item or include: an item after a failed include sets it
      // back to 0, and a failed include after items replaces their 0.
      result = 0;
      // The entry's name is the pattern. With names anna and a*, the user anna gets the
      // environment of whichever comes first, as the flag is cleared below.
      if (*c.applying != 0 && c.who != nullptr && c.matches(c.who, name)) {
        // The status is not used, so a fault in this environment does not end the listing.
        // Variables set before the fault remain.
        vconf_apply_node_environment(c.document, c.service, child, c.report);
        *c.applying = 0;
      }
    } else if (follow_includes != 0 && std::strcmp(child->name, "include") == 0) {
      // An include without a path ends the whole section; items after it are not read.
      if (!has_text(child)) break;
      XmlNode* included = nullptr;
      result = open_include(c.document, c.service, child, c.include_tag, c.report, &included);
      if (result == 0) {
        XmlNode* vconf = xml_child(included, "vconf");
        // Passing 0 keeps includes inside the included file from being followed, so the recursion
        // is one level deep and cannot cycle.
        result = vconf != nullptr ? collect(c, vconf, 0) : kXmlNotFound;
        // The names are copies and the environments were applied during the walk, so nothing
        // refers to this tree any more.
        xml_free_tree(included);
      }
    }
  }
  return result;
}

bool user_matches(const void* who, const char* name) { return glob(static_cast<const char*>(who), name, 1); }

bool client_matches(const void* who, const char* name) {
  return vconf_client_matches(static_cast<const ClientAddress*>(who), name);
}

// Expects a 16-byte socket address: family in bytes 0 and 1 with the low byte first, port in 2 and
// 3, and the IPv4 address in 4 to 7. Another length or family gives false and leaves the output
// untouched.
bool client_ipv4(const ClientAddress* client, uint32_t* address) {
  if (client == nullptr || client->address_length != 16) return false;
  const uint16_t family = static_cast<uint16_t>(client->address[0] | (client->address[1] << 8));
  if (family != kAddressFamilyIpv4) return false;
  // The bytes are copied unchanged, so the number is in network order, like the resolved addresses
  // it is compared with.
  std::memcpy(address, client->address + 4, 4);
  return true;
}

void free_names(NameEntry* list) { vconf_free_name_list(list); }

void free_vsad(VsadInfo* v) {
  if (v == nullptr) return;
  heap_free(v->image);
  heap_free(v->hosts);
  heap_free(v->brokerhost);
  heap_free(v);
}

// Reads one soapservice into a new record appended at *tail.
StatusCode soap_service_read(XmlNode* element, XmlNode* owner, SoapService** head, SoapService** tail) {
  XmlNode* url = nullptr;
  XmlNode* start = nullptr;
  if (StatusCode s = xml_find_element(element, &url, "url", nullptr, 1); s != 0) return s;
  if (!has_text(url)) return kXmlNoText;
  if (StatusCode s = xml_find_element(element, &start, "start", nullptr, 1); s != 0) return s;
  if (!has_text(start)) return kXmlNoText;
  auto* r = static_cast<SoapService*>(zalloc(sizeof(SoapService)));
  if (r == nullptr) return kVconfNoMemorySoap;
  r->url = text_copy(text_of(url).c_str());
  r->start = text_copy(text_of(start).c_str());
  // Either copy may have failed; the other one and the record go with it, since nothing is linked
  // yet.
  if (r->url == nullptr || r->start == nullptr) {
    heap_free(r->url);
    heap_free(r->start);
    heap_free(r);
    return kXmlNoMemoryCopy;
  }
  const char* auth = xml_attribute_value(element, "auth");
  // A missing attribute and any value other than true, in any case, give 0.
  r->auth = auth != nullptr && text_casecmp(auth, "true") == 0 ? 1 : 0;
  r->user = child_copy(element, "user");
  // This is a pointer into the tree, not a copy. For an included file the owner field below keeps
  // that tree alive.
  r->environment = xml_child(element, "environment");
  // Null for records of the main document, which stays with the caller; for an included file, the
  // tree that vconf_soap_free releases.
  r->owner = owner;
  if (*tail != nullptr)
    (*tail)->next = r;
  else
    *head = r;
  *tail = r;
  return 0;
}

StatusCode soap_walk(XmlNode* document, VconfService* service, XmlNode* soap, XmlNode* owner, SoapService** head,
                     SoapService** tail, ConfigReport* report);

// An included file's soap element, its records owned by that document. The
// document is freed here when no record took it.
StatusCode soap_include(XmlNode* document, VconfService* service, XmlNode* include, SoapService** head,
                        SoapService** tail, ConfigReport* report) {
  if (!has_text(include)) return kXmlTextMissing;
  XmlNode* included = nullptr;
  StatusCode s = open_include(document, service, include, nullptr, report, &included);
  if (s != 0) return s;
  XmlNode* vconf = xml_child(included, "vconf");
  XmlNode* soap = vconf != nullptr ? xml_child(vconf, "soap") : nullptr;
  // The old tail is kept to tell whether the walk added anything.
  SoapService* before = *tail;
  s = soap != nullptr ? soap_walk(document, service, soap, included, head, tail, report) : kXmlNotFound;
  // An unchanged tail means no record was added, so none can point into the tree and it is
  // released at once.
  if (*tail == before) xml_free_tree(included);
  return s;
}

// A failed element does not stop the walk; the elements after it are still read. The returned
// status is that of the last recognised element, after the clearing below.
StatusCode soap_walk(XmlNode* document, VconfService* service, XmlNode* soap, XmlNode* owner, SoapService** head,
                     SoapService** tail, ConfigReport* report) {
  StatusCode result = 0;
  XmlNode* c = nullptr;
  for (StatusCode w = xml_first_element(soap, &c); w == 0; w = xml_next_element(&c)) {
    if (std::strcmp(c->name, "soapservice") == 0) {
      result = soap_service_read(c, owner, head, tail);
    } else if (std::strcmp(c->name, "include") == 0) {
      result = soap_include(document, service, c, head, tail, report);
    } else if (std::strcmp(c->name, "try_include") == 0) {
      result = soap_include(document, service, c, head, tail, report);
      // This makes a missing file harmless for try_include, while the plain include above keeps
      // the status.
      if (status_module(result) == 8) result = 0;
    } else {
      continue;
    }
    // Statuses of module 1 are cleared for all three element kinds, so an element skipped for such
    // a status does not make the call fail.
    if (status_module(result) == 1) result = 0;
  }
  return result;
}

}  // namespace

// --- finding and building --------------------------------------------------------

StatusCode vconf_find_service(XmlNode* document, const char* requested, VconfService** out, ConfigReport* report,
                              int fold) {
  *out = nullptr;
  XmlNode* vconf = nullptr;
  XmlNode* services = nullptr;
  if (StatusCode s = xml_find_element(document, &vconf, "vconf", nullptr, 1); s != 0) return s;
  if (StatusCode s = xml_find_element(vconf, &services, "services", nullptr, 1); s != 0) return s;
  XmlNode* c = nullptr;
  for (StatusCode w = xml_first_element(services, &c); w == 0; w = xml_next_element(&c)) {
    // Elements of other names between the services are passed over, as are services without a
    // name.
    if (std::strcmp(c->name, "service") != 0) continue;
    XmlNode* name = xml_child(c, "name");
    if (!has_text(name)) continue;
    // The first match in document order wins, so an exact name placed after a wider pattern is not
    // reached. The record gets the requested name, not the pattern, and no user or client, so no
    // user or client environment is applied.
    if (glob(requested, text_of(name).c_str(), fold))
      return vconf_service_build(document, c, requested, nullptr, nullptr, out, report);
  }
  return kVconfNoService;
}

// Builds a record for each named service, whether or not it matches sought; sought affects the
// returned status alone. The caller must free the list even when the status is
// kVconfSoughtNotFound.
StatusCode vconf_services_for_client(XmlNode* document, VconfService** out, const char* sought, ConfigReport* report,
                                     const ClientAddress* client) {
  *out = nullptr;
  // The login name decides which validuser environment is applied while each record is built.
  const char* user = env_get("LOGNAME");
  bool matched = false;
  VconfService* tail = nullptr;
  XmlNode* c = first_service(document);
  // The loop starts as finished when there is no service element; with sought null, an empty list
  // and 0 come back.
  for (StatusCode w = c != nullptr ? 0 : kXmlEndOfList; w == 0; w = xml_next_element(&c)) {
    XmlNode* name = xml_child(c, "name");
    if (!has_text(name)) continue;
    const std::string pattern = text_of(name);
    if (sought != nullptr && glob(sought, pattern.c_str(), 0)) matched = true;
    VconfService* record = nullptr;
    // The record's name is the pattern itself, which vconf_service_match later compares with a
    // concrete name. The status is ignored, so a service without a type is listed as well.
    vconf_service_build(document, c, pattern.c_str(), user, client, &record, report);
    if (record == nullptr) continue;
    if (tail != nullptr)
      tail->next = record;
    else
      *out = record;
    tail = record;
  }
  return sought == nullptr || matched ? 0 : kVconfSoughtNotFound;
}

// Hands out a record even when the status reports a missing type, so the caller must look at out
// and free it in that case too. Out stays null just when the record or its name cannot be
// allocated.
StatusCode vconf_service_build(XmlNode* document, XmlNode* service, const char* name, const char* user,
                               const ClientAddress* client, VconfService** out, ConfigReport* report) {
  *out = nullptr;
  auto* r = static_cast<VconfService*>(zalloc(sizeof(VconfService)));
  if (r == nullptr) return kVconfNoMemoryRecord;
  r->name = text_copy(name);
  if (r->name == nullptr) {
    heap_free(r);
    return kVconfNoMemoryName;
  }
  // Both fields share one block at first. Code that releases matched_name has to compare it with
  // name, as the free function does.
  r->matched_name = r->name;
  // A pointer into the document: the document must stay alive while the record is used for
  // lookups, SOAP services or environments.
  r->node = service;
  XmlNode* type = nullptr;
  StatusCode status = xml_find_element(service, &type, "type", nullptr, 1);
  // A type element without text counts as a failure, but the rest of the record is still filled.
  if (status == 0 && type->text == nullptr) status = kXmlNoText;
  r->type = child_copy(service, "type");
  r->description = child_copy(service, "description");
  r->default_text = child_copy(service, "default");
  r->permissions = child_copy(service, "permissions");
  if (XmlNode* env = xml_child(service, "environment"); env != nullptr) {
    XmlNode* v = nullptr;
    for (StatusCode w = xml_first_element(env, &v); w == 0; w = xml_next_element(&v)) {
      XmlNode* vn = xml_child(v, "name");
      XmlNode* vv = xml_child(v, "value");
      // Finds the first variable named PERMISSIONS, in any case, that has a value. Element names
      // are not checked, so any child with such a name and value counts.
      if (vn == nullptr || xml_text_casecmp(vn, "PERMISSIONS") != 0 || !has_text(vv)) continue;
      if (char* p = text_copy(text_of(vv).c_str()); p != nullptr) {
        // The variable overrides the permissions element. The old text is released after the copy
        // succeeded, so running out of memory keeps the earlier value.
        heap_free(r->permissions);
        r->permissions = p;
      }
      break;
    }
  }
  r->catalogue = child_copy(service, "catalogue");
  // The shorter spelling is asked just when the first is absent or empty.
  if (r->catalogue == nullptr) r->catalogue = child_copy(service, "catalog");
  r->dbauser = child_copy(service, "dbauser");
  r->connection = child_copy(service, "connection");
  r->initcmd = child_copy(service, "initcmd");
  if (XmlNode* vsad = xml_child(service, "vsad"); vsad != nullptr) {
    r->vsad = static_cast<VsadInfo*>(zalloc(sizeof(VsadInfo)));
    if (r->vsad != nullptr) {
      r->vsad->image = child_copy(vsad, "image");
      r->vsad->hosts = child_copy(vsad, "hosts");
      r->vsad->brokerhost = child_copy(vsad, "brokerhost");
    }
  }
  // The status is dropped: without a client_policy element the pointer is null, and that is a
  // valid record.
  vconf_client_policy_read(service, &r->client_policy);
  if (XmlNode* g = xml_child(service, "global_id"); has_text(g) && g->text_length < 16) {
    // A number beyond the 32-bit range leaves the id unset rather than
    // wrapped into another id.
    int64_t id = 0;
    if (text_decimal_number(g->text, g->text + g->text_length, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max(), &id, nullptr) == DecimalRange::kInside)
      r->global_id = static_cast<int32_t>(id);
  }
  if (XmlNode* t = xml_child(service, "vorntype"); has_text(t) && t->text_length < 16) {
    // An unknown name leaves program_type at the 0 from zalloc; the error is reported later, when
    // the service is applied.
    if (const ProgramType* row = program_type_by_name(text_of(t).c_str()); row != nullptr) r->program_type = row->id;
  }
  // These reads may apply environments with this record as the service, so they come last, when
  // its name and node are already set.
  vconf_read_name_list(document, service, "validusers", "validuser", &r->valid_users, user, 1, report, r, 1);
  // The null user means the administrators are listed but none of their environments is applied.
  vconf_read_name_list(document, service, "adminusers", "adminuser", &r->admin_users, nullptr, 1, report, r, 1);
  vconf_read_client_list(document, service, &r->valid_clients, client, 1, report, r, 1);
  *out = r;
  return status;
}

// Returns the first record whose pattern matches and notes the concrete name in it. For shop* and
// the name shop12, matched_name becomes shop12 while name stays shop*; vconf_apply_service needs
// both.
VconfService* vconf_service_match(const char* name, VconfService* list) {
  for (VconfService* r = list; r != nullptr; r = r->next) {
    if (!glob(name, r->name, 0)) continue;
    if (std::strcmp(name, r->name) != 0) {
      char* copy = text_copy(name);
      if (copy != nullptr) {
        // A copy from an earlier match is released, but not the block shared with name, which the
        // record still uses.
        if (r->matched_name != r->name) heap_free(r->matched_name);
        r->matched_name = copy;
      }
    }
    return r;
  }
  return nullptr;
}

// Releases everything the records own, but not the document their nodes point into. Included SOAP
// trees go with the SOAP list.
void vconf_free_services(VconfService* list) {
  while (list != nullptr) {
    VconfService* next = list->next;
    vconf_service_env_free(list);
    // While matched_name equals name it is the same block, and the loop below releases that one.
    if (list->matched_name != list->name) heap_free(list->matched_name);
    for (char* t : {list->name, list->description, list->default_text, list->permissions, list->catalogue,
                    list->dbauser, list->type, list->connection, list->initcmd})
      heap_free(t);
    vconf_soap_free(list->soap_services);
    free_names(list->valid_users);
    free_names(list->admin_users);
    free_names(list->valid_clients);
    for (int32_t i = 0; i < list->attachment_count; ++i) {
      heap_free(list->attachments[i].first);
      heap_free(list->attachments[i].second);
    }
    heap_free(list->attachments);
    free_vsad(list->vsad);
    vconf_client_policy_free(list->client_policy);
    heap_free(list);
    list = next;
  }
}

// --- users and clients ------------------------------------------------------------

StatusCode vconf_collect_names(XmlNode* document, XmlNode* node, const char* section, const char* item,
                               NameEntry** head, NameEntry** tail, const char* user, int apply, ConfigReport* report,
                               VconfService* service, int follow_includes) {
  // The flag lives in this call, so at most one environment is applied per list, counting the
  // included files.
  int applying = apply;
  Collect c{document, section, item, head, tail, user, user_matches, &applying, report, service, " 2 "};
  return collect(c, node, follow_includes);
}

StatusCode vconf_read_name_list(XmlNode* document, XmlNode* node, const char* section, const char* item,
                                NameEntry** head, const char* user, int apply, ConfigReport* report,
                                VconfService* service, int follow_includes) {
  *head = nullptr;
  // The tail is needed just while reading. Callers that want to append several sections to one
  // list use vconf_collect_names with their own tail.
  NameEntry* tail = nullptr;
  return vconf_collect_names(document, node, section, item, head, &tail, user, apply, report, service,
                             follow_includes);
}

StatusCode vconf_collect_clients(XmlNode* document, XmlNode* node, NameEntry** head, NameEntry** tail,
                                 const ClientAddress* client, int apply, ConfigReport* report, VconfService* service,
                                 int follow_includes) {
  int applying = apply;
  Collect c{document, "validclients", "validclient", head, tail, client, client_matches, &applying, report, service,
            "1 "};
  return collect(c, node, follow_includes);
}

StatusCode vconf_read_client_list(XmlNode* document, XmlNode* node, NameEntry** head, const ClientAddress* client,
                                  int apply, ConfigReport* report, VconfService* service, int follow_includes) {
  *head = nullptr;
  NameEntry* tail = nullptr;
  return vconf_collect_clients(document, node, head, &tail, client, apply, report, service, follow_includes);
}

void vconf_free_name_list(NameEntry* list) {
  while (list != nullptr) {
    NameEntry* next = list->next;
    heap_free(list->name);
    heap_free(list);
    list = next;
  }
}

// A client can match in two ways: by host name, or by its IPv4 address under a network pattern.
// When the host name fails, the address is still tried.
bool vconf_client_matches(const ClientAddress* client, const char* pattern) {
  if (client == nullptr) return false;
  uint32_t address = 0;
  const bool ipv4 = client_ipv4(client, &address);
  if (client->host_name != nullptr && ipv4 && glob(client->host_name, pattern, 1)) {
    std::vector<uint32_t> forward;
    // A host name that fits the pattern is not enough. It is resolved again, and one of the
    // addresses must be the client's own, so a name that does not lead back to this client does
    // not match.
    if (plat::plat_resolve_host(client->host_name, forward)) {
      for (uint32_t a : forward)
        if (a == address) return true;
    }
  }
  // The leading digit separates network patterns from host patterns, so a pattern like *.example
  // is not read as an address.
  return ipv4 && pattern[0] >= '0' && pattern[0] <= '9' && vconf_addr_match(client, pattern) == 1;
}

// Takes the form network/bits, where missing trailing parts of the network are zero. 10.1/16 has
// one dot, gets .0 twice and becomes 10.1.0.0. A pattern without a slash gives 0.
int vconf_sockaddr_match(const uint8_t* ipv4_sockaddr, const char* pattern) {
  if (pattern == nullptr || pattern[0] < '0' || pattern[0] > '9') return 0;
  const char* slash = std::strchr(pattern, '/');
  const size_t part = slash != nullptr ? static_cast<size_t>(slash - pattern) : std::strlen(pattern);
  std::string network(pattern, part);
  int dots = 0;
  for (char ch : network) dots += ch == '.';
  for (; dots < 3; ++dots) network += ".0";
  if (network.size() > 63 || slash == nullptr) return 0;
  char* end = nullptr;
  const long n = std::strtol(slash + 1, &end, 10);
  // When strtol consumed nothing, end still points just behind the slash, which tells an absent
  // number from a 0.
  if (end == slash + 1 || n < 0 || n > 31) return 0;
  const uint32_t net = plat::plat_inet_addr(network.c_str());
  // inet_addr reports a malformed address with this value.
  if (net == 0xFFFFFFFFu) return 0;
  // Both numbers in network byte order: compare their bytes under the mask.
  const uint32_t host_mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  // The mask is split with its high byte first, to match the byte order of an address in memory.
  // For 16 bits it is 255, 255, 0, 0. A count of 0 was handled apart, since shifting a 32-bit
  // number by 32 is undefined.
  uint8_t mask[4] = {static_cast<uint8_t>(host_mask >> 24), static_cast<uint8_t>(host_mask >> 16),
                     static_cast<uint8_t>(host_mask >> 8), static_cast<uint8_t>(host_mask)};
  uint8_t net_bytes[4];
  std::memcpy(net_bytes, &net, 4);
  for (int i = 0; i < 4; ++i)
    if ((net_bytes[i] & mask[i]) != (ipv4_sockaddr[4 + i] & mask[i])) return 0;
  return 1;
}

int vconf_addr_match(const ClientAddress* client, const char* pattern) {
  uint32_t address = 0;
  // The address value itself is not needed; the call checks length and family, so that bytes 4 to
  // 7 can be read as an IPv4 address.
  if (!client_ipv4(client, &address)) return 0;
  return vconf_sockaddr_match(client->address, pattern);
}

// --- client policy ----------------------------------------------------------------

StatusCode vconf_client_policy_read(XmlNode* service, ClientPolicy** out) {
  *out = nullptr;
  XmlNode* cp = nullptr;
  if (StatusCode s = xml_find_element(service, &cp, "client_policy", nullptr, 1); s != 0) return s;
  auto* p = static_cast<ClientPolicy*>(zalloc(sizeof(ClientPolicy)));
  if (p == nullptr) return kVconfNoMemoryPolicy;
  // The switches test whether the element has any text, not what it says; the text 0 turns one on
  // as well.
  p->brokered = has_text(xml_child(cp, "brokered")) ? 1 : 0;
  if (XmlNode* ssl = xml_child(cp, "ssl"); ssl != nullptr) {
    vconf_read_encrypt(ssl, p);
    p->cert = child_copy(ssl, "cert");
  }
  p->pwdcache = has_text(xml_child(cp, "pwdcache")) ? 1 : 0;
  // The two form addresses are read just when this switch is on; otherwise they stay null even if
  // the document has them.
  if (has_text(xml_child(cp, "challenge_response"))) {
    p->challenge_response = 1;
    p->update_url = child_copy(cp, "challenge_response_update_form_url");
    p->reset_url = child_copy(cp, "challenge_response_reset_form_url");
  }
  // A broker timeout without brokered set is ignored and stays 0.
  if (p->brokered != 0) p->broker_timeout = vconf_conntimeout(xml_child(cp, "broker"));
  if (const char* href = xml_attribute_value(xml_child(cp, "redirect"), "href"); href != nullptr)
    p->redirect = text_copy(href);
  *out = p;
  return 0;
}

void vconf_read_encrypt(XmlNode* holder, ClientPolicy* policy) {
  XmlNode* e = xml_child(holder, "encrypt");
  if (e == nullptr) return;
  // The limit leaves room for the longest level name, authentication, with 14 characters. A longer
  // text keeps the level already in the policy.
  if (has_text(e) && e->text_length < 16) policy->encrypt = vconf_encrypt_level(text_of(e).c_str());
  const char* odbc = xml_attribute_value(e, "odbc");
  // Just the first character is tested, so any value beginning with 1 turns it on.
  policy->odbc = odbc != nullptr && odbc[0] == '1' ? 1 : 0;
}

int32_t vconf_conntimeout(XmlNode* holder) {
  XmlNode* t = xml_child(holder, "conntimeout");
  if (t == nullptr) return 0;
  const char* units = xml_attribute_value(t, "units");
  // Units are compared with case, and hours are the fallback for a missing or unknown unit. A
  // count of 5 gives 5 seconds, 300 or 18000.
  const int32_t factor = units != nullptr && std::strcmp(units, "sec") == 0   ? 1
                         : units != nullptr && std::strcmp(units, "min") == 0 ? 60
                                                                               : 3600;
  // A time the 32-bit count of seconds cannot hold is no time: it gives the
  // 0 of a missing one rather than a product wrapped to a short or negative
  // time.
  const int64_t seconds = int64_t{xml_text_to_int(t)} * factor;
  return seconds <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(seconds) : 0;
}

// The level is the position in kEncryptLevels. An unknown name gives 0, the same as none, so
// callers cannot tell the two apart.
int32_t vconf_encrypt_level(const char* name) {
  for (int32_t i = 0; i < 4; ++i)
    if (std::strcmp(name, kEncryptLevels[i]) == 0) return i;
  return 0;
}

const char* vconf_encrypt_name(int32_t index) { return index >= 0 && index < 4 ? kEncryptLevels[index] : nullptr; }

void vconf_client_policy_free(ClientPolicy* policy) {
  if (policy == nullptr) return;
  heap_free(policy->cert);
  heap_free(policy->update_url);
  heap_free(policy->reset_url);
  heap_free(policy->redirect);
  heap_free(policy);
}

// Clears the caller's pointer, so the record can still be freed later without releasing the block
// twice.
void vconf_vsad_free(VsadInfo** vsad) {
  free_vsad(*vsad);
  *vsad = nullptr;
}

// --- applying a service -------------------------------------------------------------

StatusCode vconf_apply_service(XmlNode* document, VconfService* service, ConfigReport* report) {
  if (service == nullptr) return kVconfNoRecord;
  XmlNode* c = first_service(document);
  for (StatusCode w = c != nullptr ? 0 : kXmlEndOfList; w == 0; w = xml_next_element(&c)) {
    XmlNode* name = xml_child(c, "name");
    // Matches the concrete name against the names in the document, so the element applied is the
    // first match there, not necessarily the record's own node.
    if (has_text(name) && glob(service->matched_name, text_of(name).c_str(), 0))
      return vconf_apply_service_node(document, c, service, report);
  }
  return kVconfApplyNoService;
}

// Skips the common start of both texts and returns a pointer to the rest of name. For shop12 and
// shop* four characters agree and 12 is left. Equal texts leave nothing. The result lives as long
// as name.
const char* vconf_set_service_id(const char* name, const char* pattern) {
  size_t i = 0;
  while (pattern[i] != '\0' && name[i] != '\0' && pattern[i] == name[i]) ++i;
  if (name[i] == '\0') return "";
  return name + i;
}

StatusCode vconf_apply_service_node(XmlNode* document, XmlNode* element, VconfService* service, ConfigReport* report) {
  const char* current = env_get("SERVICE");
  // A SERVICE that already fits this service's name pattern is kept: shop2 stays when the record
  // is shop*. Otherwise matched_name takes its place.
  if (current == nullptr || current[0] == '\0' || !glob(current, service->name, 0)) {
    env_put("SERVICE", 7, service->matched_name, std::strlen(service->matched_name));
    // env_put bypasses the setter that would call notify, so the report is told here by hand.
    if (report != nullptr && report->notify != nullptr) {
      std::string text = std::string("SERVICE=") + service->matched_name;
      report->notify(text.c_str());
    }
  }
  // SERVICE_ID is set just when a rest exists; otherwise an earlier value stays in the
  // environment.
  if (const char* id = vconf_set_service_id(service->matched_name, service->name); id[0] != '\0')
    env_put("SERVICE_ID", 10, id, std::strlen(id));
  if (XmlNode* g = xml_child(element, "global_id"); has_text(g)) {
    const std::string v = text_of(g);
    // From here on variables go through the hook, so their values may contain ${} references and
    // reach the setter in use.
    if (StatusCode s = vconf_set_var("GLOBAL_ID", v.c_str(), document, service, report); s != 0) return s;
  }
  if (XmlNode* t = xml_child(element, "vorntype"); has_text(t)) {
    const std::string v = text_of(t);
    // Set before the name is checked, so after kVconfBadVorntype this variable already has the
    // unknown text.
    if (StatusCode s = vconf_set_var("VMAKE_VORNTYPE", v.c_str(), document, service, report); s != 0) return s;
    const ProgramType* row = program_type_by_name(v.c_str());
    if (row == nullptr) {
      config_report(report, "Invalid vorntype '%s'", v.c_str());
      return kVconfBadVorntype;
    }
    if (StatusCode s = vconf_set_var("VORN_LIBEXT", row->extension, document, service, report); s != 0) return s;
    // For the rows with flag 1 the extra variable is set; for the others it is left as it is, not
    // removed.
    if (row->flag == 1) {
      if (StatusCode s = vconf_set_var("VORNBUILD7", "1", document, service, report); s != 0) return s;
    }
  }
  // The element's own environment comes last, so with the default setter a variable there replaces
  // one set above.
  return vconf_apply_node_environment(document, service, element, report);
}

// --- private environments -------------------------------------------------------------

const char* vconf_service_setter(const char* text, VconfService* service, ConfigReport* report) {
  if (service == nullptr) return vconf_default_setter(text, service, report);
  const char* eq = std::strchr(text, '=');
  if (eq == nullptr) return nullptr;
  // Asked before the array changes; the answer decides whether the process environment gets the
  // variable too.
  const bool current = vconf_service_is_current(service) == 1;
  char* copy = text_copy(text);
  if (copy == nullptr) return nullptr;
  int32_t index = -1;
  // The process environment keeps copies of its own (env_put), so the
  // private array owns its texts also for the current service.
  if (vconf_service_env_find(text, static_cast<size_t>(eq - text), service, &index) != nullptr) {
    // The old text is released and its slot reused, so a name appears once and keeps its place.
    // Pointers handed out for the old value become invalid here.
    heap_free(service->environment[index]);
    service->environment[index] = copy;
  } else {
    // One slot stays reserved for the closing null. With capacity 10 the array holds 9 texts, and
    // adding the tenth doubles it to 20.
    if (service->environment_count + 1 >= service->environment_capacity) {
      const int32_t capacity = service->environment_capacity == 0 ? 10 : service->environment_capacity * 2;
      auto* grown = static_cast<char**>(heap_realloc(service->environment, static_cast<size_t>(capacity) * sizeof(char*)));
      if (grown == nullptr) {
        // The array itself is still intact and belongs to the record; just the new copy has to go.
        heap_free(copy);
        return nullptr;
      }
      service->environment = grown;
      service->environment_capacity = capacity;
    }
    service->environment[service->environment_count++] = copy;
    // The closing null keeps the array in the usual form of an environment block and is renewed
    // after each append.
    service->environment[service->environment_count] = nullptr;
  }
  if (current) return vconf_default_setter(text, service, report);
  return copy;
}

char** vconf_service_env_find(const char* name, size_t name_length, VconfService* service, int32_t* index) {
  if (service == nullptr) return nullptr;
  for (int32_t i = 0; i < service->environment_count; ++i) {
    char* t = service->environment[i];
    // Checking for the equals sign right after the name keeps PATH from matching PATH_INFO=x. The
    // name is compared with case and needs no terminator.
    if (std::strncmp(t, name, name_length) == 0 && t[name_length] == '=') {
      if (index != nullptr) *index = i;
      return &service->environment[i];
    }
  }
  return nullptr;
}

const char* vconf_service_lookup(void* document, const char* name, void* record, char*, size_t*) {
  auto* service = static_cast<VconfService*>(record);
  // No record, the current service or a protected name: all three are answered from the process
  // environment, and the private array is not touched.
  if (service == nullptr || vconf_service_is_current(service) == 1 || vconf_is_protected_name(name) == 1)
    return env_get(name);
  // An empty array means it has not been filled. The filling goes through the hooks and thus needs
  // a setter that stores into the record, such as vconf_service_setter; with another one the count
  // stays 0 and null is returned.
  if (service->environment_count == 0) {
    auto* doc = static_cast<XmlNode*>(document);
    // The general environment is applied first, so a variable of the same name in the service
    // replaces its value.
    if (XmlNode* vconf = xml_child(doc, "vconf"); vconf != nullptr) {
      if (XmlNode* general = xml_child(vconf, "general"); general != nullptr)
        vconf_apply_node_environment(doc, service, general, nullptr);
    }
    if (service->node != nullptr) vconf_apply_node_environment(doc, service, service->node, nullptr);
    if (service->environment_count == 0) return nullptr;
  }
  const size_t n = std::strlen(name);
  // The result points into the stored NAME=value text, just behind the equals sign; it is not a
  // copy and must not be freed.
  if (char** slot = vconf_service_env_find(name, n, service, nullptr); slot != nullptr) return *slot + n + 1;
  // The record's name stands in for SERVICE when the array has no entry for it.
  return std::strcmp(name, "SERVICE") == 0 ? service->name : nullptr;
}

// Resets the counts as well, so the record stays usable and the next lookup fills the array again.
void vconf_service_env_free(VconfService* service) {
  if (service == nullptr) return;
  for (int32_t i = 0; i < service->environment_count; ++i) heap_free(service->environment[i]);
  heap_free(service->environment);
  service->environment = nullptr;
  service->environment_capacity = 0;
  service->environment_count = 0;
}

int vconf_service_is_current(const VconfService* service) {
  if (g_current_service == nullptr || *g_current_service == nullptr || service == nullptr) return 0;
  // The record's name is the pattern, so with shop* every current name beginning with shop makes
  // this record the current one.
  return glob(*g_current_service, service->name, 0) ? 1 : 0;
}

void vconf_set_current_service(char** name) { g_current_service = name; }

int vconf_is_protected_name(const char* name) {
  for (const char* p : kProtectedNames)
    if (std::strcmp(p, name) == 0) return 1;
  return 0;
}

// --- SOAP services ----------------------------------------------------------------------

StatusCode vconf_soap_services(XmlNode* document, VconfService* service, SoapService** head, ConfigReport* report) {
  *head = nullptr;
  // No service and no soap element both give 0 with an empty list; they are not failures.
  XmlNode* soap = service != nullptr ? xml_child(service->node, "soap") : nullptr;
  if (soap == nullptr) return 0;
  SoapService* tail = nullptr;
  // The null owner marks the records read directly from the main document, so freeing the list
  // does not release that document.
  return soap_walk(document, service, soap, nullptr, head, &tail, report);
}

// Looks at later records alone, so the given record must be the first of its owner in the list. It
// keeps the owner and the others lose it, which leaves one record to release the tree.
void vconf_soap_unshare(SoapService* record) {
  for (SoapService* r = record->next; r != nullptr; r = r->next)
    if (r->owner == record->owner) r->owner = nullptr;
}

void vconf_soap_free(SoapService* list) {
  while (list != nullptr) {
    SoapService* next = list->next;
    heap_free(list->url);
    heap_free(list->start);
    heap_free(list->user);
    if (list->owner != nullptr) {
      // Must come before the tree is released: later records from the same file would otherwise
      // release it again when their turn comes.
      vconf_soap_unshare(list);
      xml_free_tree(list->owner);
    }
    heap_free(list);
    list = next;
  }
}

// --- program types ----------------------------------------------------------------------

const ProgramType* program_type_by_name(const char* name) {
  for (const ProgramType& p : kProgramTypes)
    if (std::strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

const ProgramType* program_type_at(int index) {
  // Null past the last of the five rows lets a caller count up from 0 until it gets null. The
  // bound has to change with the table.
  return index >= 0 && index < 5 ? &kProgramTypes[index] : nullptr;
}

// Searches the id column, which differs from the row position: id 4 is the third row, PDB.
const ProgramType* program_type_by_id(int32_t id) {
  for (const ProgramType& p : kProgramTypes)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace vorn
