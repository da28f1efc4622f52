# Wind extraction from a warm cube.
add_executable(extract_bench ${CMAKE_CURRENT_LIST_DIR}/extract_bench.cpp)
target_link_libraries(extract_bench PRIVATE velmora_internal_pkg_grib benchmark::benchmark)
