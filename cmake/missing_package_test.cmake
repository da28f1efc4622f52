# Configures a copy of the top-level build files without any package folder and expects the
# configure step to fail naming the first missing package. Run by CTest with -DSOURCE=<repo>
# -DWORK=<scratch dir>.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/src)
file(COPY ${SOURCE}/CMakeLists.txt ${SOURCE}/cmake DESTINATION ${WORK}/src)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/build
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK})
if(rc EQUAL 0)
  message(FATAL_ERROR "configure succeeded although no package folder exists")
endif()
if(NOT err MATCHES "package pkg/core is listed but pkg/core/CMakeLists.txt does not exist")
  message(FATAL_ERROR "configure failed for another reason:\n${err}")
endif()
