// The service configuration document, vconf.xml: where it is found, its
// <environment> vocabulary with the three kinds of include, the two
// replaceable hooks through which every variable is set, and the <serial>
// counter.
//
// Location: one process-wide cache names the document in use once found;
// VORN_SOURCES, the first reference path's folder, and (extended search only)
// the registry value "Sources" and a sources file in the reference folder are
// asked in that order (vconf_locate).
//
// Includes: each top-level environment keeps a list of the XML files it has
// included, at any nesting; a file met a second time (a repeated include or an
// include cycle) stops the environment with kVconfIncludedTwice.
//
// Nothing here is thread-safe: the cache, the hooks and the process
// environment are shared without locks; configuration is read by one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"
#include "runtime/config/xml.h"

namespace vorn {

struct VconfService;

inline constexpr StatusCode kVconfNoName = 0x00120090;
inline constexpr StatusCode kVconfNoValue = 0x00120091;
inline constexpr StatusCode kVconfNoText = 0x00120092;
inline constexpr StatusCode kVconfIncludedTwice = 0x001200D9;
inline constexpr StatusCode kVconfNoMemoryVar = 0x400F00A9;
inline constexpr StatusCode kVconfNoMemorySet = 0x400F00C4;
inline constexpr StatusCode kVconfIncludeNoText = 0x0001003A;
inline constexpr StatusCode kVconfIncludeNoMemory = 0x400F00DC;
inline constexpr size_t kVconfPathSize = 260;

// --- locating ------------------------------------------------------------------

// 1 with the path in buffer when an existing plain file was found, else 0
// (the buffer holds the last candidate).
int vconf_locate(char* buffer, size_t size, const char* reference_path, int extended);
// The cache, or the reference folder + "vconf.xml" (then cached); the length
// copied.
size_t vconf_path_near(char* buffer, size_t size, const char* reference_path);
// When the cache is empty and path is a plain file: caches it and sets
// VORN_SOURCES to it.
void vconf_remember_path(const char* path);
// HKEY_LOCAL_MACHINE "Software\Wendmoor\VISAM" REG_SZ "Sources" into buffer:
// 1, or 0 with an empty buffer.
int vconf_registry_sources(char* buffer, size_t size);
// Empties the location cache (for tests and for a process whose
// configuration moved).
void vconf_forget_location();

// --- hooks -----------------------------------------------------------------------

// The variable hook: text is NAME=value in a std::malloc block owned by the
// caller; returns the text, possibly reallocated.
using VconfVariableHook = char* (*)(char* text, int set, XmlNode* document, VconfService* service,
                                    ConfigReport* report);
// The environment setter.
using VconfEnvSetter = const char* (*)(const char* text, VconfService* service, ConfigReport* report);
VconfVariableHook vconf_set_variable_hook(VconfVariableHook hook);  // null: the default
VconfEnvSetter vconf_set_env_setter(VconfEnvSetter setter);          // null: the default
const char* vconf_call_env_setter(const char* text, VconfService* service, ConfigReport* report);
// Expands ${} references of the whole text with the current expansion lookup
// (service and document as context, at most 4096 bytes); an empty expansion
// leaves the text as it is and sets nothing; otherwise the text is resized to
// the expansion and, with set, handed to the current setter.
char* vconf_default_variable_hook(char* text, int set, XmlNode* document, VconfService* service,
                                  ConfigReport* report);
// The same with vconf_service_lookup as the lookup.
char* vconf_private_variable_hook(char* text, int set, XmlNode* document, VconfService* service,
                                  ConfigReport* report);
// Puts the text into the process environment; the report's notify result, or
// null without one.
const char* vconf_default_setter(const char* text, VconfService* service, ConfigReport* report);
// NAME=value into the process environment (an empty value removes NAME).
void vconf_putenv(const char* text);
// NAME=value through the variable hook with the set flag; kVconfNoMemorySet.
StatusCode vconf_set_var(const char* name, const char* value, XmlNode* document, VconfService* service,
                         ConfigReport* report);
StatusCode vconf_set_var_n(const char* name, const char* value, size_t value_length, XmlNode* document,
                           VconfService* service, ConfigReport* report);

// --- environments ------------------------------------------------------------------

// Applies the node's environment child (0 when it has none).
StatusCode vconf_apply_node_environment(XmlNode* document, VconfService* service, XmlNode* node,
                                        ConfigReport* report);
// Applies an environment element: variables in document order, include,
// try_include and get_include as they come; the first failure stops it.
StatusCode vconf_apply_environment(XmlNode* document, VconfService* service, XmlNode* environment,
                                   ConfigReport* report);

// The visited list of one top-level environment.
struct VconfPathList {
  VconfPathList* next;
  char* path;
};
void vconf_path_list_push(VconfPathList** list, const char* path);
int vconf_path_list_has(const VconfPathList* list, const char* path);
void vconf_path_list_free(VconfPathList** list);

// Applies the first environment of an included XML file (depth is handed
// down, one less per level; nesting is bounded by the visited list).
StatusCode vconf_xml_include(XmlNode* document, VconfService* service, size_t path_length, const char* path_text,
                             ConfigReport* report, VconfPathList** visited, int depth);
// Reads a text include (one variable per line) and sets its variables; with
// convert, prints it as an XML document to the standard output instead.
StatusCode vconf_text_include(XmlNode* document, VconfService* service, size_t path_length, const char* path_text,
                              int convert, ConfigReport* report);
void vconf_convert_text_include(const char* path, ConfigReport* report);
// Copies path_length bytes of path_text (at most 259) and expands its ${}
// references with the current lookup into out (kVconfPathSize bytes). False
// for a longer text.
bool vconf_expand_path(const char* path_text, size_t path_length, XmlNode* document, VconfService* service,
                       char* out);

// --- other -------------------------------------------------------------------------

// Reads node's serial child: with value, stores its number; without, adds 1
// to the text. The search status when there is no serial; kVconfNoValue when
// its number does not fit 32 bits, or is the largest and would be counted on.
StatusCode vconf_serial(XmlNode* node, int32_t* value);
// '-' for negative values, then the digits; an empty text and 0 when it does
// not fit with its terminator.
size_t int_to_text(char* buffer, size_t size, int32_t value, int base);
size_t int64_to_text(char* buffer, size_t size, int64_t value, int base);

struct LoadedLibrary;
// The folder, with its trailing separator, of a loaded library's file (null:
// the running program's), in a new library-heap text (heap_free); null when
// it cannot be had.
char* module_dir(const LoadedLibrary* module);
// The same for the absolute form of a file name.
char* path_dir(const char* file_name);

}  // namespace vorn
