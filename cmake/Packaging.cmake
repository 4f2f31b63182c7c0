# The desktop entry, the icon and the Debian package (`cpack` in a build
# folder, or the `package` target). The package installs the program's folder
# as the top-level CMakeLists.txt lays it out, under /usr.

# The icon is drawn once, as SVG; its PNG sizes are rendered from it at build
# time, so that the two never differ.
find_program(TOLVANE_RSVG_CONVERT rsvg-convert REQUIRED)
set(tolvane_icon ${PROJECT_SOURCE_DIR}/packaging/tolvane.svg)
set(tolvane_icon_pngs)
foreach(size 16 24 32 48 64 128 256)
  set(png ${PROJECT_BINARY_DIR}/packaging/icons/${size}x${size}/tolvane.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${TOLVANE_RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${tolvane_icon}
    DEPENDS ${tolvane_icon}
    COMMENT "Rendering the ${size}x${size} icon")
  list(APPEND tolvane_icon_pngs ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(tolvane_icons ALL DEPENDS ${tolvane_icon_pngs})
install(FILES ${tolvane_icon} DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tolvane.desktop DESTINATION share/applications)

set(TOLVANE_PACKAGE_MAINTAINER "Corvalis Technologies <packages@corvalis-technologies.invalid>"
  CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Corvalis Technologies")
# The program's own version, the one the panel shows.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bidding bot for writers of an academic-writing order marketplace")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Watches the marketplace's list of available orders, judges every new order
against the writer's criteria and bids at once on those that pass. The
writer works in a local control panel shown in a desktop window.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOLVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries the program links, found by dpkg-shlibdeps, and the
# browser and its driver, which the program starts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "chromium, chromium-driver")
include(CPack)
