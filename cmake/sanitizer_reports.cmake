# The sanitizer report folder of a build (see sanitizers.cmake). Run by CTest with
# -DREPORTS=<folder> and -DMODE=clear (empty it, before the first test) or -DMODE=check (print
# every report in it and fail when there is one, after the last test).
if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE ${REPORTS})
  file(MAKE_DIRECTORY ${REPORTS})
elseif(MODE STREQUAL "check")
  file(GLOB reports ${REPORTS}/*)
  if(reports)
    list(LENGTH reports count)
    foreach(report IN LISTS reports)
      file(READ ${report} text)
      message("==== ${report}\n${text}")
    endforeach()
    message(FATAL_ERROR "${count} sanitizer report(s) in ${REPORTS}")
  endif()
else()
  message(FATAL_ERROR "MODE=${MODE}: expected clear or check")
endif()
