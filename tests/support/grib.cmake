# GRIB2 fixture writer: ecCodes for single-field messages, NCEP's g2c for multi-field ones.
velmora_library(velmora_test_grib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gribgen.cpp
  DEPS velmora_pkg_core eccodes g2c)
