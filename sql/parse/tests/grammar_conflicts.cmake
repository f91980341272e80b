# Runs bison over the grammar as the build does, then over two copies that
# each add one ambiguity (a shift/reduce and a reduce/reduce conflict): the
# grammar must pass and both copies must fail.
#   cmake -DBISON=<bison> -DGRAMMAR=<grammar.y> -DWORK=<folder> -P grammar_conflicts.cmake
file(READ "${GRAMMAR}" _text)
file(MAKE_DIRECTORY "${WORK}")

function(_run_bison name text expect_ok)
  file(WRITE "${WORK}/${name}.y" "${text}")
  execute_process(COMMAND "${BISON}" -Wall -Werror -Wno-counterexamples -o "${WORK}/${name}.cpp" "${WORK}/${name}.y"
                  RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
  if(expect_ok AND NOT _rc EQUAL 0)
    message(FATAL_ERROR "${name}: bison refused the grammar:\n${_err}")
  endif()
  if(NOT expect_ok AND _rc EQUAL 0)
    message(FATAL_ERROR "${name}: bison accepted a grammar with a new conflict")
  endif()
endfunction()

_run_bison(grammar "${_text}" TRUE)
# The sign of a factor may also be read before a term: "- a * b" becomes ambiguous.
string(REPLACE "  | '-' primary " "  | '-' term { $$ = $2; }\n  | '-' primary " _sr "${_text}")
if(_sr STREQUAL _text)
  message(FATAL_ERROR "the shift/reduce probe found no place to change")
endif()
_run_bison(shift_reduce "${_sr}" FALSE)
# A second empty alternative of the optional semicolon.
string(REPLACE "opt_semicolon : %empty | ';' ;" "opt_semicolon : %empty | ';' | %empty ;" _rr "${_text}")
if(_rr STREQUAL _text)
  message(FATAL_ERROR "the reduce/reduce probe found no place to change")
endif()
_run_bison(reduce_reduce "${_rr}" FALSE)
