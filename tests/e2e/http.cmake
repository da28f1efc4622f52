# The HTTP API of the real executable through raw sockets.
velmora_test(velmora_e2e_http
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp
  DEPS velmora_test_process velmora_test_redis velmora_test_api_env velmora_test_http
  LABELS e2e concurrency
  TIMEOUT 180)
add_dependencies(velmora_e2e_http velmora-api)
