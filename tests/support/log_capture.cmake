# A logger writing into memory and its entries parsed as JSON, for tests of what components log.
velmora_library(velmora_test_logcapture
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_capture.cpp
  DEPS velmora_pkg_logger velmora_test_process GTest::gtest)
