# libquodex.so defines in its dynamic symbol table exactly the exports of the
# .def file and the debug listener, and nothing of its internals.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

file(STRINGS ${DEF} def_lines REGEX "@[0-9]+")
set(expected quodex_set_debug_listener)
foreach(line ${def_lines})
  string(REGEX MATCH "^[ \t]*([A-Za-z_0-9]+)" _ "${line}")
  list(APPEND expected ${CMAKE_MATCH_1})
endforeach()
list(SORT expected)

string(REGEX MATCHALL "[^\n]+" rows "${dump}")
set(actual "")
foreach(row ${rows})
  string(REGEX MATCH "([A-Za-z_0-9@.]+)$" _ "${row}")
  set(symbol ${CMAKE_MATCH_1})
  # The version node the linker adds to a versioned library.
  if(row MATCHES " A " AND NOT symbol MATCHES "^QUODEX_")
    continue()
  endif()
  list(APPEND actual ${symbol})
endforeach()
list(SORT actual)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "dynamic symbols differ\nexpected: ${expected}\nactual:   ${actual}")
endif()
