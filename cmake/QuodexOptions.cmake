# Compiler settings shared by every target of the project.
add_library(quodex_warnings INTERFACE)
target_compile_options(quodex_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wundef -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)

if(WIN32)
  # C99 formatted output from mingw-w64 rather than the old msvcrt's.
  add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()

option(QUODEX_UBSAN_TRAP "Trap on undefined behaviour (no sanitizer runtime needed, e.g. mingw)" OFF)
if(QUODEX_UBSAN_TRAP)
  add_compile_options(-fsanitize=undefined -fsanitize-undefined-trap-on-error)
endif()

if(QUODEX_FUZZ)
  # Coverage for libFuzzer in every object; the fuzz targets link its main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(QUODEX_SANITIZE)
  add_compile_options(-fsanitize=${QUODEX_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QUODEX_SANITIZE})
endif()

# Runs a test under Wine when the targets are Windows ones; the Wine prefix
# lives in the build tree so that a run depends on nothing outside it.
set(QUODEX_WINE_ENVIRONMENT
  "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix"
  "WINEDEBUG=-all"
  "WINEDLLOVERRIDES=mscoree,mshtml=")

function(quodex_test_properties name)
  if(WIN32)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${QUODEX_WINE_ENVIRONMENT})
    set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED wine_prefix)
  endif()
endfunction()
