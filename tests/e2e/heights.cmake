# The heights setting in the real executable: the heights file built beside the cube, and a flight
# that climbs from the model's ground and ends on it, through the forecast's own air.
velmora_test(velmora_e2e_heights
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/heights_test.cpp
  DEPS velmora_test_process velmora_test_redis velmora_test_api_env velmora_test_http
       velmora_test_mirror velmora_test_forecast velmora_internal_pkg_grib
  LABELS e2e
  TIMEOUT 240)
add_dependencies(velmora_e2e_heights velmora-api)
