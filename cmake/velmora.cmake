# velmora_library(NAME SOURCES ... DEPS ...): a package's static library.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VELMORA_LIBRARIES ${name})
endfunction()

# velmora_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): a GoogleTest binary run by CTest.
# The label "concurrency" marks a test of code that runs on several threads at once. A
# ThreadSanitizer build builds and runs only those, as the whole suite under ThreadSanitizer
# would not fit CI's time: the others are left out of "all" and their tests disabled (still
# declared, so that CTest lists them as not run and their properties can still be set).
function(velmora_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VELMORA_BUILD_DIR=${PROJECT_BINARY_DIR};VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(VELMORA_SANITIZERS STREQUAL "thread" AND NOT "concurrency" IN_LIST ARG_LABELS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    set_tests_properties(${name} PROPERTIES DISABLED TRUE)
  endif()
  velmora_sanitized_test(${name})
endfunction()

# velmora_package(NAME DEPS ... [SUBDIRS dir ...] [TEST_DEPS ...] [LABELS ...]
# [CONCURRENCY_TESTS stem ...] [TIMEOUT s]): the usual package layout. Every *.cpp of the folder
# and of the SUBDIRS listed (paths relative to it, such as "decode" or "decode/detail") except
# *_test.cpp goes into the static library NAME; every *_test.cpp becomes a test binary of its own
# (NAME_<stem>, where a test in a subfolder has its path in the stem: "decode/decoder_test" is
# NAME_decode_decoder_test) linked with the library, TEST_DEPS and GoogleTest, labelled LABELS.
# The tests named by their stem in CONCURRENCY_TESTS ("scheduler_test", "detail/engine_test") are
# labelled "concurrency" as well (see velmora_test). Subfolders are listed rather than globbed so
# that a package folder may hold another package (internal/transport/rest holds handler/).
function(velmora_package name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;SUBDIRS;TEST_DEPS;LABELS;CONCURRENCY_TESTS" ${ARGN})
  set(sources "")
  set(tests "")
  foreach(dir IN ITEMS "." ${ARG_SUBDIRS})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    file(GLOB dir_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
    list(APPEND sources ${dir_sources})
    list(APPEND tests ${dir_tests})
  endforeach()
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    velmora_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set(stems "")
  foreach(test IN LISTS tests)
    file(RELATIVE_PATH stem ${CMAKE_CURRENT_SOURCE_DIR} ${test})
    string(REGEX REPLACE "\\.cpp$" "" stem ${stem})
    list(APPEND stems ${stem})
    set(labels ${ARG_LABELS})
    if(stem IN_LIST ARG_CONCURRENCY_TESTS)
      list(APPEND labels concurrency)
    endif()
    string(REPLACE "/" "_" target ${stem})
    velmora_test(${name}_${target} SOURCES ${test} DEPS ${name} ${ARG_TEST_DEPS}
      TIMEOUT ${ARG_TIMEOUT} LABELS ${labels})
  endforeach()
  # A misspelt or renamed stem would silently drop its test from the ThreadSanitizer run.
  foreach(stem IN LISTS ARG_CONCURRENCY_TESTS)
    if(NOT stem IN_LIST stems)
      message(FATAL_ERROR "${name}: CONCURRENCY_TESTS names ${stem}, but ${stem}.cpp does not exist")
    endif()
  endforeach()
endfunction()
