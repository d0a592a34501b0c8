# Checks that the object file OBJECT (build/debug.o) defines debug_panic and
# nothing else, and takes exactly printf, vprintf, debug_backtrace and exit
# from the rest of the library.  Run with -DNM=... -DOBJECT=...
execute_process(COMMAND ${NM} ${OBJECT} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${OBJECT} failed")
endif()

set(defined "")
set(undefined "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^ +U ([^ ]+)$")
    list(APPEND undefined ${CMAKE_MATCH_1})
  elseif(line MATCHES "^[0-9a-f]+ [A-Za-z] ([^ ]+)$")
    list(APPEND defined ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT undefined)

if(NOT defined STREQUAL "debug_panic")
  message(FATAL_ERROR "defined: '${defined}', expected debug_panic alone\n${listing}")
endif()
if(NOT undefined STREQUAL "debug_backtrace;exit;printf;vprintf")
  message(FATAL_ERROR "undefined: '${undefined}', expected debug_backtrace, exit, printf, vprintf\n${listing}")
endif()
