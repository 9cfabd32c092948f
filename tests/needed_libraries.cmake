# The station's executable names neither OpenCV's capture nor its image files among the
# libraries it needs: the capture comes with the capture module, loaded when a camera is
# first opened, and the station reads no image file through OpenCV. The capture module
# (the Linux one, where this runs) reads the camera itself: it names libjpeg, which also
# shows that the reading below sees its libraries, and neither of OpenCV's two. On Linux
# (ON_FIRST_USE set) neither the station nor the tests that stand in for it name libcurl
# or libxlsxwriter either: those are opened on first use.
# With the camera panel's module (CAMERA_MODULE set, Linux), the station names none of
# OpenCV nor the decoder: the module does.
#   cmake -DREADELF=... -DSTATION=... -DMODULE=... [-DCAMERA_MODULE=file]
#         [-DON_FIRST_USE=exe;exe -DLINKED=exe] -P needed_libraries.cmake

function(needed_of file out)
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${file}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" lines "${dyn}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Fails when `file` names any of the libraries that follow (names without "lib").
function(refuse_needed file)
  needed_of(${file} needed)
  foreach(library ${ARGN})
    if(needed MATCHES "lib${library}[.]")
      message(FATAL_ERROR "${file} needs lib${library}: ${needed}")
    endif()
  endforeach()
endfunction()

needed_of(${STATION} station)
refuse_needed(${STATION} opencv_videoio opencv_imgcodecs)
if(ON_FIRST_USE)
  foreach(executable ${STATION} ${ON_FIRST_USE})
    refuse_needed(${executable} curl xlsxwriter)
  endforeach()
  # The client's own tests link libcurl as usual, and the reading must find it there.
  needed_of(${LINKED} linked)
  if(NOT linked MATCHES "libcurl[.]")
    message(FATAL_ERROR "${LINKED} does not name libcurl: ${linked}")
  endif()
endif()
if(CAMERA_MODULE)
  refuse_needed(${STATION} opencv_core opencv_imgproc ZXing)
  needed_of(${CAMERA_MODULE} camera)
  if(NOT camera MATCHES "libopencv_core[.]")
    message(FATAL_ERROR "the camera panel's module does not name libopencv_core: ${camera}")
  endif()
endif()
needed_of(${MODULE} module)
if(NOT module MATCHES "libjpeg[.]")
  message(FATAL_ERROR "the capture module does not name libjpeg: ${module}")
endif()
refuse_needed(${MODULE} opencv_videoio opencv_imgcodecs)
list(LENGTH station count)
message(STATUS "the station needs ${count} libraries, none of OpenCV's capture or image files")
