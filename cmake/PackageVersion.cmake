# The package's version and its changelog entry: the project's version, then the number
# of commits in the history and the time of packaging (UTC), so every package built
# sorts above the ones before it and apt upgrades a station to it:
#   1.0.0+412.20261229013000
# Run by CPack at packaging time (CPACK_PROJECT_CONFIG_FILE), and once at configure
# time so that a plain install has a changelog too. Expects CPACK_PACKAGE_VERSION (the
# project's version), CPACK_STATION_SOURCE_DIR, CPACK_STATION_DOC_DIR (where the
# changelog is written) and CPACK_PACKAGE_CONTACT.

set(_count 0)
set(_commit "")
find_program(_git git)
if(_git AND EXISTS "${CPACK_STATION_SOURCE_DIR}/.git")
  execute_process(COMMAND ${_git} -C "${CPACK_STATION_SOURCE_DIR}" rev-list --count HEAD
                  OUTPUT_VARIABLE _count OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0 OR NOT _count MATCHES "^[0-9]+$")
    set(_count 0)
  endif()
  execute_process(COMMAND ${_git} -C "${CPACK_STATION_SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
string(TIMESTAMP _stamp "%Y%m%d%H%M%S" UTC)
# Only the project's version, never an earlier run's full package version.
string(REGEX REPLACE "\\+.*$" "" _base "${CPACK_PACKAGE_VERSION}")
set(CPACK_PACKAGE_VERSION "${_base}+${_count}.${_stamp}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}")

if(_commit STREQUAL "")
  set(_what "Built from a source tree without its history.")
else()
  set(_what "Built from commit ${_commit}.")
endif()
string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(MAKE_DIRECTORY "${CPACK_STATION_DOC_DIR}")
file(WRITE "${CPACK_STATION_DOC_DIR}/changelog"
     "quira-asistencia (${CPACK_PACKAGE_VERSION}) stable; urgency=medium\n\n"
     "  * Release ${CPACK_PACKAGE_VERSION}. ${_what}\n\n"
     " -- ${CPACK_PACKAGE_CONTACT}  ${_date}\n")
find_program(_gzip gzip)
if(NOT _gzip)
  message(FATAL_ERROR "gzip is needed to compress the package's changelog")
endif()
# -n: no name or time in the header, so the file depends on its text alone.
execute_process(COMMAND ${_gzip} -9nf "${CPACK_STATION_DOC_DIR}/changelog" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "could not compress ${CPACK_STATION_DOC_DIR}/changelog")
endif()
