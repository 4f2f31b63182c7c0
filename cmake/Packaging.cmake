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

# The manual page and the changelog go in compressed, as Debian keeps them,
# with the copyright beside the changelog. The changelog's newest entry must
# be the program's version, which the package carries.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog tolvane_changelog_top LIMIT_COUNT 1)
if(NOT tolvane_changelog_top MATCHES "^tolvane \\(([^)]+)\\) " OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog begins with \"${tolvane_changelog_top}\": its newest entry must be "
    "tolvane (${PROJECT_VERSION}), the version in CMakeLists.txt")
endif()
find_program(TOLVANE_GZIP gzip REQUIRED)
set(tolvane_compressed)
foreach(pair "kestrix-tolvane.1|share/man/man1" "changelog|share/doc/tolvane")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 destination)
  set(compressed ${PROJECT_BINARY_DIR}/packaging/${name}.gz)
  # -n: no name or time in the header, so that the same text gives the same bytes.
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${TOLVANE_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/${name} > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${name}
    COMMENT "Compressing ${name}")
  list(APPEND tolvane_compressed ${compressed})
  install(FILES ${compressed} DESTINATION ${destination})
endforeach()
add_custom_target(tolvane_package_docs ALL DEPENDS ${tolvane_compressed})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/tolvane)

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
# The program goes in stripped; its debug symbols go into tolvane-dbgsym
# (a .ddeb beside the package), found by the program's build id. (CPack's
# own stripping would take them off before they could be kept.)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

# A package built with the sandbox's addresses (the defaults, or a test or
# demo build) reaches no real service: making one says so, at the end.
set(CPACK_TOLVANE_SANDBOX_SETTINGS)
foreach(setting TOLVANE_DOMAIN_NAME TOLVANE_EMAIL_CODE_ORIGIN TOLVANE_UPDATE_SERVICE_ORIGIN TOLVANE_IP_ECHO_ORIGIN
    TOLVANE_GEOLOCATION_ORIGIN TOLVANE_RECAPTCHA_ORIGIN TOLVANE_HOST_MAP TOLVANE_CHROME_BINARY)
  if("${${setting}}" MATCHES "sandbox-market\\.com|sandbox-sister-market\\.com|127\\.0\\.0\\.1|/tests/ui/chrome-launcher|/scripts/demo-chrome")
    # The host map's own ";" would split the list.
    string(REPLACE ";" ", " value "${${setting}}")
    list(APPEND CPACK_TOLVANE_SANDBOX_SETTINGS "${setting}=${value}")
  endif()
endforeach()
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/sandbox-warning.cmake)
include(CPack)
