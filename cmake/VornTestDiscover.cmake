# Run by CTest before the tests (see _vorn_test_executable in VornModule.cmake):
# lists the cases of one GoogleTest program and writes the CTest file that
# registers them.
#
# Each suite is one CTest test, run by one process of the program: starting a
# program built with the sanitizers costs a good part of a second, more than
# most cases take. Cases of a suite whose name begins with "Long" are each a
# test of their own, with the label "long", so that each stays within its
# time limit and the long ones can be chosen or left out (-L long, -LE long).
# Every process writes the times of its cases to CASES_DIR (GoogleTest's XML),
# from which scripts/test.sh prints the slowest cases of a run.
#
# Input variables: EXECUTABLE, CTEST_FILE, CASES_DIR, SKIP_CODE.

execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests
  TIMEOUT 60
  OUTPUT_VARIABLE _listing
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${_result}):\n${_listing}")
endif()

get_filename_component(_program "${EXECUTABLE}" NAME)
set(_script "")

# Appends the registration of one test running the cases that filter selects.
function(_vorn_register name filter timeout labels)
  string(REPLACE "/" "_" _xml "${_program}.${name}")
  string(APPEND _script
    "add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==] "
    "[==[--gtest_output=xml:${CASES_DIR}/${_xml}.xml]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES SKIP_RETURN_CODE ${SKIP_CODE} "
    "TIMEOUT ${timeout}${labels})\n")
  set(_script "${_script}" PARENT_SCOPE)
endfunction()

string(REPLACE ";" "\\;" _listing "${_listing}")
string(REPLACE "\n" ";" _lines "${_listing}")
set(_suite "")
foreach(_line IN LISTS _lines)
  # A comment (a parameter's value or a type) follows the name after "  #".
  string(REGEX REPLACE " +#.*" "" _line "${_line}")
  if(_line MATCHES "^  +(.+)$")
    set(_case "${_suite}.${CMAKE_MATCH_1}")
    if(_suite MATCHES "^Long")
      _vorn_register("${_case}" "${_case}" 600 " LABELS long")
    endif()
  elseif(_line MATCHES "^(.+)\\.$")
    set(_suite "${CMAKE_MATCH_1}")
    if(NOT _suite MATCHES "^Long")
      _vorn_register("${_suite}" "${_suite}.*" 600 "")
    endif()
  endif()
endforeach()

file(WRITE "${CTEST_FILE}" "${_script}")
