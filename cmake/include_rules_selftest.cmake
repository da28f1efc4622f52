# The include checks catch what they are for: each runs on a small tree made here with one
# offence of its kind and must fail naming it, and on the same tree without the offence must pass.
# Run by CTest with -DWORK=<scratch dir>.
cmake_minimum_required(VERSION 3.25)
set(checks ${CMAKE_CURRENT_LIST_DIR})

function(tree_file path text)
  file(WRITE ${WORK}/tree/${path} "${text}\n")
endfunction()

# Runs check on the tree; want is "" for a pass, else a text the failure must show.
function(expect check want)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${WORK}/tree "-DPACKAGES=pkg/a;internal/b;internal/pkg/grib"
            -P ${checks}/${check}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(want STREQUAL "")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${check} failed on a tree without offences:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "${check} passed a tree where ${want}")
  elseif(NOT err MATCHES "${want}")
    message(FATAL_ERROR "${check} failed without naming ${want}:\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
tree_file(pkg/a/a.h "#pragma once")
tree_file(internal/b/b.h "#pragma once\n#include \"pkg/a/a.h\"")
tree_file(internal/b/b_test.cpp "#include \"internal/b/b.h\"\n#include \"tests/support/s.h\"")
tree_file(internal/pkg/grib/util.h "#pragma once")
tree_file(internal/pkg/grib/grib.h "#pragma once\n#include \"internal/pkg/grib/decode/d.h\"")
tree_file(internal/pkg/grib/decode/d.h "#pragma once\n#include \"internal/pkg/grib/util.h\"")
tree_file(internal/pkg/grib/decode/d.cpp "#include \"internal/pkg/grib/decode/detail/p.h\"")
tree_file(internal/pkg/grib/decode/detail/p.h "#pragma once")
tree_file(internal/pkg/grib/cubes/c.h "#pragma once\n#include \"internal/pkg/grib/decode/d.h\"")
foreach(check IN ITEMS include_direction_test.cmake grib_include_order_test.cmake
                       private_headers_test.cmake)
  expect(${check} "")
endforeach()

tree_file(pkg/a/bad.h "#include \"internal/b/b.h\"")
expect(include_direction_test.cmake "pkg/a/bad.h includes internal/b/b.h")
file(REMOVE ${WORK}/tree/pkg/a/bad.h)

tree_file(internal/pkg/grib/decode/bad.h "#include \"internal/pkg/grib/grib.h\"")
expect(grib_include_order_test.cmake "internal/pkg/grib/decode/bad.h \\(decode\\) includes")
file(REMOVE ${WORK}/tree/internal/pkg/grib/decode/bad.h)
tree_file(internal/pkg/grib/util.cpp "#include \"internal/pkg/grib/cubes/c.h\"")
expect(grib_include_order_test.cmake "internal/pkg/grib/util.cpp \\(vocabulary\\) includes")
file(REMOVE ${WORK}/tree/internal/pkg/grib/util.cpp)

tree_file(internal/pkg/grib/cubes/bad.cpp "#include \"internal/pkg/grib/decode/detail/p.h\"")
expect(private_headers_test.cmake "internal/pkg/grib/cubes/bad.cpp includes")
file(REMOVE_RECURSE ${WORK})
