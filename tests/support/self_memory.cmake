# This process's file mappings and resident memory, read from /proc/self.
velmora_library(velmora_test_self_memory
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/self_memory.cpp
  DEPS velmora_pkg_core)
