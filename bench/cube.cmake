# Cube assembly against the disk's sequential write limit (scripts/bench-cube runs it).
add_executable(cube_bench ${CMAKE_CURRENT_LIST_DIR}/cube_bench.cpp)
target_include_directories(cube_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(cube_bench PRIVATE velmora_bench_gfs_cycle velmora_internal_pkg_grib
  eccodes)
