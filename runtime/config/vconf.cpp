// The service configuration document: locating, environments, includes,
// hooks and the serial (see vconf.h).

#include "runtime/config/vconf.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "runtime/base/heap.h"
#include "runtime/base/syshelp.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/config/vconf_service.h"
#include "runtime/files/fileutil.h"
#include "runtime/files/options.h"

namespace vorn {
namespace {

// Finds the configuration document and turns its environment elements into variables. vconf_locate
// runs the search and both reads and fills the cache below. An assignment from a variable element,
// a text include or vconf_set_var takes one path: make_assignment builds NAME=value, through_hook
// gives it to the variable hook for expansion, and the default hook passes the result to the
// environment setter. vconf_apply_environment drives the includes, and vconf_xml_include calls
// itself for nested files with one shared visited list. The cache and the two hook pointers are
// process state that outlives each call.
char g_cache[kVconfPathSize] = "";
// Both hook pointers start at the defaults, and their set functions replace null by the default,
// so the calls through them need no null check.
VconfVariableHook g_variable_hook = vconf_default_variable_hook;
VconfEnvSetter g_env_setter = vconf_default_setter;

// An empty path is refused before path_type is asked, so callers can pass an empty buffer or cache
// straight in.
bool plain_file(const char* path) {
  int type = -1;
  return path[0] != '\0' && path_type(path, &type) == 1 && type == kFileTypeRegular;
}

// The reference path's folder (through its last separator) + name into
// buffer; false when it does not fit.
bool near_reference(char* buffer, size_t size, const char* reference, const char* name) {
  const char* sep = path_last_sep(reference);
  // The folder part keeps its separator: for conf/app.xml the separator is at index 4 and dir is
  // 5. A reference without a separator gives dir 0, so the name alone is used, relative to the
  // working directory.
  const size_t dir = sep != nullptr ? static_cast<size_t>(sep - reference) + 1 : 0;
  const size_t n = std::strlen(name);
  // The extra byte is the terminator, which the second memcpy takes along from name. On failure
  // the buffer is left untouched.
  if (dir + n + 1 > size) return false;
  std::memcpy(buffer, reference, dir);
  std::memcpy(buffer + dir, name, n + 1);
  return true;
}

bool module_status(StatusCode s, uint32_t module) { return status_module(s) == module; }

// A std::malloc copy of name=value.
char* make_assignment(const char* name, size_t name_len, const char* value, size_t value_len) {
  // The two extra bytes hold the equals sign and the terminator. The block must come from
  // std::malloc, because the hook may std::realloc it and through_hook ends with std::free.
  char* text = static_cast<char*>(std::malloc(name_len + value_len + 2));
  if (text == nullptr) return nullptr;
  std::memcpy(text, name, name_len);
  text[name_len] = '=';
  std::memcpy(text + name_len + 1, value, value_len);
  text[name_len + value_len + 1] = '\0';
  return text;
}

// Hands a std::malloc text to the hook with the set flag and frees what the
// hook gives back (the environment keeps its own copy).
void through_hook(char* text, XmlNode* document, VconfService* service, ConfigReport* report) {
  // The pointer to free is the one the hook returns, not text: after a reallocation the old block
  // is gone. A replacement hook must therefore return a std::malloc block that nobody else frees.
  std::free(g_variable_hook(text, 1, document, service, report));
}

// What a variable element says: 0 and the assignment, or its status.
struct VariableStatuses {
  // The same faults give different statuses in the main document and in an included file, so the
  // caller picks the table.
  StatusCode no_name, no_value, no_text, no_memory;
};
constexpr VariableStatuses kTopLevel{kVconfNoName, kVconfNoValue, kVconfNoText, kVconfNoMemoryVar};
constexpr VariableStatuses kIncluded{kXmlNotFound, kXmlNotFound, kVconfIncludeNoText, kVconfIncludeNoMemory};

// Checks the element's parts in a fixed order (name, value, type, text), so an element with
// several faults reports the first one. The texts are copied into a new block, and the tree is not
// changed.
StatusCode apply_variable(XmlNode* var, const VariableStatuses& st, XmlNode* document, VconfService* service,
                          ConfigReport* report) {
  XmlNode* name = xml_child(var, "name");
  if (name == nullptr) return st.no_name;
  XmlNode* value = xml_child(var, "value");
  if (value == nullptr) return st.no_value;
  // An element without a type applies here. One with a type other than both or windows is skipped
  // with status 0, so it does not stop the environment.
  if (XmlNode* type = xml_child(var, "type");
      type != nullptr && xml_text_casecmp(type, "both") != 0 && xml_text_casecmp(type, "windows") != 0)
    return 0;
  // The name must have text, but the value may be empty: a null text with length 0 passes and
  // produces NAME= with nothing after it.
  if (name->text == nullptr || name->text_length == 0 || (value->text == nullptr && value->text_length != 0))
    return st.no_text;
  char* text = make_assignment(name->text, static_cast<size_t>(name->text_length),
                               value->text != nullptr ? value->text : "", static_cast<size_t>(value->text_length));
  if (text == nullptr) return st.no_memory;
  through_hook(text, document, service, report);
  return 0;
}

// The node itself must not be null here; callers pass an element they are iterating over.
bool has_text(const XmlNode* node) { return node->text != nullptr && node->text_length > 0; }

// Compares without regard to case, and any separator equals any other, so Conf/A.xml and
// conf\a.xml are one file. Nothing else is normalised: a path with an extra ./ counts as
// different.
bool paths_equal(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const bool sa = path_is_sep(*a), sb = path_is_sep(*b);
    if (sa || sb) {
      if (!(sa && sb)) return false;
      // The continue still advances both pointers through the loop header.
      continue;
    }
    if (text_fold_char(static_cast<unsigned char>(*a)) != text_fold_char(static_cast<unsigned char>(*b))) return false;
    if (*a == '\0') return true;
  }
}

void print_out(const char* text, size_t n) { stdout_write(text, n); }
void print_out(const std::string& s) { print_out(s.data(), s.size()); }

}  // namespace

// --- locating --------------------------------------------------------------------

int vconf_locate(char* buffer, size_t size, const char* reference_path, int extended) {
  if (size == 0) return 0;
  buffer[0] = '\0';
  // The cached path is tested again at each call, since the file may have gone since it was
  // stored. If it has, the search goes on with the other sources.
  if (g_cache[0] != '\0') {
    strlcpy_len(buffer, size, g_cache);
    if (plain_file(buffer)) return 1;
  }
  if (const char* sources = env_get("VORN_SOURCES"); sources != nullptr) {
    strlcpy_len(buffer, size, sources);
    if (plain_file(buffer)) {
      // Storing the find here makes later calls return from the cache test above without asking
      // the environment again.
      strlcpy_len(g_cache, sizeof g_cache, buffer);
      return 1;
    }
  }
  if (reference_path != nullptr) {
    // A filled cache wins over the reference folder, so a different reference path in a later call
    // does not change the candidate. vconf_forget_location is the way to start over.
    if (g_cache[0] != '\0') {
      strlcpy_len(buffer, size, g_cache);
    } else if (near_reference(buffer, size, reference_path, "vconf.xml")) {
      // The candidate is stored before it is known to exist, so a file created there later is
      // found by the first test of a later call.
      strlcpy_len(g_cache, sizeof g_cache, buffer);
    }
    if (plain_file(buffer)) {
      strlcpy_len(g_cache, sizeof g_cache, buffer);
      return 1;
    }
  }
  if (extended == 0) return 0;
  // Finds from here on are returned without being cached, so an extended search repeats these
  // steps next time.
  if (vconf_registry_sources(buffer, size) == 1 && plain_file(buffer)) return 1;
  if (reference_path == nullptr) return 0;
  if (near_reference(buffer, size, reference_path, "sources.txt")) {
    if (plain_file(buffer)) return 1;
    const char* sep = path_last_sep(reference_path);
    const size_t dir = sep != nullptr ? static_cast<size_t>(sep - reference_path) + 1 : 0;
    if (size - dir > 6) {
      // near_reference has shown that dir + 12 bytes fit, so index dir + 7 lies inside the buffer.
      // It holds the dot of sources.txt, and ending the text there leaves the name without its
      // extension.
      buffer[dir + 7] = '\0';  // "sources"
      if (plain_file(buffer)) return 1;
    }
  }
  return 0;
}

size_t vconf_path_near(char* buffer, size_t size, const char* reference_path) {
  // When the joined path does not fit, the cache stays empty and the result is an empty text of
  // length 0.
  if (g_cache[0] == '\0') near_reference(g_cache, sizeof g_cache, reference_path, "vconf.xml");
  // A null buffer is allowed and asks for the length alone.
  return buffer != nullptr ? strlcpy_len(buffer, size, g_cache) : std::strlen(g_cache);
}

void vconf_remember_path(const char* path) {
  // The first path remembered wins: once the cache holds something, later calls change neither it
  // nor the variable.
  if (g_cache[0] != '\0' || !plain_file(path)) return;
  strlcpy_len(g_cache, sizeof g_cache, path);
  env_put("VORN_SOURCES", 12, path, std::strlen(path));
}

int vconf_registry_sources(char* buffer, size_t size) {
  if (size == 0) return 0;
  buffer[0] = '\0';
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "Software\\Wendmoor\\VISAM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  uint32_t type = 0;
  // The count goes in as the buffer's capacity and comes back as the number of bytes in the value,
  // which may or may not include a terminator.
  uint32_t n = static_cast<uint32_t>(size);
  const uint32_t r = plat::plat_reg_query_value_ex(key, "Sources", nullptr, &type, buffer, &n);
  plat::plat_reg_close_key(key);
  // A value that fills the buffer exactly is accepted if its last byte is a terminator; otherwise
  // there is no room to add one. A wrong type or an empty value also clears the buffer.
  if (r != ERROR_SUCCESS || type != REG_SZ || n == 0 || n > size || (n == size && buffer[n - 1] != '\0')) {
    buffer[0] = '\0';
    return 0;
  }
  // A value shorter than the buffer gets its terminator right after its n bytes. When n equals
  // size, the last byte is already zero and is written again.
  buffer[n < size ? n : size - 1] = '\0';
  return 1;
}

void vconf_forget_location() { g_cache[0] = '\0'; }

// --- hooks -------------------------------------------------------------------------

VconfVariableHook vconf_set_variable_hook(VconfVariableHook hook) {
  // The old hook is handed back so that a caller can install its own for a while and then restore
  // it.
  VconfVariableHook old = g_variable_hook;
  g_variable_hook = hook != nullptr ? hook : vconf_default_variable_hook;
  return old;
}

VconfEnvSetter vconf_set_env_setter(VconfEnvSetter setter) {
  VconfEnvSetter old = g_env_setter;
  g_env_setter = setter != nullptr ? setter : vconf_default_setter;
  return old;
}

const char* vconf_call_env_setter(const char* text, VconfService* service, ConfigReport* report) {
  return g_env_setter(text, service, report);
}

namespace {

// Shared body of the two variable hooks: a null lookup means the current expansion lookup,
// otherwise the given one is used. The returned block replaces text, which the caller must no
// longer use.
char* variable_hook_with(char* text, int set, XmlNode* document, VconfService* service, ConfigReport* report,
                         ExpandLookup lookup) {
  std::string expanded(kExpandScratch, '\0');
  size_t n = expanded.size();
  if (lookup != nullptr)
    expand_vars_cb(text, expanded.data(), &n, lookup, service, document);
  else
    n = expand_vars_text(expanded.data(), expanded.size(), text, std::strlen(text), service, document);
  // No result means nothing to set, so the caller gets its own block back and still frees it.
  if (n == 0) return text;
  char* grown = static_cast<char*>(std::realloc(text, n + 1));
  // A failed std::realloc leaves the old block valid, so returning text keeps ownership intact;
  // the variable is then not set.
  if (grown == nullptr) return text;
  std::memcpy(grown, expanded.data(), n);
  grown[n] = '\0';
  // The setter sees the expanded text, not the original, and runs while the block is still alive.
  // A setter that wants to keep the text must copy it.
  if (set != 0) vconf_call_env_setter(grown, service, report);
  return grown;
}

}  // namespace

char* vconf_default_variable_hook(char* text, int set, XmlNode* document, VconfService* service,
                                  ConfigReport* report) {
  return variable_hook_with(text, set, document, service, report, nullptr);
}

char* vconf_private_variable_hook(char* text, int set, XmlNode* document, VconfService* service,
                                  ConfigReport* report) {
  return variable_hook_with(text, set, document, service, report, vconf_service_lookup);
}

void vconf_putenv(const char* text) {
  // The first equals sign splits the text, so A=b=c sets A to b=c. A text without one is ignored.
  const char* eq = std::strchr(text, '=');
  if (eq == nullptr) return;
  env_put(text, static_cast<size_t>(eq - text), eq + 1, std::strlen(eq + 1));
}

const char* vconf_default_setter(const char* text, VconfService*, ConfigReport* report) {
  // The variable is set before notify runs, so a notify function that reads the environment sees
  // the new value.
  vconf_putenv(text);
  if (report != nullptr && report->notify != nullptr) return report->notify(text);
  return nullptr;
}

StatusCode vconf_set_var_n(const char* name, const char* value, size_t value_length, XmlNode* document,
                           VconfService* service, ConfigReport* report) {
  // The value is taken by length, so it needs no terminator and may be a slice of a larger text.
  char* text = make_assignment(name, std::strlen(name), value, value_length);
  if (text == nullptr) return kVconfNoMemorySet;
  through_hook(text, document, service, report);
  return 0;
}

StatusCode vconf_set_var(const char* name, const char* value, XmlNode* document, VconfService* service,
                         ConfigReport* report) {
  return vconf_set_var_n(name, value, std::strlen(value), document, service, report);
}

// --- environments ------------------------------------------------------------------

void vconf_path_list_push(VconfPathList** list, const char* path) {
  // When memory runs out, the path is left out of the list without a status, and the half-built
  // entry is released.
  auto* e = static_cast<VconfPathList*>(heap_alloc(sizeof(VconfPathList)));
  if (e == nullptr) return;
  const size_t n = std::strlen(path);
  e->path = static_cast<char*>(heap_alloc(n + 1));
  if (e->path == nullptr) {
    heap_free(e);
    return;
  }
  std::memcpy(e->path, path, n + 1);
  // New entries go to the front; the order does not matter, because vconf_path_list_has looks
  // through the whole list.
  e->next = *list;
  *list = e;
}

int vconf_path_list_has(const VconfPathList* list, const char* path) {
  for (; list != nullptr; list = list->next)
    if (paths_equal(list->path, path)) return 1;
  return 0;
}

// Leaves the caller's pointer null, so the list can be used again or freed twice without harm.
void vconf_path_list_free(VconfPathList** list) {
  while (*list != nullptr) {
    // The next pointer is read before the entry is released, as it lives inside that entry.
    VconfPathList* next = (*list)->next;
    heap_free((*list)->path);
    heap_free(*list);
    *list = next;
  }
}

bool vconf_expand_path(const char* path_text, size_t path_length, XmlNode* document, VconfService* service,
                       char* out) {
  // A path of 259 bytes is the longest that leaves room for the terminator. Longer texts are
  // refused rather than cut, since a cut path could name another file.
  if (path_length >= kVconfPathSize) {
    out[0] = '\0';
    return false;
  }
  expand_vars_text(out, kVconfPathSize, path_text, path_length, service, document);
  return true;
}

StatusCode vconf_apply_node_environment(XmlNode* document, VconfService* service, XmlNode* node,
                                        ConfigReport* report) {
  XmlNode* env = xml_child(node, "environment");
  if (env == nullptr) return 0;
  return vconf_apply_environment(document, service, env, report);
}

StatusCode vconf_apply_environment(XmlNode* document, VconfService* service, XmlNode* environment,
                                   ConfigReport* report) {
  // One list serves all XML includes of this element and is released on the single way out, so a
  // repeat is noticed across siblings as well as nested files.
  VconfPathList* visited = nullptr;
  StatusCode result = 0;
  XmlNode* c = nullptr;
  // A nonzero result ends the loop. Variables set before the failure stay set; nothing is rolled
  // back.
  for (StatusCode w = xml_first_element(environment, &c); w == 0 && result == 0; w = xml_next_element(&c)) {
    const char* name = c->name;
    if (std::strcmp(name, "variable") == 0) {
      result = apply_variable(c, kTopLevel, document, service, report);
    } else if (!has_text(c)) {
      continue;
    } else if (std::strcmp(name, "include") == 0) {
      result = vconf_xml_include(document, service, static_cast<size_t>(c->text_length), c->text, report, &visited, 6);
    } else if (std::strcmp(name, "get_include") == 0) {
      result = vconf_text_include(document, service, static_cast<size_t>(c->text_length), c->text, 0, report);
    } else if (std::strcmp(name, "try_include") == 0) {
      const size_t n = static_cast<size_t>(c->text_length);
      // The ending decides the format, compared with case: local.xml is parsed as XML, while
      // local.XML and local.txt go to the text reader.
      if (n > 4 && std::memcmp(c->text + n - 4, ".xml", 4) == 0) {
        StatusCode s = vconf_xml_include(document, service, n, c->text, report, &visited, 6);
        // A module 8 status is dropped, so the optional file may be absent; any other failure,
        // such as a parse error, still stops the environment.
        if (s != 0 && !module_status(s, 8)) result = s;
      } else {
        // The status is dropped entirely here, so an optional text include cannot stop the
        // environment.
        vconf_text_include(document, service, n, c->text, 0, report);
      }
    }
  }
  vconf_path_list_free(&visited);
  return result;
}

StatusCode vconf_xml_include(XmlNode* document, VconfService* service, size_t path_length, const char* path_text,
                             ConfigReport* report, VconfPathList** visited, int depth) {
  char path[kVconfPathSize];
  if (!vconf_expand_path(path_text, path_length, document, service, path)) {
    config_report(report, "Failed to open include file 3 '%.*s'", static_cast<int>(path_length), path_text);
    return kStatusNotFound;
  }
  // The test uses the expanded path, so two different ${} spellings of one file are recognised as
  // the same.
  if (vconf_path_list_has(*visited, path)) {
    config_report(report, "Include file '%s' has been included more than once.", path);
    return kVconfIncludedTwice;
  }
  // The path is listed before the file is read, so a file that includes itself is caught at the
  // nested call.
  vconf_path_list_push(visited, path);
  FileMapping m{};
  StatusCode s = map_file_readonly(path, &m);
  if (s != 0) {
    if (module_status(s, 8) || module_status(s, 17)) config_report(report, "Failed to open include file 3 '%s'", path);
    return s;
  }
  XmlNode* included = nullptr;
  s = xml_parse_buffer(static_cast<const char*>(m.view), static_cast<int32_t>(m.view_length), &included, report, path);
  // The view is closed before the parse status is looked at, so both outcomes release it.
  mapping_close(&m);
  if (s != 0) return s;
  XmlNode* env = nullptr;
  s = xml_find_element(included, &env, "environment", nullptr, -1);
  XmlNode* c = nullptr;
  // A missing environment leaves s nonzero, and the start value then keeps the loop from running
  // while s is still returned below.
  for (StatusCode w = s == 0 ? xml_first_element(env, &c) : kXmlNoElement; w == 0 && s == 0; w = xml_next_element(&c)) {
    if (std::strcmp(c->name, "variable") == 0) {
      // The included element is read with its own status table, but expansion still uses the outer
      // document and service as context.
      s = apply_variable(c, kIncluded, document, service, report);
    } else if (std::strcmp(c->name, "include") == 0 && has_text(c)) {
      // The same visited list goes down with the call, which is what makes a cycle through several
      // files end.
      s = vconf_xml_include(document, service, static_cast<size_t>(c->text_length), c->text, report, visited,
                            depth - 1);
    } else if (std::strcmp(c->name, "try_include") == 0 && has_text(c)) {
      s = vconf_xml_include(document, service, static_cast<size_t>(c->text_length), c->text, report, visited,
                            depth - 1);
      // Only a module 8 status is cleared, and it may also come from a file nested further down,
      // since inner statuses pass through unchanged.
      if (module_status(s, 8)) s = 0;
    }
  }
  // The assignments were copied out of the tree, so it can go as soon as the loop ends.
  xml_free_tree(included);
  return s;
}

StatusCode vconf_text_include(XmlNode* document, VconfService* service, size_t path_length, const char* path_text,
                              int convert, ConfigReport* report) {
  char path[kVconfPathSize];
  if (!vconf_expand_path(path_text, path_length, document, service, path)) {
    config_report(report, "Failed to open include file 4 '%.*s'", static_cast<int>(path_length), path_text);
    return kStatusNotFound;
  }
  FileMapping m{};
  StatusCode s = map_file_readonly(path, &m);
  if (s != 0) {
    if (module_status(s, 8)) config_report(report, "Failed to open include file 4 '%s'", path);
    return s;
  }
  if (convert != 0) {
    print_out(
        "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\n<vconf>\n"
        "<!-- This file is included from vconf.xml which is used to configure the VCC vwebserv, vorn and "
        "dataserve. -->\n\t<serial>1</serial>\n\t<include>\n\t\t<environment>\n");
  }
  const char* p = static_cast<const char*>(m.view);
  // The view has no terminator, so each scan is bounded by end.
  const char* end = p + m.view_length;
  while (p < end) {
    const char* line = p;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    const char* line_end = p;
    while (p < end && (*p == '\r' || *p == '\n')) ++p;
    // Runs of line ends are swallowed together, so CR LF pairs and blank lines need no special
    // case; this test catches line ends at the very start of the file.
    if (line == line_end) continue;
    const char letter = *line;
    // The four double quotes that bound the name and the value.
    const char* q[4];
    int found = 0;
    // The search begins after the letter. For B "PORT" "80" the quotes found give the name PORT
    // between the first two and the value 80 between the last two; whatever follows the fourth is
    // ignored.
    for (const char* c = line + 1; c < line_end && found < 4; ++c)
      if (*c == '"') q[found++] = c;
    // Lines with fewer than four quotes, comments among them, are skipped without a message.
    if (found < 4) continue;
    const char* name = q[0] + 1;
    const size_t name_len = static_cast<size_t>(q[1] - name);
    const char* value = q[2] + 1;
    const size_t value_len = static_cast<size_t>(q[3] - value);
    if (convert != 0) {
      // The letter is matched with case. A line with another letter is left out of the printed
      // document.
      const char* type = letter == 'B' ? "Both" : letter == 'U' ? "Unix" : letter == 'N' ? "Windows" : nullptr;
      if (type == nullptr) continue;
      print_out("\t\t\t<variable>\n\t\t\t\t<name>" + std::string(name, name_len) + "</name>\n\t\t\t\t<value>" +
                std::string(value, value_len) + "</value>\n\t\t\t\t<type>" + type + "</type>\n\t\t\t</variable>\n");
      continue;
    }
    // The letters applied here are the ones printed as Both and Windows above; U lines are passed
    // over.
    if (letter != 'B' && letter != 'N') continue;
    char* text = make_assignment(name, name_len, value, value_len);
    if (text == nullptr) {
      // This way out skips the closing at the end of the function, so the mapping has to be
      // released here.
      mapping_close(&m);
      return kVconfNoMemoryVar;
    }
    through_hook(text, document, service, report);
  }
  if (convert != 0) print_out("\t\t</environment>\n\t</include>\n</vconf>\n");
  mapping_close(&m);
  return 0;
}

void vconf_convert_text_include(const char* path, ConfigReport* report) {
  // Conversion sets no variables; document and service are null and serve just as context for
  // expanding the path.
  StatusCode s = vconf_text_include(nullptr, nullptr, std::strlen(path), path, 1, report);
  if (s != 0) {
    char line[512];
    int n = snprintf_bounded(line, sizeof line, "ERROR 0x%x performing conversion: %s\n", s,
                             report != nullptr ? report->message : "");
    print_out(line, static_cast<size_t>(n));
  }
}

// --- other -------------------------------------------------------------------------

StatusCode vconf_serial(XmlNode* node, int32_t* value) {
  // The output is cleared first, so each later failure leaves the caller with 0.
  if (value != nullptr) *value = 0;
  XmlNode* serial = nullptr;
  StatusCode s = xml_find_element(node, &serial, "serial", nullptr, 1);
  if (s != 0) return s;
  char* copy = nullptr;
  int32_t n = 0;
  if (xml_node_text(serial, &copy, &n) != 0) return 0;
  // The counter is a 32-bit number: a text beyond it (or a count that would
  // pass it) is refused rather than wrapped.
  errno = 0;
  // strtoll takes leading digits and ignores the rest: 12abc reads as 12, and a text without
  // digits reads as 0.
  const long long number = std::strtoll(copy, nullptr, 10);
  const bool ranged = errno != ERANGE && number >= INT32_MIN && number <= INT32_MAX;
  heap_free(copy);
  if (!ranged) return kVconfNoValue;
  if (value != nullptr) {
    *value = static_cast<int32_t>(number);
    return 0;
  }
  // Adding 1 to the largest 32-bit number would overflow, so the text is left as it was.
  if (number == INT32_MAX) return kVconfNoValue;
  // Counting on adds at most one digit: for 99, n is 2 and the buffer has 4 bytes, enough for 100
  // and its terminator.
  std::string buffer(static_cast<size_t>(n) + 2, '\0');
  size_t len = int_to_text(buffer.data(), buffer.size(), static_cast<int32_t>(number + 1), 10);
  return xml_set_text(serial, buffer.data(), static_cast<int32_t>(len));
}

size_t int64_to_text(char* buffer, size_t size, int64_t value, int base) {
  if (size == 0) return 0;
  // Base 2 needs the most room, 64 digits for a 64-bit value, so 72 bytes suffice for every base.
  char digits[72];
  size_t n = 0;
  // The subtraction is done unsigned because the smallest 64-bit value has no positive counterpart
  // in the signed type.
  uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const uint64_t b = base >= 2 ? static_cast<uint64_t>(base) : 10;
  // Digits come out lowest first and are reversed when copied below. The do loop runs at least
  // once, so 0 gives one digit.
  do {
    digits[n++] = static_cast<char>('0' + v % b);
    v /= b;
  } while (v != 0);
  const size_t length = n + (value < 0 ? 1 : 0);
  // For -45 the length is 3, so a buffer of 3 is refused and one of 4 is the smallest that works.
  if (length >= size) {
    buffer[0] = '\0';
    return 0;
  }
  size_t at = 0;
  if (value < 0) buffer[at++] = '-';
  while (n > 0) buffer[at++] = digits[--n];
  buffer[at] = '\0';
  return length;
}

size_t int_to_text(char* buffer, size_t size, int32_t value, int base) { return int64_to_text(buffer, size, value, base); }

namespace {

// A heap copy of path up to and including its last separator; null without
// one or when it is too long.
char* folder_of(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  // The folder with its separator may have at most 259 characters, so it fits a kVconfPathSize
  // buffer with its terminator.
  if (sep == std::string::npos || sep + 1 >= kVconfPathSize) return nullptr;
  char* out = static_cast<char*>(heap_alloc(sep + 2));
  if (out == nullptr) return nullptr;
  std::memcpy(out, path.data(), sep + 1);
  out[sep + 1] = '\0';
  return out;
}

}  // namespace

char* module_dir(const LoadedLibrary* module) {
  if (module == nullptr) return folder_of(plat::plat_process_program_path());
  // The full path is preferred; the bare name is the fallback and counts only when it is absolute,
  // as a relative name does not tell where the file lies.
  const char* file = module->full_path != nullptr ? module->full_path : module->name;
  return file != nullptr && path_is_absolute(file) ? folder_of(file) : nullptr;
}

char* path_dir(const char* file_name) {
  char* full = path_absolute(file_name);
  if (full == nullptr) return nullptr;
  char* out = folder_of(full);
  // folder_of made its own copy, so the absolute path can be released before returning.
  heap_free(full);
  return out;
}

}  // namespace vorn
