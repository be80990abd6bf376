# Brings one image of another build folder up to date: the release build whose images the sanitizer
# build takes (PLATFORM_IMAGES_FROM). A folder not configured yet is configured as the release
# preset configures it.
#   cmake -DSOURCE=<source tree> -DBUILD=<build folder> -DTARGET=<image target> -P BuildImageElsewhere.cmake
if(NOT EXISTS ${BUILD}/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} --preset release RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring ${BUILD} (cmake --preset release) failed")
  endif()
endif()
# Quiet unless it fails: the image is up to date there in most builds.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${TARGET} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building ${TARGET} in ${BUILD} failed:\n${out}")
endif()
