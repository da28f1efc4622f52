# A private redis-server on a free loopback port, for tests of the Redis adapter and e2e tests.
velmora_library(velmora_test_redis
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/redis_server.cpp
  DEPS velmora_pkg_core hiredis)
