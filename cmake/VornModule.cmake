# Helpers shared by the subsystem folders.
#
# vorn_library(NAME DIR [DEPS ...])
#   A static library of every .cpp below DIR, outside tests/ folders and
#   outside folders below DIR that have a CMakeLists.txt of their own (a
#   library of its own). Headers are included as "subsystem/module/name.h"
#   from the project root.
#
# vorn_tests(DIR [DEPS ...])
#   One GoogleTest executable per module: DIR itself when DIR/tests holds
#   *_test.cpp files (named <dir>_test), and each subfolder MODULE of DIR whose
#   tests/ holds some (named <dir>_<module>_test). Each is linked with the test
#   support library (main and the child-process dispatcher) and DEPS. Each
#   suite is one CTest test; each case of a suite whose name begins with
#   "Long" is a test of its own, with the label "long" (see
#   VornTestDiscover.cmake). The executables made are appended to the parent's
#   VORN_TEST_TARGETS.
#
# vorn_precompiled_headers()
#   With VORN_PCH, the standard library headers most sources include are
#   compiled once for the libraries (target vorn_pch), once for other
#   programs (vorn_pch_exe) and, with GoogleTest's, once for the test
#   programs (vorn_pch_test); every library of vorn_library and every
#   program of vorn_tests includes them first from there, and so does every
#   program given to vorn_reuse_pch(TARGET...). Parsing those headers was most of the compile time of a library
#   source and a large part of a test unit's. A header a source uses must
#   still be included by the source: the tree without VORN_PCH builds too.
#
# vorn_display_test(TARGET [LONG])
#   Registers the GoogleTest executable TARGET, whose tests show windows
#   through the Qt renderer, as one test run under xvfb-run (Debian's xvfb)
#   on a screen of its own, all its cases in one X server; without xvfb-run
#   it is reported as skipped with the reason. The leak checker's
#   suppressions of the renderer's tests apply (see the file). The session
#   bus is an address that refuses at once: without one, the D-Bus library
#   under Qt would start one through a child it forks from a thread of its
#   own, and such a child of a sanitized process can hang before it runs
#   anything. With LONG,
#   the cases of suites whose names begin with "Long" are a second test,
#   TARGET_long, with the label "long".

function(vorn_library name dir)
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS "${dir}/*.cpp")
  file(GLOB_RECURSE _own_lists CONFIGURE_DEPENDS "${dir}/*/CMakeLists.txt")
  set(_own_dirs "")
  foreach(_list IN LISTS _own_lists)
    get_filename_component(_d "${_list}" DIRECTORY)
    file(RELATIVE_PATH _d "${dir}" "${_d}")
    list(APPEND _own_dirs "${_d}/")
  endforeach()
  set(_srcs "")
  foreach(_src IN LISTS _all)
    file(RELATIVE_PATH _rel "${dir}" "${_src}")
    set(_keep TRUE)
    if(_rel MATCHES "(^|/)tests/")
      set(_keep FALSE)
    endif()
    foreach(_d IN LISTS _own_dirs)
      string(FIND "${_rel}" "${_d}" _at)
      if(_at EQUAL 0)
        set(_keep FALSE)
      endif()
    endforeach()
    if(_keep)
      list(APPEND _srcs "${_src}")
    endif()
  endforeach()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    if(TARGET vorn_pch)
      target_precompile_headers(${name} REUSE_FROM vorn_pch)
    endif()
    if(ARGN)
      target_link_libraries(${name} PUBLIC ${ARGN})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    if(ARGN)
      target_link_libraries(${name} INTERFACE ${ARGN})
    endif()
  endif()
endfunction()

# A fixture in a source's anonymous namespace is not shared with another
# unit, even when its source is included in a group rather than compiled.
set(VORN_TEST_COMPILE_OPTIONS -Wno-subobject-linkage)

set(VORN_PCH_HEADERS
  <algorithm> <atomic> <cerrno> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <functional> <map> <memory> <mutex> <string> <string_view> <vector>)
set(VORN_PCH_TEST_HEADERS ${VORN_PCH_HEADERS} <filesystem> <fstream> <sstream> <thread>
  <gtest/gtest.h> <gmock/gmock.h>)

function(vorn_precompiled_headers)
  if(NOT VORN_PCH)
    return()
  endif()
  # Each is built from a source of its own that holds nothing else, with
  # the flags of the targets that reuse it (a header compiled with other
  # flags is refused by the compiler).
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/pch/vorn_pch.cpp" CONTENT "")
  add_library(vorn_pch STATIC "${PROJECT_BINARY_DIR}/pch/vorn_pch.cpp")
  target_precompile_headers(vorn_pch PRIVATE ${VORN_PCH_HEADERS})
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/pch/vorn_pch_exe.cpp" CONTENT "int main() { return 0; }\n")
  add_executable(vorn_pch_exe "${PROJECT_BINARY_DIR}/pch/vorn_pch_exe.cpp")
  target_precompile_headers(vorn_pch_exe PRIVATE ${VORN_PCH_HEADERS})
  if(VORN_BUILD_TESTS)
    file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/pch/vorn_pch_test.cpp" CONTENT "int main() { return 0; }\n")
    add_executable(vorn_pch_test "${PROJECT_BINARY_DIR}/pch/vorn_pch_test.cpp")
    target_link_libraries(vorn_pch_test PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(vorn_pch_test PRIVATE ${VORN_TEST_COMPILE_OPTIONS})
    target_precompile_headers(vorn_pch_test PRIVATE ${VORN_PCH_TEST_HEADERS})
  endif()
endfunction()

function(vorn_reuse_pch)
  if(TARGET vorn_pch_exe)
    foreach(_target IN LISTS ARGN)
      target_precompile_headers(${_target} REUSE_FROM vorn_pch_exe)
    endforeach()
  endif()
endfunction()

# Test sources compiled each on its own rather than in a group (see below):
# names local to them clash with those of another source of their program.
set(VORN_TEST_OWN_UNITS
  platform/fs/tests/lock_test.cpp
  platform/ui/tests/menu_test.cpp
  platform/ui/tests/modal_test.cpp
  platform/ui/tests/observer_test.cpp
  runtime/config/tests/secure_config_test.cpp
  runtime/config/tests/vconf_service_test.cpp
  runtime/config/tests/vconf_test.cpp
  runtime/config/tests/xml_test.cpp
  runtime/report/tests/msgq_test.cpp
  sql/bind/tests/group_query_test.cpp
  sql/bind/tests/planner_on_off_test.cpp
  sql/bind/tests/reexecution_test.cpp
  sql/bind/tests/table_cache_test.cpp
  sql/db/tests/database_test.cpp
  sql/db/tests/db_config_test.cpp
  sql/ddl/tests/ddl_field_record_test.cpp
  sql/ddl/tests/ddl_index_test.cpp
  sql/ddl/tests/ddl_table_test.cpp
  sql/exec/tests/join_test.cpp
  sql/func/tests/scalar_string_test.cpp
  storage/catalog/tests/vdb_old_catalogue_test.cpp
  storage/core/tests/vdb_rowid_test.cpp
  storage/old/tests/vdb_old_grow_test.cpp
  storage/old/tests/vdb_old_header_test.cpp
  storage/old/tests/vdb_old_index_test.cpp
  storage/old/tests/vdb_old_io_test.cpp
  storage/schema/tests/vdb_schema_store_test.cpp
  storage/t7/tests/vdb7_create_test.cpp
  storage/t7/tests/vdb7_empty_test.cpp
  storage/t7/tests/vdb7_header_test.cpp
  storage/t7/tests/vdb7_open_test.cpp
  storage/t7/tests/vdb7_page_test.cpp
  storage/t7/tests/vdb7_record_test.cpp
  storage/t7/tests/vdb7_repair_test.cpp
  storage/t7/tests/vdb7_scan_test.cpp
  storage/t7/tests/vdb7_tree_test.cpp)

function(_vorn_test_executable exe srcs)
  add_executable(${exe} ${srcs})
  foreach(_src IN LISTS srcs)
    file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_src}")
    if(_rel IN_LIST VORN_TEST_OWN_UNITS)
      set_source_files_properties("${_src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_link_libraries(${exe} PRIVATE vorn_testsupport ${ARGN} GTest::gtest GTest::gmock)
  if(TARGET vorn_pch_test)
    target_precompile_headers(${exe} REUSE_FROM vorn_pch_test)
  endif()
  # The sources of a test program are compiled a few at a time, each group
  # as one unit: the headers they share (GoogleTest's above all) were most of
  # the compile time of a test source. Names local to one test source must
  # therefore differ from those of the other sources of its program.
  set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                          UNITY_BUILD_BATCH_SIZE ${VORN_TEST_UNITY_BATCH})
  target_compile_options(${exe} PRIVATE ${VORN_TEST_COMPILE_OPTIONS})
  # The tests are registered when CTest runs, from the program's own list
  # (VornTestDiscover.cmake), again whenever the program has changed.
  set(_tests_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_tests.cmake")
  set(_discover "${PROJECT_SOURCE_DIR}/cmake/VornTestDiscover.cmake")
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake" CONTENT
"if(EXISTS \"$<TARGET_FILE:${exe}>\")
  if(NOT EXISTS \"${_tests_file}\" OR
     NOT \"${_tests_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${exe}>\" OR
     NOT \"${_tests_file}\" IS_NEWER_THAN \"${_discover}\")
    set(EXECUTABLE \"$<TARGET_FILE:${exe}>\")
    set(CTEST_FILE \"${_tests_file}\")
    set(CASES_DIR \"${PROJECT_BINARY_DIR}/Testing/cases\")
    set(SKIP_CODE 77)
    include(\"${_discover}\")
  endif()
  include(\"${_tests_file}\")
else()
  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake")
endfunction()

function(vorn_tests dir)
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  get_filename_component(_subsystem "${dir}" NAME)
  set(_made ${VORN_TEST_TARGETS})
  file(GLOB _own CONFIGURE_DEPENDS "${dir}/tests/*_test.cpp")
  if(_own)
    _vorn_test_executable(${_subsystem}_test "${_own}" ${ARGN})
    list(APPEND _made ${_subsystem}_test)
  endif()
  file(GLOB _children LIST_DIRECTORIES true "${dir}/*")
  foreach(_child IN LISTS _children)
    if(NOT IS_DIRECTORY "${_child}")
      continue()
    endif()
    file(GLOB _tests CONFIGURE_DEPENDS "${_child}/tests/*_test.cpp")
    if(_tests)
      get_filename_component(_module "${_child}" NAME)
      _vorn_test_executable(${_subsystem}_${_module}_test "${_tests}" ${ARGN})
      list(APPEND _made ${_subsystem}_${_module}_test)
    endif()
  endforeach()
  set(VORN_TEST_TARGETS ${_made} PARENT_SCOPE)
endfunction()

function(_vorn_display_test_add name target filter)
  find_program(VORN_XVFB_RUN xvfb-run)
  if(VORN_XVFB_RUN)
    add_test(NAME ${name}
      COMMAND "${VORN_XVFB_RUN}" -a -s "-screen 0 1280x1024x24" "$<TARGET_FILE:${target}>" "--gtest_filter=${filter}")
  else()
    add_test(NAME ${name}
      COMMAND sh -c "echo 'skipped: ${name} needs xvfb-run (Debian package xvfb)'; exit 77")
  endif()
  set_tests_properties(${name} PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT 120
    ENVIRONMENT "QT_QPA_PLATFORM=xcb;DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/bus;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/platform/ui/qt/tests/lsan.supp;QT_LOGGING_RULES=qt.qpa.*=false")
endfunction()

function(vorn_display_test target)
  if("LONG" IN_LIST ARGN)
    _vorn_display_test_add(${target} ${target} "-Long*")
    _vorn_display_test_add(${target}_long ${target} "Long*")
    set_property(TEST ${target}_long APPEND PROPERTY LABELS long)
  else()
    _vorn_display_test_add(${target} ${target} "*")
  endif()
endfunction()

# vorn_add_resources(TARGET DESCRIPTION): see VornResources.cmake.
include("${CMAKE_CURRENT_LIST_DIR}/VornResources.cmake")
