# Soak run of the scan window against the development server; run by hand (`soak
# [seconds]`), never by ctest.
if(TARGET station_ui AND STATION_WITH_ZXING AND TARGET devserver_test_support AND TARGET unit_common)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  add_executable(soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp ${PROJECT_SOURCE_DIR}/tests/unit/scanner/qr_synth.cpp)
  target_include_directories(soak PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit/scanner ${PROJECT_SOURCE_DIR}/tests/ui)
  target_compile_definitions(soak PRIVATE ZX_USE_UTF8=1 STATION_TEST_QR_WRITER=1)
  target_link_libraries(soak PRIVATE station_ui unit_common devserver_test_support ZXing::ZXing Qt6::Test
                        station_warnings)

  # A day at the desk in compressed time (`day [--seed N] [--minutes M] [--people P]`):
  # the full day by hand, a two-minute day in the test command.
  add_executable(day ${CMAKE_CURRENT_LIST_DIR}/day.cpp ${CMAKE_CURRENT_LIST_DIR}/day_outage.cpp)
  target_include_directories(day PRIVATE ${PROJECT_SOURCE_DIR}/tests/ui)
  target_link_libraries(day PRIVATE station_ui unit_common devserver_test_support bench_degraded_frames
                        Qt6::Test station_warnings)
  # The real capture module, for the cameras the fake one leaves (station_rig.h).
  target_compile_definitions(soak PRIVATE
    STATION_BENCH_CAPTURE_MODULE="$<TARGET_FILE:station_capture>")
  target_compile_definitions(day PRIVATE
    STATION_BENCH_CAPTURE_MODULE="$<TARGET_FILE:station_capture>")
  add_test(NAME day_short COMMAND day --seed 1 --minutes 2 --people 120)
  set_tests_properties(day_short PROPERTIES LABELS "day" TIMEOUT 900 RUN_SERIAL TRUE)
endif()
