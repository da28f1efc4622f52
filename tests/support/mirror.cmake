# The HTTP mirror of the forecast server layout, for download tests.
velmora_library(velmora_test_mirror
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mirror.cpp ${CMAKE_CURRENT_LIST_DIR}/grib_inventory.cpp
  DEPS velmora_pkg_core Threads::Threads)
