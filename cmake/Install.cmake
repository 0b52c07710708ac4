# Installing the desktop application (cmake --install build --prefix P) and its Debian package
# (cpack -G DEB in the build folder). The installed program carries its page and tray pictures
# inside the executable, so the install is the executable with the desktop's own files beside it:
#   P/bin/tamri-desktop
#   P/share/applications/com.tamri.desktop.desktop
#   P/share/icons/hicolor/<size>/apps/com.tamri.desktop.png
#   P/share/metainfo/com.tamri.desktop.metainfo.xml
# Name, identifier, version and description come from the application manifest.
include(GNUInstallDirs)

file(READ ${TAMRI_MANIFEST} manifest)
string(JSON TAMRI_PRODUCT_NAME GET "${manifest}" productName)
string(JSON TAMRI_IDENTIFIER GET "${manifest}" identifier)
string(JSON TAMRI_VERSION GET "${manifest}" version)
string(JSON TAMRI_DESCRIPTION GET "${manifest}" description)
string(JSON TAMRI_AUTHOR GET "${manifest}" authors 0)
if(NOT TAMRI_VERSION VERSION_EQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The manifest's version ${TAMRI_VERSION} is not the project's ${PROJECT_VERSION}")
endif()
string(REGEX REPLACE " *<.*$" "" TAMRI_DEVELOPER_NAME "${TAMRI_AUTHOR}")
# The day this version was released, for the AppStream release entry.
set(TAMRI_RELEASE_DATE 2026-12-17)
set(TAMRI_EXECUTABLE tamri-desktop)
# GDK names the window's class after the program name (the identifier, set by the application)
# with its first letter in capitals; the desktop matches windows to this entry by it.
string(SUBSTRING "${TAMRI_IDENTIFIER}" 0 1 first)
string(SUBSTRING "${TAMRI_IDENTIFIER}" 1 -1 rest)
string(TOUPPER "${first}" first)
set(TAMRI_WM_CLASS "${first}${rest}")

set(desktop_folder ${PROJECT_SOURCE_DIR}/resources/desktop)
set(generated ${PROJECT_BINARY_DIR}/generated)
configure_file(${desktop_folder}/desktop-entry.in ${generated}/${TAMRI_IDENTIFIER}.desktop @ONLY)
configure_file(${desktop_folder}/metainfo.xml.in ${generated}/${TAMRI_IDENTIFIER}.metainfo.xml @ONLY)

install(TARGETS tamri-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${generated}/${TAMRI_IDENTIFIER}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${generated}/${TAMRI_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The manifest's bundle icons, by their pixel size.
foreach(icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256" "icon.png;512x512")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME ${TAMRI_IDENTIFIER}.png)
endforeach()

# The Debian package. dpkg-shlibdeps names the packages of the libraries the executable links;
# the tray's indicator library (either of two) and libcurl are loaded at run time, so they are
# named here, as are the programs the client runs: getcap and setcap for sing-box's capabilities,
# xdg-open for links, and the system's CA bundle, which the client's HTTPS trusts. sing-box itself
# is downloaded by the client at its first connect and is not in the package.
string(TOLOWER "${TAMRI_PRODUCT_NAME}" package_name)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TAMRI_PRODUCT_NAME})
set(CPACK_PACKAGE_VERSION ${TAMRI_VERSION})
set(CPACK_PACKAGE_VENDOR ${TAMRI_DEVELOPER_NAME})
set(CPACK_PACKAGE_CONTACT ${TAMRI_AUTHOR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${TAMRI_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME ${package_name})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A desktop VPN client: it signs in to an account at the provider, shows the account's plans and
nodes, and switches the VPN from its window or its tray. It downloads sing-box at its first
connect and runs it with a TUN interface.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libayatana-appindicator3-1 | libappindicator3-1, libcurl4, libcap2-bin, xdg-utils, ca-certificates")
# A colour emoji font draws the flags of the tray's node menu; sudo grants sing-box its
# capabilities without a prompt when the user may.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, sudo")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
if(TAMRI_WEBSITE_URL)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TAMRI_WEBSITE_URL})
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
