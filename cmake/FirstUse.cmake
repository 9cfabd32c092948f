# Libraries the station's executable opens on first use instead of naming them (see
# src/support/first_use_library.h): on Linux, a target whose STATION_LIBRARIES_ON_FIRST_USE
# property is on links the small definitions that open libcurl and libxlsxwriter when
# first called; every other target links the libraries themselves.

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(STATION_FIRST_USE ON)
else()
  set(STATION_FIRST_USE OFF)
endif()

# The SONAME of the shared library `file`, the name the loader looks it up by.
function(station_soname file out)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file}
                  OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_QUIET)
  string(REGEX MATCH "SONAME[ \t]+([^ \t\r\n]+)" found "${dump}")
  if(NOT rc EQUAL 0 OR NOT found)
    message(FATAL_ERROR "cannot read the SONAME of ${file} (objdump: ${CMAKE_OBJDUMP})")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  # No NEEDED entry names it, so the package names its package (cmake/Packaging.cmake).
  set_property(GLOBAL APPEND PROPERTY STATION_FIRST_USE_FILES ${file})
endfunction()

# The file of the imported library `target`, whichever configuration it was imported for.
function(station_imported_file target out)
  foreach(suffix "" _RELEASE _RELWITHDEBINFO _NOCONFIG)
    get_target_property(file ${target} IMPORTED_LOCATION${suffix})
    if(file)
      set(${out} ${file} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no file for the imported library ${target}")
endfunction()

# `target` links `library` (PUBLIC or PRIVATE as `scope` says), or `on_first_use`
# instead in an executable that has STATION_LIBRARIES_ON_FIRST_USE on. The property is
# read on the executable being linked, however deep `target` lies beneath it.
function(station_link_on_first_use target scope library on_first_use)
  if(STATION_FIRST_USE)
    target_link_libraries(${target} ${scope}
      "$<IF:$<BOOL:$<TARGET_PROPERTY:STATION_LIBRARIES_ON_FIRST_USE>>,${on_first_use},${library}>")
  else()
    target_link_libraries(${target} ${scope} ${library})
  endif()
endfunction()
