# Run by `cmake --install` before any file is installed. First it refuses an
# installation whose programs would lie outside the platform root the
# installed programs will use (VORN_PLATFORM_ROOT of the installing
# environment, default "/"): every path the platform takes is read under that
# root, so the paths the programs record for themselves when they register
# (ServicePath, the console's Path, a provider's Path) must lie in it. The
# programs lie in <prefix>/bin, so the prefix must lie under the root; or
# DESTDIR names the root itself, and the prefix is a path inside it.
#
# Then it makes the folders the platform layer keeps its state in, under that
# root (DESTDIR in front, as for every installed file, unless DESTDIR is the
# root itself), each with the access the platform gives it when it makes it
# itself, whatever the installer's umask:
#
#   folder                         mode                          group
#   var/lib/vorn                   0755                          as made
#   var/lib/vorn/registry          02775                         VORN_OBJECT_GROUP
#   var/lib/vorn/registry-admin    02775, 0755 without the group VORN_ADMIN_GROUP
#   var/log/vorn                   02775, 01777 without the group VORN_OBJECT_GROUP
#   run/vorn                       0755                          as made
#   run/vorn/kobj, locks, pipes    01777 (sticky)                as made
#   run/vorn/services              02775, 0755 without the group VORN_ADMIN_GROUP
#   tmp (only when missing)        01777                         as made
#
# The folders above them (var, var/lib, var/log, run) are made 0755 only when
# missing, and left alone otherwise. The folder of the administrators' hive
# and every folder above it must be writable by no one but root and the
# administration group, or the platform refuses that hive.
#
# A group named by VORN_OBJECT_GROUP or VORN_ADMIN_GROUP (a name, not a
# number) that the system does not know is made first, as a system group,
# when the installer is root: the programs and the folders then share it.
# VORN_GROUPADD names the program that makes it (default groupadd, called as
# `groupadd --system <name>`).

# A folder without its trailing "/" ("" for "/").
function(_vorn_trim out path)
  string(REGEX REPLACE "/+$" "" _t "${path}")
  set(${out} "${_t}" PARENT_SCOPE)
endfunction()

_vorn_trim(_root "$ENV{VORN_PLATFORM_ROOT}")
_vorn_trim(_destdir "$ENV{DESTDIR}")
_vorn_trim(_prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT _destdir STREQUAL "" AND _destdir STREQUAL _root)
  # DESTDIR is the platform root: everything goes into the root itself.
  set(_base "${_root}")
else()
  set(_base "${_destdir}${_root}")
  string(LENGTH "${_root}/" _root_length)
  string(SUBSTRING "${_prefix}/" 0 ${_root_length} _prefix_head)
  if(NOT _root STREQUAL "" AND NOT _prefix_head STREQUAL "${_root}/")
    if(NOT DEFINED VORN_BUILD_TREE)
      set(VORN_BUILD_TREE "<build tree>")
    endif()
    message(FATAL_ERROR
      "The programs would be installed in ${_prefix}/bin, outside the platform root ${_root} "
      "(VORN_PLATFORM_ROOT): the paths they record when they register would name files the platform "
      "looks for under the root, and no service could run. Install them under the root, either\n"
      "  VORN_PLATFORM_ROOT=${_root} cmake --install ${VORN_BUILD_TREE} --prefix ${_root}${_prefix}\n"
      "or, with DESTDIR naming the root and the prefix a path inside it,\n"
      "  DESTDIR=${_root} VORN_PLATFORM_ROOT=${_root} cmake --install ${VORN_BUILD_TREE} --prefix ${_prefix}\n"
      "Nothing was installed.")
  endif()
endif()

# Makes the group named by the variable group_var when it names a group the
# system does not know, the installer being root.
function(_vorn_group group_var)
  set(_name "$ENV{${group_var}}")
  if(_name STREQUAL "" OR _name MATCHES "^[0-9]+$")
    return()
  endif()
  execute_process(COMMAND getent group "${_name}" RESULT_VARIABLE _known OUTPUT_QUIET ERROR_QUIET)
  if(_known EQUAL 0)
    return()
  endif()
  execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _uid STREQUAL "0")
    message(WARNING "${group_var}=${_name}: no such group, and only root can make it")
    return()
  endif()
  set(_groupadd "$ENV{VORN_GROUPADD}")
  if(_groupadd STREQUAL "")
    set(_groupadd groupadd)
  endif()
  message(STATUS "Group: ${_name} (${group_var}), made by ${_groupadd}")
  execute_process(COMMAND "${_groupadd}" --system "${_name}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${group_var}=${_name}: the group cannot be made (${_groupadd} ended with ${_rc})")
  endif()
endfunction()

function(_vorn_folder path mode group_var)
  set(_dir "${_base}/${path}")
  if(NOT IS_DIRECTORY "${_dir}")
    file(MAKE_DIRECTORY "${_dir}")
  endif()
  message(STATUS "Folder: ${_dir} (${mode})")
  if(NOT group_var STREQUAL "" AND NOT "$ENV{${group_var}}" STREQUAL "")
    execute_process(COMMAND chgrp "$ENV{${group_var}}" "${_dir}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(WARNING "${_dir}: cannot give it the group ${group_var}=$ENV{${group_var}}")
    endif()
  endif()
  execute_process(COMMAND chmod "${mode}" "${_dir}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${_dir}: cannot set its mode ${mode}")
  endif()
endfunction()

# A folder above the platform's own: made 0755 when missing, else left alone.
function(_vorn_parent path)
  if(NOT IS_DIRECTORY "${_base}/${path}")
    _vorn_folder("${path}" 0755 "")
  endif()
endfunction()

function(_vorn_admin_folder path)
  if("$ENV{VORN_ADMIN_GROUP}" STREQUAL "")
    _vorn_folder("${path}" 0755 "")
  else()
    _vorn_folder("${path}" 02775 VORN_ADMIN_GROUP)
  endif()
endfunction()

_vorn_group(VORN_OBJECT_GROUP)
_vorn_group(VORN_ADMIN_GROUP)
foreach(_p var var/lib var/log run)
  _vorn_parent("${_p}")
endforeach()
_vorn_folder(var/lib/vorn 0755 "")
_vorn_folder(var/lib/vorn/registry 02775 VORN_OBJECT_GROUP)
_vorn_admin_folder(var/lib/vorn/registry-admin)
# The event log is every session's: with no object group, every account's.
if("$ENV{VORN_OBJECT_GROUP}" STREQUAL "")
  _vorn_folder(var/log/vorn 01777 "")
else()
  _vorn_folder(var/log/vorn 02775 VORN_OBJECT_GROUP)
endif()
_vorn_folder(run/vorn 0755 "")
foreach(_p kobj locks pipes)
  _vorn_folder("run/vorn/${_p}" 01777 "")
endforeach()
_vorn_admin_folder(run/vorn/services)
if(NOT IS_DIRECTORY "${_base}/tmp")
  _vorn_folder(tmp 01777 "")
endif()
