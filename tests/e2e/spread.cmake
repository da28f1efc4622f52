# Ensembles and launch windows through the real executable.
velmora_test(velmora_e2e_spread
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spread_test.cpp
  DEPS velmora_test_process velmora_test_redis velmora_test_api_env velmora_test_http
       velmora_test_mirror velmora_test_forecast velmora_test_grib
  LABELS e2e
  TIMEOUT 240)
add_dependencies(velmora_e2e_spread velmora-api)
