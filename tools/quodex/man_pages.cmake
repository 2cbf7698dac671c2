# Writes quodex.1.gz and quodex-COMMAND.1.gz for every command the tool has
# into OUT, from the tool's own definitions.
#   cmake -DQUODEX=tool -DOUT=folder -P man_pages.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${QUODEX} __complete "" OUTPUT_VARIABLE answer RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${QUODEX} __complete: ${failed}")
endif()
string(REGEX REPLACE "\n$" "" answer "${answer}")
string(REPLACE "\n" ";" commands "${answer}")
# The first line says how to complete, the others are the commands.
list(REMOVE_AT commands 0)
foreach(command "" ${commands})
  if(command STREQUAL "")
    set(name quodex)
  else()
    set(name quodex-${command})
  endif()
  execute_process(COMMAND ${QUODEX} --man-page ${command} OUTPUT_FILE ${OUT}/${name}.1
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${QUODEX} --man-page ${command}: ${failed}")
  endif()
  # -n: no name or time in the header, so the same page gives the same file.
  execute_process(COMMAND gzip -n -9 -f ${OUT}/${name}.1 RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${name}.1: ${failed}")
  endif()
endforeach()
file(TOUCH ${OUT}/stamp)
