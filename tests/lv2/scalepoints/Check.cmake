# One case of the scale-point step, run by CTest:
#   cmake -DINPUT=x.ttl -DCHOICES=a,b -DWORK=dir [-DFROM=text -DTO=text] [-DEXPECTED=y.ttl] -P Check.cmake
# Runs the step on a copy of INPUT (with FROM replaced by TO first, when given). With EXPECTED the
# step must succeed and write exactly EXPECTED; without it the step must fail and leave the copy
# untouched, as a build would stop before anything used the file.

file(READ "${INPUT}" text)
if(DEFINED FROM)
  string(REPLACE "${FROM}" "${TO}" changed "${text}")
  if(changed STREQUAL text)
    message(FATAL_ERROR "the case's FROM text is not in ${INPUT}")
  endif()
  set(text "${changed}")
endif()
file(MAKE_DIRECTORY "${WORK}")
set(copy "${WORK}/dsp.ttl")
file(WRITE "${copy}" "${text}")

execute_process(
  COMMAND ${CMAKE_COMMAND} -DTTL=${copy} -DCHOICES=${CHOICES} -P ${CMAKE_CURRENT_LIST_DIR}/../../../cmake/Lv2ScalePoints.cmake
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(READ "${copy}" after)

if(DEFINED EXPECTED)
  file(READ "${EXPECTED}" want)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the step failed:\n${output}")
  endif()
  if(NOT after STREQUAL want)
    message(FATAL_ERROR "the step wrote something other than ${EXPECTED}:\n${after}")
  endif()
else()
  if(result EQUAL 0)
    message(FATAL_ERROR "the step accepted a file it should have refused")
  endif()
  if(NOT after STREQUAL text)
    message(FATAL_ERROR "the step changed the file it refused")
  endif()
  message(STATUS "refused as expected: ${output}")
endif()
