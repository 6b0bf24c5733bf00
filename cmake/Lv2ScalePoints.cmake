# Rewrites the scale points of the LV2 bundle's choice parameters into the parameters' own units.
#
#   cmake -DTTL=<bundle>/dsp.ttl -DCHOICES=modeA,modeB,monitor -P Lv2ScalePoints.cmake
#
# JUCE 7.0.5's TTL generator declares a choice parameter's range in its own units (0 to 4 for the
# five characters or monitor modes) but writes each scale point as the normalised value
# (0, 0.25, 0.5, 0.75, 1), while the wrapper reads every value a host sends in the parameter's own
# units. A host's menu entry "Fold" therefore sent 1, which the plug-in took as "Warm". This step
# runs after the generator on every link of the LV2 module and writes minimum + k for the k-th
# point instead. It fails the build when a listed parameter is missing or its scale points are not
# exactly the normalised series it expects, so a framework that writes them differently is noticed
# here instead of being "corrected" into nonsense. Switches (lv2:toggled, 0 and 1) are the same in
# both forms and are left alone.

if(NOT TTL OR NOT CHOICES)
  message(FATAL_ERROR "Lv2ScalePoints: TTL and CHOICES are required")
endif()
string(REPLACE "," ";" CHOICES "${CHOICES}")
file(READ "${TTL}" text)
include(${CMAKE_CURRENT_LIST_DIR}/Lv2Parameter.cmake)

# A decimal number (as the generator prints it) in millionths, for exact integer comparison.
function(millionths number out)
  if(NOT number MATCHES "^(-?)([0-9]+)(\\.([0-9]+))?$")
    message(FATAL_ERROR "Lv2ScalePoints: '${number}' in ${TTL} is not a plain decimal number")
  endif()
  set(sign "${CMAKE_MATCH_1}")
  set(whole "${CMAKE_MATCH_2}")
  set(fraction "${CMAKE_MATCH_4}000000")
  string(SUBSTRING "${fraction}" 0 6 fraction)
  string(REGEX REPLACE "^0+([0-9])" "\\1" fraction "${fraction}")
  math(EXPR value "${sign}(${whole} * 1000000 + ${fraction})")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

foreach(name IN LISTS CHOICES)
  lv2_parameter_block(Lv2ScalePoints text "${TTL}" ${name} start length block)

  if(NOT block MATCHES "lv2:portProperty lv2:enumeration ;")
    message(FATAL_ERROR "Lv2ScalePoints: plug:${name} is not a plain enumeration in ${TTL}")
  endif()
  if(NOT block MATCHES "lv2:minimum ([-0-9.]+)[ \t]*;")
    message(FATAL_ERROR "Lv2ScalePoints: plug:${name} has no minimum in ${TTL}")
  endif()
  set(minimum "${CMAKE_MATCH_1}")
  if(NOT block MATCHES "lv2:maximum ([-0-9.]+)[ \t]*;")
    message(FATAL_ERROR "Lv2ScalePoints: plug:${name} has no maximum in ${TTL}")
  endif()
  set(maximum "${CMAKE_MATCH_1}")
  if(NOT minimum MATCHES "^-?[0-9]+$" OR NOT maximum MATCHES "^-?[0-9]+$")
    message(FATAL_ERROR "Lv2ScalePoints: plug:${name} has a range of ${minimum} to ${maximum}, not whole numbers")
  endif()

  string(REGEX MATCHALL "rdf:value [^ ;\n]+" points "${block}")
  list(LENGTH points count)
  math(EXPR span "${maximum} - ${minimum}")
  math(EXPR last "${count} - 1")
  if(count LESS 2 OR NOT span EQUAL last)
    message(FATAL_ERROR "Lv2ScalePoints: plug:${name} has ${count} scale points for the range ${minimum} to ${maximum}")
  endif()

  # Check the whole series first, then rewrite it point by point.
  set(k 0)
  foreach(point IN LISTS points)
    string(REGEX REPLACE "^rdf:value " "" written "${point}")
    millionths("${written}" got)
    math(EXPR expected "${k} * 1000000 / ${last}")
    math(EXPR difference "${got} - ${expected}")
    if(difference LESS -1 OR difference GREATER 1)
      message(FATAL_ERROR "Lv2ScalePoints: scale point ${k} of plug:${name} is ${written}, not the normalised "
                          "value the generator is known to write; check the generator before changing this step")
    endif()
    math(EXPR k "${k} + 1")
  endforeach()

  set(fixed "")
  set(remaining "${block}")
  set(k 0)
  while(k LESS count)
    string(FIND "${remaining}" "rdf:value " at)
    string(SUBSTRING "${remaining}" 0 ${at} before)
    string(SUBSTRING "${remaining}" ${at} -1 remaining)
    string(FIND "${remaining}" " ;" end)
    string(SUBSTRING "${remaining}" ${end} -1 remaining)
    math(EXPR value "${minimum} + ${k}")
    string(APPEND fixed "${before}rdf:value ${value}")
    math(EXPR k "${k} + 1")
  endwhile()
  string(APPEND fixed "${remaining}")

  string(SUBSTRING "${text}" 0 ${start} head)
  math(EXPR tailStart "${start} + ${length}")
  string(SUBSTRING "${text}" ${tailStart} -1 tail)
  set(text "${head}${fixed}${tail}")
endforeach()

file(WRITE "${TTL}" "${text}")
