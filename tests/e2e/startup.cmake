# Start-up, configuration failures and the orderly stop of the real executable.
velmora_test(velmora_e2e_startup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
  DEPS velmora_test_process velmora_test_redis velmora_test_api_env
  LABELS e2e
  TIMEOUT 180)
add_dependencies(velmora_e2e_startup velmora-api)
