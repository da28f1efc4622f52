# Child processes with their output read as lines and JSON (for end-to-end tests), and
# temporary directories.
velmora_library(velmora_test_process
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_value.cpp
    ${CMAKE_CURRENT_LIST_DIR}/temp_dir.cpp
  DEPS velmora_pkg_core Threads::Threads)
# The child-process runner's own test: what it does with a child's sanitizer report.
velmora_test(velmora_test_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  DEPS velmora_test_process)
