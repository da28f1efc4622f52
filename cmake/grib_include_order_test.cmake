# Fails when a folder of the weather package includes one it may not use. The jobs, in the order
# internal/pkg/grib/README.md gives:
#   vocabulary  util, cube, heights, mapped_file: the cycle, its names, the steps and levels,
#               the layouts of the cube and its heights file, and their read-only mappings;
#   decode      reading GRIB2 files and their inventories (vocabulary);
#   cubes       the cube files: assembly, decode pool, part files, retention (vocabulary, decode);
#   fetch       downloads, with the top-level downloader (vocabulary, decode, cubes);
#   live        the live dataset, with the top-level dataset (vocabulary);
#   service     grib itself: the dataset service (all of them).
# A test file belongs to the job of the file it tests. Run by CTest with -DSOURCE=<repo>.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/include_rules.cmake)
set(root internal/pkg/grib)

# The job of a path inside the weather package, or "" for one outside it.
function(grib_job path out)
  string(LENGTH "${root}/" length)
  string(SUBSTRING "${path}" 0 ${length} head)
  if(NOT head STREQUAL "${root}/")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${path}" ${length} -1 rel)
  if(rel MATCHES "^(decode|cubes|fetch|live)/")
    set(job ${CMAKE_MATCH_1})
  elseif(rel MATCHES "^(util|cube|mapped_file|heights)(_test)?\\.(h|cpp)$")
    set(job vocabulary)
  elseif(rel MATCHES "^dataset(_test)?\\.(h|cpp)$")
    set(job live)
  elseif(rel MATCHES "^downloader(_test)?\\.(h|cpp)$")
    set(job fetch)
  else()
    set(job service)
  endif()
  set(${out} ${job} PARENT_SCOPE)
endfunction()

set(may_vocabulary vocabulary)
set(may_decode vocabulary decode)
set(may_cubes vocabulary decode cubes)
set(may_fetch vocabulary decode cubes fetch)
set(may_live vocabulary live)
set(may_service vocabulary decode cubes fetch live service)

set(offences "")
velmora_sources(${root} files)
foreach(f IN LISTS files)
  grib_job(${f} job)
  velmora_includes(${SOURCE}/${f} includes)
  foreach(inc IN LISTS includes)
    grib_job(${inc} used)
    if(used AND NOT used IN_LIST may_${job})
      list(APPEND offences "${f} (${job}) includes ${inc} (${used})")
    endif()
  endforeach()
endforeach()
velmora_report("${offences}" "includes against the order of the weather package's folders")
