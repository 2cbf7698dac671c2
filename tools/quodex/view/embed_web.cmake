# Turns the page's files into a C++ source with one table entry each, so
# that the viewer needs nothing installed beside the binary.
#   cmake -DOUTPUT=web_assets.cpp -DASSET_LIST=list.txt -P embed_web.cmake
# with one "url|type|file" line per file in the list.
file(STRINGS "${ASSET_LIST}" ASSETS)
set(body "")
set(table "")
set(index 0)
foreach(asset IN LISTS ASSETS)
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 url)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kAsset${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${url}\", \"${type}\", kAsset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from the viewer's web files; do not edit.
#include \"view/web_assets.h\"

namespace quodex::cli::view {

namespace {

${body}
const WebAsset kAssets[] = {
${table}};

}  // namespace

std::span<const WebAsset> WebAssets() {
  return kAssets;
}

}  // namespace quodex::cli::view
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
