# Runs one scenario through the host and compares its transcript with the
# expected one.
if(EMULATOR)
  set(command ${EMULATOR} ${HOST})
else()
  set(command ${HOST})
endif()
execute_process(COMMAND ${command} ${LIBRARY} ${SCENARIO}
  OUTPUT_VARIABLE actual ERROR_VARIABLE errors RESULT_VARIABLE status)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0 OR NOT actual STREQUAL expected)
  get_filename_component(name ${SCENARIO} NAME)
  message(FATAL_ERROR "scenario ${name}: host status ${status}\n"
    "--- expected\n${expected}--- actual\n${actual}--- host's errors\n${errors}")
endif()
