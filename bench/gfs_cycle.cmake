# The full-size generated cycle shared by the cube and download benchmarks.
add_library(velmora_bench_gfs_cycle STATIC ${CMAKE_CURRENT_LIST_DIR}/gfs_cycle.cpp)
target_include_directories(velmora_bench_gfs_cycle PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_bench_gfs_cycle PUBLIC velmora_internal_pkg_grib velmora_test_grib)
