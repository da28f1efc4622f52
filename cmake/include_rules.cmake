# The rules about which code may include which, as functions the checks below share. Each check is
# a script run by CTest with -DSOURCE=<repository> (and the package order as -DPACKAGES=a;b;...):
#
#   include_direction_test.cmake   a package includes only itself and the packages before it in
#                                  the top-level VELMORA_PACKAGES list, so includes point one way
#                                  (pkg/ before internal/, the components before the entry point);
#                                  a test may also include the shared test support;
#   grib_include_order_test.cmake  inside the weather package, its folders use each other in one
#                                  direction (see internal/pkg/grib/README.md);
#   private_headers_test.cmake     a header in a detail/ folder is private to the folder that
#                                  holds that detail/: nothing outside it includes the header.
#
# Only project includes ("path/from/the/root.h") are judged; system headers are not.

# The quoted includes of file, in order.
function(velmora_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(result "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" inc "${line}")
    list(APPEND result "${inc}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The C++ sources and headers under dir (relative to SOURCE), as paths relative to SOURCE.
function(velmora_sources dir out)
  file(GLOB_RECURSE files RELATIVE ${SOURCE} ${SOURCE}/${dir}/*.h ${SOURCE}/${dir}/*.cpp)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# The position in packages of the package that path (relative to SOURCE) belongs to: the longest
# package folder that holds it (internal/transport/rest/handler/x.h is the handler's, not the
# transport's). -1 for a path outside every package.
function(velmora_package_index path packages out)
  set(best -1)
  set(best_length 0)
  set(i 0)
  foreach(pkg IN LISTS packages)
    string(LENGTH "${pkg}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL "${pkg}/" AND length GREATER best_length)
      set(best ${i})
      set(best_length ${length})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

# Fails with the offences, one per line, when there are any.
function(velmora_report offences what)
  if(offences)
    list(JOIN offences "\n" text)
    message(FATAL_ERROR "${what}:\n${text}")
  endif()
endfunction()
