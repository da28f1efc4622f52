# The API's JSON codec: decoding a prediction body, encoding an error body.
add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
target_include_directories(json_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(json_bench PRIVATE velmora_pkg_rest benchmark::benchmark)
