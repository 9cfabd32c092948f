# One interface target that every project target links for its warning flags.
add_library(station_warnings INTERFACE)
if(MSVC)
  target_compile_options(station_warnings INTERFACE /W4 /permissive- /utf-8)
else()
  target_compile_options(station_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor)
endif()
