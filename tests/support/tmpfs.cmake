# A tmpfs mounted by a test in a mount namespace of its own, for tests of a disk that fills up.
velmora_library(velmora_test_tmpfs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tmpfs.cpp
  DEPS velmora_pkg_core)
