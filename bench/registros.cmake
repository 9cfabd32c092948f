# Records panel: showing a full list of 500 rows after a load.
if(TARGET station_ui)
  add_executable(registros_bench ${CMAKE_CURRENT_LIST_DIR}/registros_bench.cpp)
  target_link_libraries(registros_bench PRIVATE station_ui benchmark::benchmark station_warnings)
endif()
