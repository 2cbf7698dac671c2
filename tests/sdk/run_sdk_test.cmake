# Checks the Windows SDK zip as a host developer gets it, or the same example
# host built natively.
#   MODE=host: build example/host.c from the zip (or take HOST), run it on
#              each store of STORES and compare with EXPECTED_DIR/<store>.txt
#   MODE=msvc: the MSVC import library names every export of DEF, and a
#              program linked against it alone by lld-link runs
function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    fail("failed (${status}): ${ARGN}\n${out}${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# The Windows side sees the build tree through Wine's drive Z:.
function(windows_path path out)
  string(REPLACE "/" "\\" path "Z:${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

if(NOT ZIP AND NOT HOST)
  fail("neither ZIP nor HOST given")
endif()
if(ZIP)
  run(${CMAKE_COMMAND} -E tar xf ${ZIP})
  file(GLOB_RECURSE entries RELATIVE ${WORK} ${WORK}/*)
  list(SORT entries)
  set(expected_entries README.txt bin/quodex.dll docs/HOST-GUIDE.md example/host.c
    include/quodex.h include/quodex_debug.h include/quodex_version.h lib/libquodex.dll.a
    lib/quodex.def lib/quodex.lib)
  if(NOT entries STREQUAL expected_entries)
    fail("the zip holds\n  ${entries}\nnot\n  ${expected_entries}")
  endif()
  # A host finds the DLL next to its program.
  file(COPY_FILE ${WORK}/bin/quodex.dll ${WORK}/quodex.dll)
endif()

if(MODE STREQUAL "host")
  if(NOT HOST)
    # The guide's MinGW line, against the zip's headers and import library only.
    run(${CC} example/host.c -Iinclude -Llib -lquodex -o host.exe)
    set(HOST ${WORK}/host.exe)
  endif()
  foreach(store ${STORES})
    set(folder ${STORE_ROOT}/${store})
    if(EMULATOR)
      windows_path(${folder} folder)
    endif()
    run(${EMULATOR} ${HOST} ${folder})
    file(READ ${EXPECTED_DIR}/${store}.txt expected)
    if(NOT output STREQUAL expected)
      fail("host on the ${store} store:\n--- expected\n${expected}--- actual\n${output}")
    endif()
  endforeach()
elseif(MODE STREQUAL "msvc")
  run(${NM} lib/quodex.lib)
  set(symbols "${output}")
  file(STRINGS ${DEF} exports REGEX "^  QUODEX_")
  list(LENGTH exports count)
  if(NOT count EQUAL 21)
    fail("${DEF} lists ${count} exports, not 21")
  endif()
  foreach(line ${exports})
    string(REGEX MATCH "QUODEX_[A-Za-z]+@[0-9]+" name "${line}")
    foreach(symbol _${name} __imp__${name})
      string(FIND "${symbols}" " T ${symbol}\n" at)
      if(at EQUAL -1)
        fail("quodex.lib does not define ${symbol}:\n${symbols}")
      endif()
    endforeach()
  endforeach()
  if(NOT LLD_LINK)
    message(STATUS "lld-link not found: the link check is left out")
    return()
  endif()
  # A C runtime-free program, so that only quodex.lib resolves its imports
  # (gcc objects carry no SEH table, hence /safeseh:no).
  run(${CC} -c -O1 -ffreestanding -fno-stack-protector -fno-asynchronous-unwind-tables
    -Iinclude ${SOURCE} -o import_check.o)
  run(${LLD_LINK} /nologo /nodefaultlib /safeseh:no /subsystem:console /entry:import_check_entry
    /out:import_check.exe import_check.o lib/quodex.lib)
  run(${OBJDUMP} -p import_check.exe)
  string(REGEX MATCHALL "[0-9]+[ \t]+QUODEX_[A-Za-z@0-9]+" imports "${output}")
  list(LENGTH imports count)
  if(NOT count EQUAL 21 OR output MATCHES "QUODEX_[A-Za-z]+@")
    fail("import_check.exe should import the 21 undecorated names:\n${output}")
  endif()
  run(${EMULATOR} import_check.exe)
else()
  fail("unknown MODE ${MODE}")
endif()
