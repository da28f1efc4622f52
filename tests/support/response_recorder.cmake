#An in - memory response writer for tests of the API server's handlers.
velmora_library(velmora_test_recorder SOURCES ${CMAKE_CURRENT_LIST_DIR} /
                response_recorder.cpp DEPS velmora_pkg_rest)
