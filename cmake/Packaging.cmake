# Installation and packages. The station keeps its data directory beside the
# executable, so it is installed as one folder: on Linux under /opt, with a data folder
# writable by the members of the station's operator group (created by the package).

set(STATION_INSTALL_DIR "." CACHE STRING "Folder, under the prefix, that holds the station")

install(TARGETS quira-asistencia RUNTIME DESTINATION ${STATION_INSTALL_DIR})
# The camera capture module, looked for beside the executable (src/scanner/frame_source.h).
install(TARGETS station_capture LIBRARY DESTINATION ${STATION_INSTALL_DIR}
                                RUNTIME DESTINATION ${STATION_INSTALL_DIR})
# The camera panel's module, on Linux, beside it too (src/ui/camera_view.h).
if(TARGET station_camera)
  install(TARGETS station_camera LIBRARY DESTINATION ${STATION_INSTALL_DIR})
endif()
# The logo, the PDF font and its licence, gathered in the build tree (cmake/Assets.cmake).
install(FILES ${STATION_ASSET_FILES} DESTINATION ${STATION_INSTALL_DIR}/assets)

if(WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/quira-asistencia.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/quira-asistencia.rc @ONLY)
  target_sources(quira-asistencia PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/quira-asistencia.rc)
  # MSVC's linker merges a manifest named among the sources.
  if(MSVC)
    target_sources(quira-asistencia PRIVATE
                   ${PROJECT_SOURCE_DIR}/packaging/windows/quira-asistencia.manifest)
  endif()
  # Qt's libraries, plugins and translations beside the executable.
  find_program(WINDEPLOYQT windeployqt HINTS ${Qt6_DIR}/../../../bin ${Qt6_DIR}/../../../tools/Qt6/bin)
  if(WINDEPLOYQT)
    install(CODE "execute_process(COMMAND \"${WINDEPLOYQT}\" --no-compiler-runtime --release
      \"\${CMAKE_INSTALL_PREFIX}/${STATION_INSTALL_DIR}/quira-asistencia.exe\" COMMAND_ERROR_IS_FATAL ANY)")
  endif()
  install(CODE "file(MAKE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}/${STATION_INSTALL_DIR}/data\")")
elseif(UNIX AND NOT APPLE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/quira-asistencia.desktop
          DESTINATION /usr/share/applications)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /opt/quira-asistencia)
  set(CPACK_PACKAGE_NAME quira-asistencia)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "QUIRA Asistencia <soporte@quira.invalid>")
  # The version gets the history's length and the packaging time, and the changelog its
  # entry, each time a package is made (cmake/PackageVersion.cmake).
  set(CPACK_STATION_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(CPACK_STATION_DOC_DIR ${PROJECT_BINARY_DIR}/packaging/doc)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackageVersion.cmake)
  block()
    include(${CPACK_PROJECT_CONFIG_FILE})
  endblock()
  # The licences and the changelog where Debian looks for them.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/copyright
                ${CPACK_STATION_DOC_DIR}/changelog.gz
          DESTINATION /usr/share/doc/quira-asistencia)
  # No debug information and no build machine's paths in what is shipped.
  set(CPACK_STRIP_FILES TRUE)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Estación de asistencia con lectura de carnet QR")
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-translations-l10n, ca-certificates")
  # dpkg-shlibdeps reads the NEEDED entries, which do not name the libraries opened on
  # first use (cmake/FirstUse.cmake): their packages are added here.
  get_property(first_use_files GLOBAL PROPERTY STATION_FIRST_USE_FILES)
  find_program(DPKG_QUERY dpkg-query)
  foreach(file ${first_use_files})
    if(NOT DPKG_QUERY)
      message(WARNING "no dpkg-query: the package will not name the package of ${file}")
      continue()
    endif()
    file(REAL_PATH ${file} real)
    execute_process(COMMAND ${DPKG_QUERY} -S ${real}
                    OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET)
    string(REGEX MATCH "^([^:,]+)" owner "${owner}")
    if(NOT rc EQUAL 0 OR NOT owner)
      message(WARNING "no Debian package holds ${real}: the package will not name it")
      continue()
    endif()
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${owner}")
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/linux/postinst
      ${PROJECT_SOURCE_DIR}/packaging/linux/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  include(CPack)
endif()
