# Start-up time and idle memory of the real executable (scripts/bench startup runs it).
add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
target_include_directories(startup_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(startup_bench PRIVATE velmora_internal_pkg_grib velmora_test_http
  velmora_test_redis velmora_test_process)
