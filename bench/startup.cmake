# Start-up of the station beside a bare Qt window on a virtual display; run by hand
# (`startup_bench --station EXE --bare EXE [--pairs N]`), never by ctest.
if(TARGET quira-asistencia)
  find_package(X11 QUIET)
  if(X11_xcb_FOUND)
    find_package(Qt6 REQUIRED COMPONENTS Widgets)
    add_executable(bare_qt_window ${CMAKE_CURRENT_LIST_DIR}/bare_qt_window.cpp)
    target_link_libraries(bare_qt_window PRIVATE Qt6::Widgets station_warnings)
    add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
    target_link_libraries(startup_bench PRIVATE X11::xcb station_warnings)
  else()
    message(STATUS "libxcb headers not found: startup_bench is not built")
  endif()
endif()
