# Flight predictions on a warm, full-size cube of realistic winds.
add_executable(predict_bench ${CMAKE_CURRENT_LIST_DIR}/predict_bench.cpp)
target_link_libraries(predict_bench PRIVATE velmora_bench_terrain_source
  velmora_internal_pkg_predict velmora_internal_pkg_ensemble velmora_internal_pkg_terrain velmora_internal_pkg_track benchmark::benchmark)
