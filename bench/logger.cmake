# The logger's costs: a written line, an entry dropped by level, one dropped by sampling.
add_executable(logger_bench ${CMAKE_CURRENT_LIST_DIR}/logger_bench.cpp)
target_include_directories(logger_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(logger_bench PRIVATE velmora_pkg_logger benchmark::benchmark)
