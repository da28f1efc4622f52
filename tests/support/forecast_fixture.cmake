# Forecast files with real winds, and a tool that serves them through the mirror for tests that
# are not written in C++ (the browser test). The tool is written to the top of the build
# directory beside velmora-api.
velmora_library(velmora_test_forecast
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/forecast_fixture.cpp
  DEPS velmora_test_grib velmora_internal_pkg_grib velmora_pkg_core)
add_executable(velmora-forecast-fixture ${CMAKE_CURRENT_LIST_DIR}/forecast_fixture_main.cpp)
target_include_directories(velmora-forecast-fixture PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(velmora-forecast-fixture PRIVATE velmora_test_forecast velmora_test_mirror
  velmora_test_process Threads::Threads)
set_target_properties(velmora-forecast-fixture PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
