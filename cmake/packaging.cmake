# Debian packages through CPack's DEB generator, split the way Debian splits a
# library: the tool (component "tool", package quodex), the runtime library
# (component "runtime", package libquodex1) and what a host builds against
# (component "development", package libquodex-dev). Install rules of further
# files for the tool's package (man pages, completion) use COMPONENT tool.
#   cpack -G DEB --config build/release/CPackConfig.cmake -B build/packages

set(quodex_deb_maintainer "quodex maintainers <maintainers@users.noreply.c-seed-75207bbd.example>")

# Timestamps (the packages' and the changelog's) come from the last commit,
# so that the same sources give the same .debs; SOURCE_DATE_EPOCH set by the
# caller wins.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(QUODEX_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git log -1 --format=%ct
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE QUODEX_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_result ERROR_QUIET)
  if(NOT git_result EQUAL 0 OR QUODEX_SOURCE_DATE_EPOCH STREQUAL "")
    set(QUODEX_SOURCE_DATE_EPOCH 0)
  endif()
endif()

# The changelog's date in RFC 5322 form, in the C locale whatever the host's.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${QUODEX_SOURCE_DATE_EPOCH})
string(TIMESTAMP day_of_week "%w" UTC)
string(TIMESTAMP month "%m" UTC)
string(TIMESTAMP QUODEX_DEB_DATE "%d @M@ %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
set(day_names Sun Mon Tue Wed Thu Fri Sat)
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET day_names ${day_of_week} day_name)
math(EXPR month_index "${month} - 1")
list(GET month_names ${month_index} month_name)
string(REPLACE "@M@" ${month_name} QUODEX_DEB_DATE "${day_name}, ${QUODEX_DEB_DATE}")
set(QUODEX_DEB_MAINTAINER "${quodex_deb_maintainer}")

set(quodex_doc_stage ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${quodex_doc_stage}/changelog @ONLY)
# gzip -n: no name or time in the header.
find_program(QUODEX_GZIP gzip REQUIRED)
execute_process(COMMAND ${QUODEX_GZIP} -9nc ${quodex_doc_stage}/changelog
  OUTPUT_FILE ${quodex_doc_stage}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

set(quodex_deb_components runtime development)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquodex${QUODEX_SOVERSION})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquodex-dev)
if(QUODEX_BUILD_TOOL)
  list(APPEND quodex_deb_components tool)
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME quodex)
endif()

# Every package carries its copyright and changelog, as Debian asks.
foreach(component ${quodex_deb_components})
  string(TOUPPER ${component} upper)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${quodex_doc_stage}/changelog.gz
    DESTINATION ${doc_dir} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quodex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${quodex_deb_maintainer}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
# Directories and files as Debian expects them, whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${quodex_deb_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Depends from the binaries (dpkg-shlibdeps), and between the packages the
# exact version (CPACK_COMPONENT_*_DEPENDS below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool's libquodex.so.1 is not installed yet: dpkg-shlibdeps finds it in
# the build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file for programs built against the library (only libquodex1 has
# a shared library), and ldconfig run through dpkg's trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# What both library packages say of themselves first.
set(QUODEX_LIBRARY_ABOUT
"quodex reads what vehicle video recorders leave on their storage: days of
recording, fragments per camera channel, and their video, audio and GPS
frames, through a flat C interface. The store is only ever opened read-only.")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "reader of vehicle video recorder stores (shared library)
${QUODEX_LIBRARY_ABOUT}
.
This package contains the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "reader of vehicle video recorder stores (development files)
${QUODEX_LIBRARY_ABOUT}
.
This package contains the headers, the pkg-config file and the CMake
package (find_package(quodex)) to build programs against libquodex.")

if(QUODEX_BUILD_TOOL)
  # Linked with its installed RUNPATH, which finds the library in the build
  # as well: one rewritten at install would keep the build folder's length,
  # and the package would differ with the folder it was built in.
  set_target_properties(quodex_tool PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION video)
  set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
  # FFmpeg is loaded when the tool first needs it, so dpkg-shlibdeps cannot
  # see it: the packages of the majors the tool was built against.
  set(av_packages)
  foreach(av libavformat libavcodec libavfilter libavutil)
    string(REGEX MATCH "^[0-9]+" av_major "${QUODEX_AV_${av}_VERSION}")
    if(av_major)
      list(APPEND av_packages ${av}${av_major})
    endif()
  endforeach()
  list(JOIN av_packages ", " CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS)
  set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "reader of vehicle video recorder stores (command-line tool)
quodex reads what vehicle video recorders leave on their storage: days of
recording, fragments per camera channel, and their video, audio and GPS
frames. The store is only ever opened read-only.
.
This package contains the quodex tool: it lists and checks a store,
exports drives to video files with their GPS tracks, salvages damaged
recordings and shows a store in a browser.")
endif()

# cpack reads SOURCE_DATE_EPOCH when it runs, not when configured.
set(CPACK_PROJECT_CONFIG_FILE ${quodex_doc_stage}/cpack-project.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${QUODEX_SOURCE_DATE_EPOCH})\nendif()\n")

include(CPack)
set(QUODEX_DEB_PACKAGING ON)
