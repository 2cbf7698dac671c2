# The page's files and Debian's Leaflet, built into the tool as one
# generated source, so that 'quodex view' needs nothing beside the binary.
set(QUODEX_LEAFLET_DIR /usr/share/javascript/leaflet CACHE PATH "Debian's libjs-leaflet")
set(web ${CMAKE_CURRENT_SOURCE_DIR}/view/web)
set(QUODEX_WEB_ASSETS
  "/index.html|text/html|${web}/index.html"
  "/style.css|text/css|${web}/style.css"
  "/app.js|text/javascript|${web}/app.js"
  "/api.js|text/javascript|${web}/api.js"
  "/timeline.js|text/javascript|${web}/timeline.js"
  "/player.js|text/javascript|${web}/player.js"
  "/map.js|text/javascript|${web}/map.js"
  "/speed.js|text/javascript|${web}/speed.js"
  "/archive.js|text/javascript|${web}/archive.js"
  "/leaflet/leaflet.js|text/javascript|${QUODEX_LEAFLET_DIR}/leaflet.esm.min.js"
  "/leaflet/leaflet.css|text/css|${QUODEX_LEAFLET_DIR}/leaflet.css")
set(files "")
foreach(asset IN LISTS QUODEX_WEB_ASSETS)
  string(REGEX REPLACE "^.*\\|" "" file "${asset}")
  list(APPEND files "${file}")
endforeach()
set(QUODEX_WEB_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
string(REPLACE ";" "\n" asset_lines "${QUODEX_WEB_ASSETS}")
set(asset_list ${CMAKE_CURRENT_BINARY_DIR}/web_assets.txt)
file(CONFIGURE OUTPUT ${asset_list} CONTENT "${asset_lines}\n")
add_custom_command(
  OUTPUT ${QUODEX_WEB_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${QUODEX_WEB_SOURCE} -DASSET_LIST=${asset_list}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/view/embed_web.cmake
  DEPENDS ${files} ${asset_list} ${CMAKE_CURRENT_SOURCE_DIR}/view/embed_web.cmake
  COMMENT "Embedding the viewer's page"
  VERBATIM)
