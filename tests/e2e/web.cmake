# The planning page's settings in the real executable: off by default, on at "/", a refused tile
# URL stopping the start.
velmora_test(velmora_e2e_web
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_test.cpp
  DEPS velmora_test_http velmora_test_api_env velmora_test_redis velmora_test_process
  LABELS e2e web)
add_dependencies(velmora_e2e_web velmora-api)
