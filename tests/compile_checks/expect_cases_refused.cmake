# A compile check: SOURCE builds as it is, and each of its cases, switched on alone, is refused.
# Compiles SOURCE (-fsyntax-only, with the project's warning options) once per case with
# -D<SWITCH>=n, its #include lines precompiled once for all cases: case 0 switches none on and must
# build; each case n must fail with exactly one error, matching REFUSAL, on the line that marks it (a
# macro ending in MARK, as `STEP(n, ...)` or `KEY(n)`).
# Arguments: -DCOMPILER=... -DSOURCE=... -DINCLUDE=<src folder> -DSWITCH=... -DMARK=... -DREFUSAL=<regex>.

file(READ "${SOURCE}" text)
string(REGEX MATCHALL "${MARK}\\([0-9]+[,)]" marks "${text}")
set(cases 0)
foreach(mark IN LISTS marks)
  string(REGEX MATCH "[0-9]+" n "${mark}")
  if(n GREATER cases)
    set(cases ${n})
  endif()
endforeach()
if(cases EQUAL 0)
  message(FATAL_ERROR "no ${MARK}(n...) in ${SOURCE}")
endif()

set(flags -std=c++20 -Wall -Wextra -Werror=unused-result "-I${INCLUDE}")
string(REGEX MATCHALL "\n#include [<\"][^>\"\n]+[>\"]" includes "\n${text}")
list(JOIN includes "" includes)
get_filename_component(name "${SOURCE}" NAME_WE)
set(header "${CMAKE_CURRENT_BINARY_DIR}/${name}_includes.hpp")
file(WRITE "${header}" "${includes}\n")
execute_process(
  COMMAND "${COMPILER}" ${flags} -x c++-header "${header}" -o "${header}.pch"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the includes of ${SOURCE} do not build:\n${out}")
endif()

set(failures 0)
foreach(n RANGE 0 ${cases})
  execute_process(
    COMMAND "${COMPILER}" ${flags} -fsyntax-only -include-pch "${header}.pch" -D${SWITCH}=${n} "${SOURCE}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  if(n EQUAL 0)
    if(NOT status EQUAL 0)
      message(SEND_ERROR "case 0 (no case switched on) does not build:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
    continue()
  endif()
  string(REGEX MATCHALL "error:" errors "${out}")
  list(LENGTH errors error_count)
  if(status EQUAL 0 OR NOT error_count EQUAL 1 OR NOT out MATCHES "${REFUSAL}"
     OR NOT out MATCHES "${MARK}\\(${n}[,)]")
    message(SEND_ERROR "case ${n} was not refused as the only error on its line:\n${out}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "case ${n}: refused")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${cases} + 1 cases failed")
endif()
