# The components of the real executable: construction failures, scheduler, a whole update.
velmora_test(velmora_e2e_wiring
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wiring_test.cpp
  DEPS velmora_test_process velmora_test_redis velmora_test_api_env velmora_test_mirror
  LABELS e2e concurrency
  TIMEOUT 180)
add_dependencies(velmora_e2e_wiring velmora-api)
