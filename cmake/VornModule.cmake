# Helpers shared by the subsystem folders.
#
# vorn_library(NAME DIR [DEPS ...])
#   A static library of every .cpp directly in DIR (tests live below it and are
#   not included). Headers are included as "dir/name.h" from the project root.
#
# vorn_tests(DIR [DEPS ...])
#   One GoogleTest executable per DIR/tests/*_test.cpp, named <dir>_<file>,
#   linked with the test support library (which provides main and the child
#   process dispatcher) and DEPS. Each test case is registered with CTest.

function(vorn_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
  else()
    add_library(${name} INTERFACE)
  endif()
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    if(ARGN)
      target_link_libraries(${name} INTERFACE ${ARGN})
    endif()
  else()
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    if(ARGN)
      target_link_libraries(${name} PUBLIC ${ARGN})
    endif()
  endif()
endfunction()

function(vorn_tests dir)
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  get_filename_component(_module "${dir}" NAME)
  file(GLOB _tests CONFIGURE_DEPENDS "${dir}/tests/*_test.cpp")
  foreach(_src IN LISTS _tests)
    get_filename_component(_base "${_src}" NAME_WE)
    set(_exe "${_module}_${_base}")
    add_executable(${_exe} "${_src}")
    target_link_libraries(${_exe} PRIVATE vorn_testsupport ${ARGN} GTest::gtest GTest::gmock)
    gtest_discover_tests(${_exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
