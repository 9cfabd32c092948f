# Record export: 500 rows (the records panel's largest list) to XLSX and to PDF.
if(TARGET station_pdf)
  add_executable(export_bench ${CMAKE_CURRENT_LIST_DIR}/export_bench.cpp)
  target_link_libraries(export_bench PRIVATE station_pdf benchmark::benchmark station_warnings)
  target_compile_definitions(export_bench PRIVATE STATION_BUILD_ASSETS_DIR="${STATION_ASSETS_BUILD_DIR}")
endif()
