# The soak: velmora-soak runs the real executable under a steady mixed load while its weather
# updates run against the test mirror (scripts/soak runs it). Written to the top of the build
# directory beside velmora-api.
velmora_library(velmora_test_soak
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/soak_answer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/soak_figures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/soak_load.cpp
    ${CMAKE_CURRENT_LIST_DIR}/soak_requests.cpp
  DEPS velmora_test_http velmora_test_process velmora_internal_pkg_grib velmora_pkg_core
    Threads::Threads)
add_executable(velmora-soak ${CMAKE_CURRENT_LIST_DIR}/soak_main.cpp)
target_include_directories(velmora-soak PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora-soak PRIVATE velmora_test_soak velmora_test_forecast
  velmora_test_mirror velmora_test_redis velmora_test_process Threads::Threads)
set_target_properties(velmora-soak PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
# The parser and the check that judge the service's answers.
velmora_test(velmora_test_soak_answer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_answer_test.cpp
  DEPS velmora_test_soak)
velmora_test(velmora_test_soak_requests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_requests_test.cpp
  DEPS velmora_test_soak)
# A short soak, in every build but the ThreadSanitizer one (which runs only the concurrency
# tests): 20 s of load with an update every 8 s, the cube assembled again by the third.
if(NOT VELMORA_SANITIZERS STREQUAL "thread")
  add_test(NAME velmora_soak_short COMMAND velmora-soak 20)
  set_tests_properties(velmora_soak_short PROPERTIES LABELS "soak;e2e" TIMEOUT 180
    ENVIRONMENT "SOAK_RATE=200;SOAK_THREADS=3;SOAK_UPDATE_INTERVAL=8s;SOAK_ASSEMBLE_EVERY=2;SOAK_SEED=7")
  velmora_sanitized_test(velmora_soak_short)
else()
  set_target_properties(velmora-soak PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
