# The build step that embeds a built page folder into the executable: the embed-page program
# (embed_page.cpp) and tamri_embed_page, which runs it. Included by src/app once the Brotli
# libraries are found and TAMRI_MANIFEST and TAMRI_BUILD_CONSTANTS are set.
add_executable(embed-page ${CMAKE_CURRENT_LIST_DIR}/embed_page.cpp ${PROJECT_SOURCE_DIR}/src/viewhost/embedded_assets.cpp)
target_link_libraries(embed-page PRIVATE tamri_core PkgConfig::BROTLI)

# tamri_embed_page(TARGET name DIST dir FUNCTION name DEPENDS files...): an object library
# holding the generated context of a page folder, reached through viewhost::FUNCTION().
function(tamri_embed_page)
  cmake_parse_arguments(EMBED "" "TARGET;DIST;FUNCTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${EMBED_TARGET}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND embed-page --dist ${EMBED_DIST} --manifest ${TAMRI_MANIFEST}
            --constants ${TAMRI_BUILD_CONSTANTS} --function ${EMBED_FUNCTION} --out ${out}
    DEPENDS embed-page ${TAMRI_MANIFEST} ${TAMRI_BUILD_CONSTANTS} ${EMBED_DEPENDS}
    COMMENT "Embedding the page files of ${EMBED_DIST}"
    VERBATIM)
  add_library(${EMBED_TARGET} OBJECT ${out})
  target_link_libraries(${EMBED_TARGET} PRIVATE tamri_core)
endfunction()
