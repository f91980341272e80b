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
#   support library (main and the child-process dispatcher) and DEPS. Every
#   test case is registered with CTest; cases of a suite whose name begins
#   with "Long" carry the label "long". The executables made are appended to the
#   parent's VORN_TEST_TARGETS.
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

function(_vorn_test_executable exe srcs)
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE vorn_testsupport ${ARGN} GTest::gtest GTest::gmock)
  gtest_discover_tests(${exe}
    TEST_FILTER "-Long*"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  gtest_discover_tests(${exe}
    TEST_FILTER "Long*"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 LABELS long)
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
