# The include roots of the framework-free layers. Each root holds links to just the folders (or,
# for a layer that lends one header to the layer below, the files) that its code may include as
# "<folder>/<file>.h":
#
#   dsp         dsp/
#   params      shell/ParameterIndex.h, shell/ParameterTable.h, shell/ParameterReading.h
#   levelmatch  levelmatch/, and engine/Ramp.h (the matcher glides its gains with the engine's ramp)
#   engine      engine/
#
# A library's root is public and its links carry the roots below it, so a layer sees itself and
# what it builds on, never what builds on it. The links live in the build tree, made anew at
# every configure.
set(HALVRIN_LAYERS ${CMAKE_BINARY_DIR}/layers)
file(REMOVE_RECURSE ${HALVRIN_LAYERS})

function(halvrin_layer_link layer path)
  get_filename_component(folder ${HALVRIN_LAYERS}/${layer}/${path} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${path} ${HALVRIN_LAYERS}/${layer}/${path} SYMBOLIC)
endfunction()

halvrin_layer_link(dsp dsp)
foreach(header ParameterIndex.h ParameterTable.h ParameterReading.h)
  halvrin_layer_link(params shell/${header})
endforeach()
halvrin_layer_link(levelmatch levelmatch)
halvrin_layer_link(levelmatch engine/Ramp.h)
halvrin_layer_link(engine engine)
