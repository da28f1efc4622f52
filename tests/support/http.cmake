# A raw HTTP/1.1 client over real sockets, for tests of the HTTP layer and end-to-end tests.
velmora_library(velmora_test_http
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  DEPS velmora_pkg_core)
