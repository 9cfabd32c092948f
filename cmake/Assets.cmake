# The assets folder of the build tree: the logo and the PDF export's font with its
# licence. A development run reads its assets from here (see config::init_paths) and the
# install step copies them beside the installed executable.
#
# The font (Liberation Sans 2.x, regular and bold, SIL Open Font License) is not kept in
# the source tree: it is taken from the build machine. On Debian the package
# fonts-liberation2 provides it; elsewhere (Windows) point STATION_PDF_FONT_DIR at a
# folder holding the two .ttf files and their LICENSE file.

set(STATION_ASSETS_BUILD_DIR ${PROJECT_BINARY_DIR}/assets)

if(UNIX AND NOT APPLE)
  set(_font_dir_default /usr/share/fonts/truetype/liberation2)
  set(_font_license_default /usr/share/doc/fonts-liberation2/copyright)
else()
  set(_font_dir_default "")
  set(_font_license_default "")
endif()
set(STATION_PDF_FONT_DIR "${_font_dir_default}" CACHE PATH
    "Folder holding LiberationSans-Regular.ttf and LiberationSans-Bold.ttf (Liberation 2.x)")
set(STATION_PDF_FONT_LICENSE "${_font_license_default}" CACHE FILEPATH
    "The fonts' licence file (empty: LICENSE in STATION_PDF_FONT_DIR)")

set(_font_license "${STATION_PDF_FONT_LICENSE}")
if(_font_license STREQUAL "")
  set(_font_license "${STATION_PDF_FONT_DIR}/LICENSE")
endif()

set(STATION_ASSET_FILES "")
foreach(_font LiberationSans-Regular.ttf LiberationSans-Bold.ttf)
  if(NOT EXISTS "${STATION_PDF_FONT_DIR}/${_font}")
    message(FATAL_ERROR "The PDF export's font ${_font} is not in STATION_PDF_FONT_DIR "
            "(\"${STATION_PDF_FONT_DIR}\"). On Debian install fonts-liberation2 "
            "(scripts/setup does); elsewhere set STATION_PDF_FONT_DIR to the folder of the "
            "Liberation Fonts 2.x TTF release.")
  endif()
  configure_file("${STATION_PDF_FONT_DIR}/${_font}" ${STATION_ASSETS_BUILD_DIR}/${_font} COPYONLY)
  list(APPEND STATION_ASSET_FILES ${STATION_ASSETS_BUILD_DIR}/${_font})
endforeach()
if(NOT EXISTS "${_font_license}")
  message(FATAL_ERROR "The PDF export font's licence file \"${_font_license}\" does not exist: "
          "set STATION_PDF_FONT_LICENSE.")
endif()
configure_file("${_font_license}" ${STATION_ASSETS_BUILD_DIR}/LiberationSans-LICENSE.txt COPYONLY)
list(APPEND STATION_ASSET_FILES ${STATION_ASSETS_BUILD_DIR}/LiberationSans-LICENSE.txt)

# The logo is optional at run time.
if(EXISTS ${PROJECT_SOURCE_DIR}/assets/quira.png)
  configure_file(${PROJECT_SOURCE_DIR}/assets/quira.png ${STATION_ASSETS_BUILD_DIR}/quira.png COPYONLY)
  list(APPEND STATION_ASSET_FILES ${STATION_ASSETS_BUILD_DIR}/quira.png)
endif()
