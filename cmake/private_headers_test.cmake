# Fails when a file includes a header of a detail/ folder from outside the folder that holds that
# detail/ (internal/pkg/grib/decode/detail/x.h is for internal/pkg/grib/decode/ alone): such
# headers are the private parts of their folder, free to change with it. Run by CTest with
# -DSOURCE=<repo>.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/include_rules.cmake)
set(offences "")
foreach(top IN ITEMS cmd internal pkg web tests fuzz bench)
  velmora_sources(${top} files)
  foreach(f IN LISTS files)
    velmora_includes(${SOURCE}/${f} includes)
    foreach(inc IN LISTS includes)
      if(inc MATCHES "^(.*)/detail/")
        set(owner "${CMAKE_MATCH_1}/")
        string(LENGTH "${owner}" length)
        string(SUBSTRING "${f}" 0 ${length} head)
        if(NOT head STREQUAL owner)
          list(APPEND offences "${f} includes ${inc}, private to ${owner}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
velmora_report("${offences}" "private headers included from outside their folder")
