# Hostile and broken clients against the real executable: smuggling, idle and slow connections,
# oversized requests, pipelining, a client that never reads, and the memory all of it takes.
velmora_test(velmora_e2e_abuse
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/abuse_test.cpp
  DEPS velmora_test_process velmora_test_redis velmora_test_api_env velmora_test_http
  LABELS e2e
  TIMEOUT 180)
add_dependencies(velmora_e2e_abuse velmora-api)
