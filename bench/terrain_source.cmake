# The generated global elevation GeoTIFF shared by the terrain and predict benchmarks.
add_library(velmora_bench_terrain_source STATIC ${CMAKE_CURRENT_LIST_DIR}/terrain_source.cpp)
target_include_directories(velmora_bench_terrain_source PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora_bench_terrain_source PUBLIC tiff geotiff)
