# The station's executable names neither OpenCV's capture nor its image files among the
# libraries it needs: the capture comes with the capture module, loaded when a camera is
# first opened, and the station reads no image file through OpenCV. The module itself
# must name the capture library, which also shows that the reading below sees it.
#   cmake -DREADELF=... -DSTATION=... -DMODULE=... -P needed_libraries.cmake

function(needed_of file out)
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${file}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" lines "${dyn}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

needed_of(${STATION} station)
foreach(library opencv_videoio opencv_imgcodecs)
  if(station MATCHES "lib${library}")
    message(FATAL_ERROR "the station needs lib${library}: ${station}")
  endif()
endforeach()
needed_of(${MODULE} module)
if(NOT module MATCHES "libopencv_videoio")
  message(FATAL_ERROR "the capture module does not name libopencv_videoio: ${module}")
endif()
list(LENGTH station count)
message(STATUS "the station needs ${count} libraries, none of OpenCV's capture or image files")
