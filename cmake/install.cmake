# What a system installation of the client holds: the executable, its desktop
# entry, icons, AppStream metainfo, manual page and the polkit rule that lets a
# local user start the core service. Nothing else in the tree is installed.
include(GNUInstallDirs)

if(TARGET velkor-vpn)
  set(VELKOR_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)

  install(TARGETS velkor-vpn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The desktop entry and the metainfo carry the catalogs' translations (locales/LINGUAS names the
  # languages); msgfmt writes them beside the build.
  find_program(VELKOR_MSGFMT msgfmt REQUIRED)
  set(VELKOR_LOCALES ${CMAKE_SOURCE_DIR}/locales)
  file(GLOB VELKOR_PO_FILES CONFIGURE_DEPENDS ${VELKOR_LOCALES}/*.po)
  set(VELKOR_DESKTOP_OUT ${CMAKE_BINARY_DIR}/generated/velkor-vpn.desktop)
  set(VELKOR_METAINFO_OUT ${CMAKE_BINARY_DIR}/generated/example.velkor.vpn.metainfo.xml)
  add_custom_command(OUTPUT ${VELKOR_DESKTOP_OUT}
    COMMAND ${VELKOR_MSGFMT} --desktop --template=${VELKOR_PACKAGING}/velkor-vpn.desktop -d ${VELKOR_LOCALES} -o ${VELKOR_DESKTOP_OUT}
    DEPENDS ${VELKOR_PACKAGING}/velkor-vpn.desktop ${VELKOR_PO_FILES} ${VELKOR_LOCALES}/LINGUAS VERBATIM)
  add_custom_command(OUTPUT ${VELKOR_METAINFO_OUT}
    COMMAND ${VELKOR_MSGFMT} --xml --template=${VELKOR_PACKAGING}/example.velkor.vpn.metainfo.xml -d ${VELKOR_LOCALES} -o ${VELKOR_METAINFO_OUT}
    DEPENDS ${VELKOR_PACKAGING}/example.velkor.vpn.metainfo.xml ${VELKOR_PO_FILES} ${VELKOR_LOCALES}/LINGUAS VERBATIM)
  add_custom_target(velkor-translated-packaging ALL DEPENDS ${VELKOR_DESKTOP_OUT} ${VELKOR_METAINFO_OUT})
  # The package builds the client target alone; its install needs these files too.
  add_dependencies(velkor-vpn velkor-translated-packaging)
  install(FILES ${VELKOR_DESKTOP_OUT} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${VELKOR_METAINFO_OUT} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${VELKOR_PACKAGING}/velkor-vpn.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  # Every size drawn in resources/icons/ goes into the hicolor theme.
  file(GLOB VELKOR_ICON_PNGS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/icons/velkor-*.png)
  foreach(png ${VELKOR_ICON_PNGS})
    string(REGEX REPLACE ".*/velkor-([0-9]+)\\.png$" "\\1" size ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME velkor-vpn.png)
  endforeach()

  # The rule names the unit the client starts (a build-time setting).
  configure_file(${VELKOR_PACKAGING}/velkor-vpn.rules.in ${CMAKE_BINARY_DIR}/generated/50-velkor-vpn.rules @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/generated/50-velkor-vpn.rules DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/rules.d)
endif()
