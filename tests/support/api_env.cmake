# The environment of an isolated velmora-api started by an end-to-end test.
velmora_library(velmora_test_api_env
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_env.cpp
  DEPS velmora_test_redis velmora_test_process velmora_test_http GTest::gtest)
