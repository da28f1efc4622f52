# Sanitizer builds, chosen by VELMORA_SANITIZE:
#   OFF                       none
#   ON or address,undefined   AddressSanitizer (with its leak checker) and UndefinedBehaviorSanitizer
#   thread                    ThreadSanitizer, for the tests labelled "concurrency" (velmora.cmake)
#
# Every test of such a build runs with the sanitizer options set here, through CTest, so that a
# plain `ctest` in the build directory checks what CI checks. The options are put in front of any
# the developer has set (ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS, LSAN_OPTIONS): a later option wins, so the
# developer's own settings win where they differ.
#
# Reports go to files in <build>/sanitizer-reports rather than to standard error: the end-to-end
# tests run the sanitized executable as a child whose standard error is read as log lines, and a
# report there would be lost whenever the test does not look at the child's exit status (a child
# killed at the end of a suite, say). A fixture empties the folder before the first test and fails
# after the last one, printing every report, when anything was written. A sanitizer stops the
# process at its first report with exit status 66, which no test expects of the executable.
#
# GCC's UndefinedBehaviorSanitizer runtime is a library of its own beside AddressSanitizer's, and
# the report file it is given ends up set in AddressSanitizer's copy, so its reports still go to
# standard error. A test binary's own report is then in CTest's output; support::Process copies a
# child's report into the folder (VELMORA_SANITIZER_REPORTS names it).
set(VELMORA_SANITIZE OFF CACHE STRING
  "Sanitizers: OFF, ON or address,undefined (AddressSanitizer and UndefinedBehaviorSanitizer), thread (ThreadSanitizer)")
set_property(CACHE VELMORA_SANITIZE PROPERTY STRINGS OFF address,undefined thread)

string(TOLOWER "${VELMORA_SANITIZE}" velmora_sanitize)
set(VELMORA_SANITIZERS "")
if(velmora_sanitize STREQUAL "thread")
  set(VELMORA_SANITIZERS thread)
elseif(velmora_sanitize MATCHES "^(on|true|yes|1|address,undefined|undefined,address)$")
  set(VELMORA_SANITIZERS address,undefined)
elseif(velmora_sanitize)
  message(FATAL_ERROR
    "VELMORA_SANITIZE=${VELMORA_SANITIZE}: expected OFF, ON, address,undefined or thread")
endif()

set(VELMORA_SANITIZER_REPORTS ${PROJECT_BINARY_DIR}/sanitizer-reports)
set(VELMORA_SANITIZER_ENV "")
if(VELMORA_SANITIZERS)
  # -O1 whatever the build type (a later -O wins): the sanitizers' own recommendation, and it
  # halves the compile time of an instrumented file against -O3, the largest part of CI's time.
  add_compile_options(-O1)
  # Quoted, so that a build directory with spaces in its path still parses.
  set(velmora_common "log_path='${VELMORA_SANITIZER_REPORTS}/report':exitcode=66")
  list(APPEND VELMORA_SANITIZER_ENV "VELMORA_SANITIZER_REPORTS=set:${VELMORA_SANITIZER_REPORTS}")
  if(VELMORA_SANITIZERS STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
    # second_deadlock_stack: a lock-order report shows where both locks were taken, not just one.
    list(APPEND VELMORA_SANITIZER_ENV
      "TSAN_OPTIONS=string_prepend:${velmora_common}:halt_on_error=1:second_deadlock_stack=1:suppressions='${PROJECT_SOURCE_DIR}/tests/tsan.supp':")
  else()
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    # The stack-use-after-return check finds references to a returned frame's locals, which the
    # default misses; the initialization-order checks find a global read before its constructor
    # ran in another file.
    list(APPEND VELMORA_SANITIZER_ENV
      "ASAN_OPTIONS=string_prepend:${velmora_common}:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:"
      "UBSAN_OPTIONS=string_prepend:${velmora_common}:halt_on_error=1:print_stacktrace=1:"
      "LSAN_OPTIONS=string_prepend:suppressions='${PROJECT_SOURCE_DIR}/tests/lsan.supp':print_suppressions=0:")
  endif()

  add_test(NAME velmora_sanitizer_reports_clear
    COMMAND ${CMAKE_COMMAND} -DREPORTS=${VELMORA_SANITIZER_REPORTS} -DMODE=clear -P
            ${PROJECT_SOURCE_DIR}/cmake/sanitizer_reports.cmake)
  add_test(NAME velmora_sanitizer_reports
    COMMAND ${CMAKE_COMMAND} -DREPORTS=${VELMORA_SANITIZER_REPORTS} -DMODE=check -P
            ${PROJECT_SOURCE_DIR}/cmake/sanitizer_reports.cmake)
  set_tests_properties(velmora_sanitizer_reports_clear PROPERTIES
    FIXTURES_SETUP velmora_sanitizer_reports)
  set_tests_properties(velmora_sanitizer_reports PROPERTIES
    FIXTURES_CLEANUP velmora_sanitizer_reports)

  # A program with a planted fault of each kind, run with the options above: a build or an option
  # that stopped the sanitizers from reporting would otherwise pass every test unnoticed.
  add_executable(velmora_sanitizer_canary ${PROJECT_SOURCE_DIR}/tests/sanitizers/canary.cpp)
  set(canary_work ${PROJECT_BINARY_DIR}/sanitizer-canary)
  set(ubsan_reports folder)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(ubsan_reports stderr)
  endif()
  add_test(NAME velmora_sanitizer_canary
    COMMAND ${CMAKE_COMMAND} -DCANARY=$<TARGET_FILE:velmora_sanitizer_canary>
            -DSANITIZERS=${VELMORA_SANITIZERS} -DUBSAN_REPORTS=${ubsan_reports}
            -DWORK=${canary_work} -DCHECK=${PROJECT_SOURCE_DIR}/cmake/sanitizer_reports.cmake -P
            ${PROJECT_SOURCE_DIR}/cmake/sanitizer_canary_test.cmake)
  # The canary's reports go to a folder of its own (a later log_path wins), not to the build's.
  set(canary_env ${VELMORA_SANITIZER_ENV})
  foreach(var IN ITEMS ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS)
    list(APPEND canary_env "${var}=string_append::log_path='${canary_work}/report'")
  endforeach()
  set_tests_properties(velmora_sanitizer_canary PROPERTIES
    ENVIRONMENT_MODIFICATION "${canary_env}")
endif()

# velmora_sanitized_test(NAME): gives test NAME the sanitizer options and the report check of this
# build; nothing in a build without sanitizers.
function(velmora_sanitized_test name)
  if(VELMORA_SANITIZERS)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT_MODIFICATION "${VELMORA_SANITIZER_ENV}"
      FIXTURES_REQUIRED velmora_sanitizer_reports)
  endif()
endfunction()
