# Fails when a package includes a package listed after it in VELMORA_PACKAGES (the top-level
# CMakeLists.txt keeps them in dependency order), so that includes point one way: pkg/ never
# includes internal/, and no component includes the ones built on it. Tests (*_test.cpp) may also
# include the shared test support, which is listed late because it starts the real components.
# Run by CTest with -DSOURCE=<repo> -DPACKAGES=<the list>.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/include_rules.cmake)
set(offences "")
foreach(pkg IN LISTS PACKAGES)
  velmora_package_index("${pkg}/x" "${PACKAGES}" own)
  velmora_sources(${pkg} files)
  foreach(f IN LISTS files)
    velmora_package_index(${f} "${PACKAGES}" home)
    if(NOT home EQUAL own)
      continue()  # a package nested in this one judges its own files
    endif()
    velmora_includes(${SOURCE}/${f} includes)
    foreach(inc IN LISTS includes)
      velmora_package_index(${inc} "${PACKAGES}" used)
      if(used GREATER own)
        if(f MATCHES "_test\\.cpp$" AND inc MATCHES "^tests/support/")
          continue()
        endif()
        list(GET PACKAGES ${used} used_name)
        list(APPEND offences "${f} includes ${inc} (${used_name} comes after ${pkg})")
      endif()
    endforeach()
  endforeach()
endforeach()
velmora_report("${offences}" "includes against the package order of VELMORA_PACKAGES")
