# Shared by the LV2 post-build steps (Lv2ScalePoints.cmake, Lv2Metadata.cmake), which include it.
#
# lv2_parameter_block(STEP TEXTVAR FILE NAME START LENGTH BLOCK): finds the description of the
# parameter plug:NAME in the TTL text held by the variable TEXTVAR, as the framework's generator
# writes it (from "plug:NAME", a newline and "\ta lv2:Parameter ;", to the first " ." that ends
# a line), and sets START and LENGTH (its place in the text) and BLOCK (the description without
# the closing " ."). Stops the build, naming STEP and FILE, when it is missing or does not end.
function(lv2_parameter_block step textVar file name outStart outLength outBlock)
  string(FIND "${${textVar}}" "plug:${name}\n\ta lv2:Parameter ;\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${step}: no parameter plug:${name} in ${file}")
  endif()
  string(SUBSTRING "${${textVar}}" ${start} -1 rest)
  string(FIND "${rest}" " .\n" length)
  if(length EQUAL -1)
    message(FATAL_ERROR "${step}: the description of plug:${name} in ${file} does not end")
  endif()
  string(SUBSTRING "${rest}" 0 ${length} block)
  set(${outStart} ${start} PARENT_SCOPE)
  set(${outLength} ${length} PARENT_SCOPE)
  set(${outBlock} "${block}" PARENT_SCOPE)
endfunction()
