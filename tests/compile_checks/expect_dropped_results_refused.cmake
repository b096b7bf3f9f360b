# The build refuses an awaited result that says whether something worked when it is dropped.
# Compiles SOURCE (-fsyntax-only, with the project's warning options) once per case: case 0 lets
# every result go on purpose and must build; each case n drops the result of its STEP(n, ...) and
# must fail with exactly one unused-result error, on that line.
# Arguments: -DCOMPILER=... -DSOURCE=... -DINCLUDE=<src folder>.

file(READ "${SOURCE}" text)
string(REGEX MATCHALL "\n  STEP\\([0-9]+," steps "${text}")
list(LENGTH steps cases)
if(cases EQUAL 0)
  message(FATAL_ERROR "no STEP(n, ...) in ${SOURCE}")
endif()

set(failures 0)
foreach(n RANGE 0 ${cases})
  execute_process(
    COMMAND "${COMPILER}" -std=c++20 -fsyntax-only -Wall -Wextra -Werror=unused-result
            "-I${INCLUDE}" -DDROPPED_CASE=${n} "${SOURCE}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  if(n EQUAL 0)
    if(NOT status EQUAL 0)
      message(SEND_ERROR "case 0 (every result kept) does not build:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
    continue()
  endif()
  string(REGEX MATCHALL "error:" errors "${out}")
  list(LENGTH errors error_count)
  if(status EQUAL 0 OR NOT error_count EQUAL 1 OR NOT out MATCHES "Wunused-result"
     OR NOT out MATCHES "STEP\\(${n},")
    message(SEND_ERROR "case ${n}: a dropped result was not refused as the only error on its line:\n${out}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "case ${n}: refused")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${cases} + 1 cases failed")
endif()
