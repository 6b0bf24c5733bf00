# One case of the LV2 metadata step, run by CTest:
#   cmake -DINPUT=dir -DUNITS=a=hz,... -DLOGARITHMIC=a,... -DWORK=dir
#         [-DFILE=dsp|manifest -DFROM=text -DTO=text] [-DEXPECTED=dir] -P Check.cmake
# Runs the step on a copy of the bundle files in INPUT (with FROM replaced by TO in FILE first,
# when given). With EXPECTED the step must succeed and write exactly EXPECTED's files; without it
# the step must fail and leave both files untouched, as a build would stop before anything used
# them.

file(MAKE_DIRECTORY "${WORK}")
foreach(name dsp manifest)
  file(READ "${INPUT}/${name}.ttl" text)
  if(DEFINED FROM AND FILE STREQUAL name)
    string(REPLACE "${FROM}" "${TO}" changed "${text}")
    if(changed STREQUAL text)
      message(FATAL_ERROR "the case's FROM text is not in ${INPUT}/${name}.ttl")
    endif()
    set(text "${changed}")
  endif()
  set(before_${name} "${text}")
  file(WRITE "${WORK}/${name}.ttl" "${text}")
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -DBUNDLE=${WORK} -DURI=https://ovaudio.com/plugins/halvrin "-DVENDOR=Ov Audio"
          -DUNITS=${UNITS} -DLOGARITHMIC=${LOGARITHMIC}
          -P ${CMAKE_CURRENT_LIST_DIR}/../../../cmake/Lv2Metadata.cmake
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)

foreach(name dsp manifest)
  file(READ "${WORK}/${name}.ttl" after)
  if(DEFINED EXPECTED)
    file(READ "${EXPECTED}/${name}.ttl" want)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the step failed:\n${output}")
    endif()
    if(NOT after STREQUAL want)
      message(FATAL_ERROR "the step wrote something other than ${EXPECTED}/${name}.ttl:\n${after}")
    endif()
  else()
    if(result EQUAL 0)
      message(FATAL_ERROR "the step accepted files it should have refused")
    endif()
    if(NOT after STREQUAL before_${name})
      message(FATAL_ERROR "the step changed ${name}.ttl, which it refused")
    endif()
  endif()
endforeach()
if(NOT DEFINED EXPECTED)
  message(STATUS "refused as expected: ${output}")
endif()
