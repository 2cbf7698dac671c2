# The Windows SDK zip: the DLL, its headers and .def, import libraries for
# MinGW and MSVC, a host guide and an example host. Built with the DLL.
find_program(QUODEX_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
find_program(QUODEX_PYTHON NAMES python3 REQUIRED)

set(QUODEX_SDK_NAME quodex-sdk-${PROJECT_VERSION}-win32)
set(QUODEX_SDK_ZIP ${PROJECT_BINARY_DIR}/${QUODEX_SDK_NAME}.zip)
# For the tests, which see another directory scope.
set_property(GLOBAL PROPERTY QUODEX_SDK_ZIP ${QUODEX_SDK_ZIP})
set(sdk_stage ${PROJECT_BINARY_DIR}/sdk)
set(sdk_source ${PROJECT_SOURCE_DIR}/sdk)
set(sdk_def ${PROJECT_SOURCE_DIR}/src/quodex.def)

configure_file(${sdk_source}/README.txt.in ${sdk_stage}/README.txt @ONLY)

# MSVC links a __stdcall call as _NAME@N; -k keeps that symbol in the import
# library while the name imported from the DLL is the undecorated export.
add_custom_command(OUTPUT ${sdk_stage}/quodex.lib
  COMMAND ${QUODEX_LLVM_DLLTOOL} -m i386 -k -d ${sdk_def} -l ${sdk_stage}/quodex.lib
  DEPENDS ${sdk_def}
  VERBATIM)

set(sdk_files
  bin/quodex.dll=$<TARGET_FILE:quodex>
  include/quodex.h=${PROJECT_SOURCE_DIR}/include/quodex.h
  include/quodex_debug.h=${PROJECT_SOURCE_DIR}/include/quodex_debug.h
  include/quodex_version.h=${QUODEX_GENERATED_INCLUDE}/quodex_version.h
  lib/quodex.def=${sdk_def}
  lib/libquodex.dll.a=$<TARGET_LINKER_FILE:quodex>
  lib/quodex.lib=${sdk_stage}/quodex.lib
  docs/HOST-GUIDE.md=${sdk_source}/HOST-GUIDE.md
  example/host.c=${sdk_source}/example/host.c
  README.txt=${sdk_stage}/README.txt)
add_custom_command(OUTPUT ${QUODEX_SDK_ZIP}
  COMMAND ${QUODEX_PYTHON} ${sdk_source}/make_zip.py ${QUODEX_SDK_ZIP} ${sdk_files}
  DEPENDS quodex $<TARGET_FILE:quodex> ${PROJECT_SOURCE_DIR}/include/quodex.h
    ${PROJECT_SOURCE_DIR}/include/quodex_debug.h ${QUODEX_GENERATED_INCLUDE}/quodex_version.h
    ${sdk_def} ${sdk_stage}/quodex.lib ${sdk_source}/HOST-GUIDE.md
    ${sdk_source}/example/host.c ${sdk_stage}/README.txt ${sdk_source}/make_zip.py
  COMMENT "Writing ${QUODEX_SDK_NAME}.zip"
  VERBATIM)
add_custom_target(sdk ALL DEPENDS ${QUODEX_SDK_ZIP})
