# The Windows program's icon and version resource, and its installer,
# tolvane-<version>-setup.exe (packaging/windows/installer.nsi, made with
# NSIS's makensis), in the build folder. With TOLVANE_SIGNING_CERTIFICATE
# (a PKCS#12 file) the program and the installer are signed with osslsigncode
# (Authenticode), the certificate's password read from
# TOLVANE_SIGNING_PASSWORD_FILE; without it both stay unsigned.

set(TOLVANE_SIGNING_CERTIFICATE "" CACHE FILEPATH "PKCS#12 file whose certificate signs the Windows program and installer")
set(TOLVANE_SIGNING_PASSWORD_FILE "" CACHE FILEPATH "File holding the signing certificate's password")

find_program(TOLVANE_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(TOLVANE_MAKENSIS makensis REQUIRED)
set(windows_packaging ${PROJECT_SOURCE_DIR}/packaging/windows)
set(packaging_folder ${PROJECT_BINARY_DIR}/packaging)

# The icon, from the one SVG, in the sizes Windows shows.
set(icon_entries)
set(icon_pngs)
foreach(size 16 24 32 48 256)
  set(png ${packaging_folder}/icons/tolvane-${size}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_folder}/icons
    COMMAND ${TOLVANE_RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${PROJECT_SOURCE_DIR}/packaging/tolvane.svg
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/tolvane.svg
    COMMENT "Rendering the ${size}x${size} icon")
  list(APPEND icon_pngs ${png})
  list(APPEND icon_entries ${size}:${png})
endforeach()
set(TOLVANE_ICO ${packaging_folder}/tolvane.ico)
add_custom_command(OUTPUT ${TOLVANE_ICO}
  COMMAND ${windows_packaging}/png-to-ico ${TOLVANE_ICO} ${icon_entries}
  DEPENDS ${icon_pngs} ${windows_packaging}/png-to-ico
  COMMENT "Making the Windows icon")

enable_language(RC)
configure_file(${windows_packaging}/tolvane.rc.in ${packaging_folder}/tolvane.rc @ONLY)
target_sources(kestrix-tolvane PRIVATE ${packaging_folder}/tolvane.rc)
set_source_files_properties(${packaging_folder}/tolvane.rc PROPERTIES OBJECT_DEPENDS ${TOLVANE_ICO})
# The program is a target of another folder, which sees the icon's command
# only through a target.
add_custom_target(tolvane_windows_icon DEPENDS ${TOLVANE_ICO})
add_dependencies(kestrix-tolvane tolvane_windows_icon)

# The program as the installer carries it: signed when a certificate is given.
set(packed_program ${packaging_folder}/kestrix-tolvane.exe)
set(setup ${PROJECT_BINARY_DIR}/tolvane-${PROJECT_VERSION}-setup.exe)
if(TOLVANE_SIGNING_CERTIFICATE)
  find_program(TOLVANE_OSSLSIGNCODE osslsigncode REQUIRED)
  set(sign ${TOLVANE_OSSLSIGNCODE} sign -pkcs12 ${TOLVANE_SIGNING_CERTIFICATE} -readpass ${TOLVANE_SIGNING_PASSWORD_FILE}
    -n Tolvane -h sha256)
  add_custom_command(OUTPUT ${packed_program}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${packed_program}
    COMMAND ${sign} -in $<TARGET_FILE:kestrix-tolvane> -out ${packed_program}
    DEPENDS kestrix-tolvane
    COMMENT "Signing kestrix-tolvane.exe")
else()
  add_custom_command(OUTPUT ${packed_program}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kestrix-tolvane> ${packed_program}
    DEPENDS kestrix-tolvane
    COMMENT "kestrix-tolvane.exe stays unsigned: no TOLVANE_SIGNING_CERTIFICATE")
endif()

set(unsigned_setup ${packaging_folder}/tolvane-${PROJECT_VERSION}-setup.exe)
# The page's files only tell when the installer is made again; the installer
# takes the whole folder.
file(GLOB_RECURSE page_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/UI_compiled/*)
add_custom_command(OUTPUT ${unsigned_setup}
  COMMAND ${TOLVANE_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DPROGRAM=${packed_program} -DICON=${TOLVANE_ICO}
    -DSOURCE=${PROJECT_SOURCE_DIR} -DOUTFILE=${unsigned_setup} ${windows_packaging}/installer.nsi
  DEPENDS ${packed_program} ${TOLVANE_ICO} ${windows_packaging}/installer.nsi ${page_files}
    ${PROJECT_SOURCE_DIR}/package.json ${PROJECT_SOURCE_DIR}/shell/main.js ${PROJECT_SOURCE_DIR}/shell/port_file.js
  COMMENT "Making tolvane-${PROJECT_VERSION}-setup.exe")
if(TOLVANE_SIGNING_CERTIFICATE)
  add_custom_command(OUTPUT ${setup}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${setup}
    COMMAND ${sign} -in ${unsigned_setup} -out ${setup}
    DEPENDS ${unsigned_setup}
    COMMENT "Signing tolvane-${PROJECT_VERSION}-setup.exe")
else()
  add_custom_command(OUTPUT ${setup}
    COMMAND ${CMAKE_COMMAND} -E copy ${unsigned_setup} ${setup}
    DEPENDS ${unsigned_setup})
endif()
add_custom_target(installer ALL DEPENDS ${setup})
set(TOLVANE_WINDOWS_SETUP ${setup})
