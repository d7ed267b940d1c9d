# Installation layout (`cmake --install <build> [--prefix <p>]`):
#   bin/orvalis-server, bin/orvalis (when the desktop program is built)
#   share/orvalis/        the resource folder: templates/, static/, VERSION
#   share/applications/orvalis.desktop, share/icons/hicolor/scalable/apps/orvalis.svg
# A binary in bin/ that finds ../share/orvalis runs as the installed package
# (resources from there, data in the per-user data directory), so the two
# destinations below must stay siblings under the prefix.
set(ORVALIS_RESOURCE_DESTINATION ${CMAKE_INSTALL_DATADIR}/orvalis)

if(TARGET orvalis-server)
  install(TARGETS orvalis-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET orvalis-migrate)
  install(TARGETS orvalis-migrate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/VERSION DESTINATION ${ORVALIS_RESOURCE_DESTINATION})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/templates ${PROJECT_SOURCE_DIR}/src/static
        DESTINATION ${ORVALIS_RESOURCE_DESTINATION}
        PATTERN ".gitkeep" EXCLUDE)
# What the build adds to the static files (Bootstrap under vendor/) joins
# them in the one installed static folder.
if(ORVALIS_BUILD_STATIC_DIR)
  install(DIRECTORY ${ORVALIS_BUILD_STATIC_DIR}/
          DESTINATION ${ORVALIS_RESOURCE_DESTINATION}/static)
endif()

if(TARGET orvalis)
  install(TARGETS orvalis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The menu entry names the program by its full path under the prefix given
  # at install time (which may differ from the configured one), so it works
  # for prefixes outside PATH too.
  set(_desktop_entry ${PROJECT_BINARY_DIR}/packaging/orvalis.desktop)
  install(CODE "
    set(ORVALIS_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvalis\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/orvalis.desktop.in\"
                   \"${_desktop_entry}\" @ONLY)")
  install(FILES ${_desktop_entry} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/orvalis.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
