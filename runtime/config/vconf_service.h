// Service definitions of vconf.xml: one VconfService record per service, with
// its texts and database settings, the users and client machines allowed to
// use it (each may carry an environment), its client policy and its SOAP
// services; applying a service to the process environment, and a private
// environment per service for a process that serves several.
//
// Ownership: a record owns every text and list it points to; its node, its
// SOAP records' environment pointers and the included documents tie it to
// the trees, so the main document is freed after the records
// (vconf_free_services).
//
// Client host names: a client's host name comes from a reverse lookup of its
// address, which the client's own name service answers. A host-name pattern
// therefore counts only when the name resolves forward (plat_resolve_host) to
// the client's own IPv4 address.
//
// No locks: the hooks and the current-service pointer are process-wide; a
// record belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"
#include "runtime/config/xml.h"

namespace vorn {

inline constexpr StatusCode kVconfNoService = 0x0001002F;
inline constexpr StatusCode kVconfSoughtNotFound = 0x00010031;
inline constexpr StatusCode kVconfApplyNoService = 0x00010032;
inline constexpr StatusCode kVconfNoRecord = 0x3FFF0000;
inline constexpr StatusCode kVconfNoMemoryRecord = 0x400F00A8;
inline constexpr StatusCode kVconfNoMemoryName = 0x400F00A7;
inline constexpr StatusCode kVconfNoMemoryPolicy = 0x400F0066;
inline constexpr StatusCode kVconfNoMemorySoap = 0x400F00FD;
inline constexpr StatusCode kVconfBadVorntype = 0x0035000F;

struct NameEntry {
  NameEntry* next;
  char* name;
};

struct VsadInfo {
  char* image;
  char* hosts;
  char* brokerhost;
};

struct ClientPolicy {
  char* cert;
  char* update_url;
  char* reset_url;
  char* redirect;
  int32_t broker_timeout;
  int32_t encrypt;
  uint32_t brokered;
  uint32_t pwdcache;
  uint32_t challenge_response;
  uint32_t odbc;
};

struct SoapService {
  SoapService* next;
  char* url;
  char* start;
  char* user;
  XmlNode* environment;  // into the tree, not a copy
  XmlNode* owner;        // the included document holding the element, or null
  uint32_t auth;
};

// An entry the runtime program attaches; the library frees its two texts.
struct VconfAttachment {
  char* first;
  char* second;
};

struct VconfService {
  VconfService* next;
  uint32_t reserved;
  char* matched_name;  // == name unless vconf_service_match stored a copy
  char* name;
  char* description;
  char* default_text;
  char* permissions;
  char* catalogue;
  char* dbauser;
  char* type;
  char* connection;
  SoapService* soap_services;
  int32_t global_id;
  int32_t program_type;
  char* initcmd;
  VsadInfo* vsad;
  ClientPolicy* client_policy;
  NameEntry* valid_users;
  NameEntry* admin_users;
  NameEntry* valid_clients;
  XmlNode* node;  // the service element (not owned)
  VconfAttachment* attachments;
  int32_t attachment_count;
  char** environment;  // NAME=value texts, null-terminated
  int32_t environment_capacity;
  int32_t environment_count;
};

// The caller's record of a connecting client: its socket address (family 2
// in the first two bytes, host order, and the IPv4 address in network order
// at bytes 4-7 when address_length is 16) and its host name.
struct ClientAddress {
  uint8_t address[28];
  int32_t address_length;
  const char* host_name;
};
inline constexpr uint16_t kAddressFamilyIpv4 = 2;

struct ProgramType {
  const char* name;
  int32_t id;
  const char* extension;
  int32_t flag;
};

// --- finding and building --------------------------------------------------------

// The first service of vconf/services whose name pattern matches requested
// (glob, case-blind with fold set): built into *out (free with
// vconf_free_services) with the build's status; kVconfNoService when none.
StatusCode vconf_find_service(XmlNode* document, const char* requested, VconfService** out, ConfigReport* report,
                              int fold);
// A record for every service (named by its own pattern), applying the
// environments of matching users (LOGNAME) and clients. 0, or
// kVconfSoughtNotFound when sought is given and no pattern matched it.
StatusCode vconf_services_for_client(XmlNode* document, VconfService** out, const char* sought, ConfigReport* report,
                                     const ClientAddress* client);
// Builds the record (always handed out); the status of reading type.
StatusCode vconf_service_build(XmlNode* document, XmlNode* service, const char* name, const char* user,
                               const ClientAddress* client, VconfService** out, ConfigReport* report);
VconfService* vconf_service_match(const char* name, VconfService* list);
void vconf_free_services(VconfService* list);

// --- users and clients ------------------------------------------------------------

StatusCode vconf_collect_names(XmlNode* document, XmlNode* node, const char* section, const char* item,
                               NameEntry** head, NameEntry** tail, const char* user, int apply, ConfigReport* report,
                               VconfService* service, int follow_includes);
StatusCode vconf_read_name_list(XmlNode* document, XmlNode* node, const char* section, const char* item,
                                NameEntry** head, const char* user, int apply, ConfigReport* report,
                                VconfService* service, int follow_includes);
StatusCode vconf_collect_clients(XmlNode* document, XmlNode* node, NameEntry** head, NameEntry** tail,
                                 const ClientAddress* client, int apply, ConfigReport* report, VconfService* service,
                                 int follow_includes);
StatusCode vconf_read_client_list(XmlNode* document, XmlNode* node, NameEntry** head, const ClientAddress* client,
                                  int apply, ConfigReport* report, VconfService* service, int follow_includes);
void vconf_free_name_list(NameEntry* list);
// Whether the client matches a validclient name: its host name matches the
// pattern (case-blind) and resolves forward to its own IPv4 address, or its
// IPv4 address lies in the pattern's network.
bool vconf_client_matches(const ClientAddress* client, const char* pattern);

// Address patterns "a.b.c.d/n" (missing parts read as 0, n from 0 to 31).
int vconf_sockaddr_match(const uint8_t* ipv4_sockaddr, const char* pattern);
int vconf_addr_match(const ClientAddress* client, const char* pattern);

// --- client policy ----------------------------------------------------------------

StatusCode vconf_client_policy_read(XmlNode* service, ClientPolicy** out);
void vconf_read_encrypt(XmlNode* holder, ClientPolicy* policy);
// The seconds of holder's conntimeout element: its number (xml_text_to_int)
// times 1 for units "sec", 60 for "min", 3600 otherwise; 0 without the
// element, and 0 when the product is beyond the 32-bit range.
int32_t vconf_conntimeout(XmlNode* holder);
int32_t vconf_encrypt_level(const char* name);
const char* vconf_encrypt_name(int32_t index);
void vconf_client_policy_free(ClientPolicy* policy);
void vconf_vsad_free(VsadInfo** vsad);

// --- applying a service -------------------------------------------------------------

StatusCode vconf_apply_service(XmlNode* document, VconfService* service, ConfigReport* report);
StatusCode vconf_apply_service_node(XmlNode* document, XmlNode* element, VconfService* service, ConfigReport* report);
// What SERVICE_ID becomes for name under pattern (a pointer into name; "" when
// nothing is set).
const char* vconf_set_service_id(const char* name, const char* pattern);

// --- private environments -------------------------------------------------------------

const char* vconf_service_setter(const char* text, VconfService* service, ConfigReport* report);
// An expansion lookup (set_expand_lookup): document as user, service as
// record.
const char* vconf_service_lookup(void* document, const char* name, void* service, char* scratch,
                                 size_t* scratch_size);
char** vconf_service_env_find(const char* name, size_t name_length, VconfService* service, int32_t* index);
void vconf_service_env_free(VconfService* service);
int vconf_service_is_current(const VconfService* service);
void vconf_set_current_service(char** name);
int vconf_is_protected_name(const char* name);

// --- SOAP services ----------------------------------------------------------------------

StatusCode vconf_soap_services(XmlNode* document, VconfService* service, SoapService** head, ConfigReport* report);
void vconf_soap_free(SoapService* list);
void vconf_soap_unshare(SoapService* record);

// --- program types ----------------------------------------------------------------------

const ProgramType* program_type_by_name(const char* name);
const ProgramType* program_type_at(int index);
const ProgramType* program_type_by_id(int32_t id);

}  // namespace vorn
