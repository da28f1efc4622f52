# The parameters of the standard flight that tests of predictions fly.
velmora_library(velmora_test_flight_params
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flight_params.cpp
  DEPS velmora_pkg_rest velmora_pkg_core)
