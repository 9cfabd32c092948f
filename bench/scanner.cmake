# Scanning: the decode bench tool (manifest in, one line per frame out), a plain zxing-cpp
# reader with the same interface for comparison, the generator of the degraded frame set,
# the per-frame cost suite and the capture-loop rate check. Built, never run by ctest.
add_executable(qr_decode_bench ${CMAKE_CURRENT_LIST_DIR}/qr_decode_bench.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/bench_manifest.cpp)
target_link_libraries(qr_decode_bench PRIVATE station_scanner opencv_imgcodecs station_warnings)

if(STATION_WITH_ZXING)
  set(STATION_QR_SYNTH ${PROJECT_SOURCE_DIR}/tests/unit/scanner/qr_synth.cpp)
  set(STATION_QR_SYNTH_DIR ${PROJECT_SOURCE_DIR}/tests/unit/scanner)

  add_executable(qr_plain_bench ${CMAKE_CURRENT_LIST_DIR}/qr_plain_bench.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/bench_manifest.cpp)
  target_link_libraries(qr_plain_bench PRIVATE station_scanner opencv_imgcodecs ZXing::ZXing
                        station_warnings)
  target_compile_definitions(qr_plain_bench PRIVATE ZX_USE_UTF8=1)

  add_executable(make_qr_frames ${CMAKE_CURRENT_LIST_DIR}/make_qr_frames.cpp ${STATION_QR_SYNTH})
  target_include_directories(make_qr_frames PRIVATE ${STATION_QR_SYNTH_DIR})
  target_link_libraries(make_qr_frames PRIVATE station_scanner opencv_imgcodecs ZXing::ZXing
                        station_warnings)
  target_compile_definitions(make_qr_frames PRIVATE ZX_USE_UTF8=1 STATION_TEST_QR_WRITER=1)

  add_executable(scanner_bench ${CMAKE_CURRENT_LIST_DIR}/scanner_bench.cpp ${STATION_QR_SYNTH})
  target_include_directories(scanner_bench PRIVATE ${STATION_QR_SYNTH_DIR})
  target_link_libraries(scanner_bench PRIVATE station_scanner ZXing::ZXing benchmark::benchmark
                        station_warnings)
  target_compile_definitions(scanner_bench PRIVATE ZX_USE_UTF8=1 STATION_TEST_QR_WRITER=1)

  add_executable(capture_loop_bench ${CMAKE_CURRENT_LIST_DIR}/capture_loop_bench.cpp
                                    ${STATION_QR_SYNTH})
  target_include_directories(capture_loop_bench PRIVATE ${STATION_QR_SYNTH_DIR})
  target_link_libraries(capture_loop_bench PRIVATE station_scanner ZXing::ZXing station_warnings)
  target_compile_definitions(capture_loop_bench PRIVATE ZX_USE_UTF8=1 STATION_TEST_QR_WRITER=1)
endif()

# The large degraded set (ten kinds of trouble, graded) and the hand-held sequences.
if(STATION_WITH_ZXING)
  add_library(bench_degraded_frames STATIC ${CMAKE_CURRENT_LIST_DIR}/degraded_frames.cpp
                                           ${STATION_QR_SYNTH})
  target_include_directories(bench_degraded_frames PUBLIC ${STATION_QR_SYNTH_DIR}
                                                          ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(bench_degraded_frames PUBLIC ${OpenCV_LIBS} PRIVATE ZXing::ZXing
                        station_warnings)
  target_compile_definitions(bench_degraded_frames PRIVATE ZX_USE_UTF8=1
                             PUBLIC STATION_TEST_QR_WRITER=1)

  add_executable(make_degraded_frames ${CMAKE_CURRENT_LIST_DIR}/make_degraded_frames.cpp)
  target_link_libraries(make_degraded_frames PRIVATE bench_degraded_frames station_warnings)

  add_executable(make_sequences ${CMAKE_CURRENT_LIST_DIR}/make_sequences.cpp)
  target_link_libraries(make_sequences PRIVATE bench_degraded_frames station_warnings)
endif()

# OpenCV's WeChat QR reader as a second reference, only where its contrib module is
# already installed.
if(TARGET opencv_wechat_qrcode)
  add_executable(qr_wechat_bench ${CMAKE_CURRENT_LIST_DIR}/qr_wechat_bench.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/bench_manifest.cpp)
  target_link_libraries(qr_wechat_bench PRIVATE opencv_wechat_qrcode opencv_imgproc
                        opencv_imgcodecs opencv_core station_warnings)
endif()

if(STATION_WITH_ZXING)
  add_executable(sequence_bench ${CMAKE_CURRENT_LIST_DIR}/sequence_bench.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/bench_manifest.cpp)
  target_link_libraries(sequence_bench PRIVATE bench_degraded_frames station_scanner
                        station_warnings)
endif()
