# The terrain setting in the real executable: a GeoTIFF made by gdal_translate, prepared at the
# first start and reused at the next, flights that land on it, the ground route, and files that
# stop the start.
velmora_test(velmora_e2e_terrain
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/terrain_test.cpp
  DEPS velmora_test_process velmora_test_redis velmora_test_api_env velmora_test_http
       velmora_test_mirror velmora_test_forecast velmora_test_grib
  LABELS e2e
  TIMEOUT 240)
add_dependencies(velmora_e2e_terrain velmora-api)
