# A longer forecast horizon in the real executable: the cube and heights files of its steps under
# the horizon's own names, and a flight launched after the default 48 hours.
velmora_test(velmora_e2e_horizon
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/horizon_test.cpp
  DEPS velmora_test_process velmora_test_redis velmora_test_api_env velmora_test_http
       velmora_test_mirror velmora_test_forecast velmora_internal_pkg_grib
  LABELS e2e
  TIMEOUT 240)
add_dependencies(velmora_e2e_horizon velmora-api)
