# Ground lookups on a prepared global 30" terrain grid, and the load that finds it prepared.
add_executable(terrain_bench ${CMAKE_CURRENT_LIST_DIR}/terrain_bench.cpp)
target_link_libraries(terrain_bench PRIVATE velmora_bench_terrain_source
  velmora_internal_pkg_terrain benchmark::benchmark)
