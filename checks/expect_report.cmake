# Runs PROBE and wants UBSan's report on its standard error and a failing exit.
execute_process(COMMAND ${PROBE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT err MATCHES "runtime error: signed integer overflow")
  message(FATAL_ERROR "no UBSan report; stderr was:\n${err}")
endif()
if(rc EQUAL 0 OR out MATCHES "went on")
  message(FATAL_ERROR "the probe went on after the report (exit ${rc}):\n${out}")
endif()
message(STATUS "UBSan report ended the probe (exit ${rc})")
