# The tray's pictures compiled into the program, so that a build or an installed copy needs no
# resource folder beside it: generated/tray_pictures_data.cpp defines embedded_tray_pictures()
# (src/tray/tray_pictures.h) from resources/tray/*.png. Re-generated when a picture changes.
file(GLOB tray_pictures CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/resources/tray/*.png)
list(SORT tray_pictures)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tray_pictures})

set(tray_arrays "")
set(tray_entries "")
set(index 0)
foreach(picture ${tray_pictures})
  get_filename_component(name ${picture} NAME)
  file(READ ${picture} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND tray_arrays "const unsigned char k_picture_${index}[] = {\n    ${bytes}\n};\n\n")
  string(APPEND tray_entries "    {\"${name}\", k_picture_${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(TAMRI_TRAY_PICTURES_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/tray_pictures_data.cpp)
file(CONFIGURE OUTPUT ${TAMRI_TRAY_PICTURES_SOURCE} CONTENT "// Generated from resources/tray by cmake/TrayPictures.cmake; do not edit.
#include \"tray/tray_pictures.h\"

namespace tamri {

namespace {

${tray_arrays}const EmbeddedTrayPicture k_pictures[] = {
${tray_entries}};

} // namespace

std::span<const EmbeddedTrayPicture> embedded_tray_pictures() {
    return k_pictures;
}

} // namespace tamri
" @ONLY)
