# One interface target that every project target links for its warning flags.
# CI builds turn the warnings into errors; it stays off by default so that a newer
# compiler's new warning does not stop someone building a release.
option(STATION_WARNINGS_AS_ERRORS "Treat warnings in the project's own code as errors" OFF)

add_library(station_warnings INTERFACE)
if(MSVC)
  target_compile_options(station_warnings INTERFACE /W4 /permissive- /utf-8)
  if(STATION_WARNINGS_AS_ERRORS)
    target_compile_options(station_warnings INTERFACE /WX)
  endif()
else()
  target_compile_options(station_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor)
  if(STATION_WARNINGS_AS_ERRORS)
    target_compile_options(station_warnings INTERFACE -Werror)
  endif()
endif()
