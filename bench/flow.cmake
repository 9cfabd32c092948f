# Scan window: drawing one preview frame, and a card's way from the camera to its look-up.
if(TARGET station_ui AND STATION_WITH_ZXING)
  add_executable(flow_bench ${CMAKE_CURRENT_LIST_DIR}/flow_bench.cpp
                            ${PROJECT_SOURCE_DIR}/tests/unit/scanner/qr_synth.cpp)
  target_include_directories(flow_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit/scanner ${PROJECT_SOURCE_DIR}/tests/ui)
  target_compile_definitions(flow_bench PRIVATE ZX_USE_UTF8=1 STATION_TEST_QR_WRITER=1)
  target_link_libraries(flow_bench PRIVATE station_ui ZXing::ZXing station_warnings)
endif()
