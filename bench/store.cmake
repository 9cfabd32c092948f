# Offline store operations on stores of growing size (cached users and pending records).
add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_link_libraries(store_bench PRIVATE station_storage benchmark::benchmark station_warnings)
