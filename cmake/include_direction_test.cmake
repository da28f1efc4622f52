# Fails when a file under pkg/ includes anything under internal/: general-purpose packages must not
# depend on the service's own, so that includes point one way (cmd -> internal -> pkg ->
# pkg/core). Run by CTest with -DSOURCE=<repo>.
file(GLOB_RECURSE files ${SOURCE}/pkg/*.h ${SOURCE}/pkg/*.cpp)
set(offenders "")
foreach(f IN LISTS files)
  file(STRINGS ${f} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]internal/")
  if(hits)
    file(RELATIVE_PATH rel ${SOURCE} ${f})
    list(APPEND offenders "${rel}: ${hits}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n" text)
  message(FATAL_ERROR "files under pkg/ include the service's own code:\n${text}")
endif()
