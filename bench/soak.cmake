# Soak run of the scan window against the development server; run by hand (`soak
# [seconds]`), never by ctest.
if(TARGET station_ui AND STATION_WITH_ZXING AND TARGET devserver_test_support AND TARGET unit_common)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  add_executable(soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp ${PROJECT_SOURCE_DIR}/tests/unit/scanner/qr_synth.cpp)
  target_include_directories(soak PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit/scanner)
  target_compile_definitions(soak PRIVATE ZX_USE_UTF8=1 STATION_TEST_QR_WRITER=1)
  target_link_libraries(soak PRIVATE station_ui unit_common devserver_test_support ZXing::ZXing Qt6::Test
                        station_warnings)
endif()
