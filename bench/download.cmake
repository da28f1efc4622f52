# Bytes and requests of one cycle's download, whole files against winds only (scripts/bench
# download runs it).
add_executable(download_bench ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp)
target_include_directories(download_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(download_bench PRIVATE velmora_bench_gfs_cycle velmora_internal_pkg_grib
  velmora_test_mirror velmora_pkg_httpclient)
