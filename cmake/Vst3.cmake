# The VST3 side of the build: the module's entry point.
# Included once from CMakeLists.txt after the plug-in.

# ---- the state restore's guard ------------------------------------------------------------------
# The module's GetPluginFactory is src/shell/vst3/Vst3State.cpp: the framework's factory with a
# processor component whose setState asks the host's stream for its size before anything reads
# it (that file says how and why). The framework's VST3 code is compiled with its factory function
# renamed so that ours is the one hosts find; in the other formats' targets the same source
# compiles to nothing, so the name does not matter there. The file includes the SDK's interface
# headers, bundled with the framework, as system headers (they are not ours to keep warning-free).
set(HALVRIN_VST3_STATE ${CMAKE_SOURCE_DIR}/src/shell/vst3/Vst3State.cpp)
target_sources(Halvrin_VST3 PRIVATE ${HALVRIN_VST3_STATE})
set_source_files_properties(${HALVRIN_VST3_STATE} PROPERTIES COMPILE_OPTIONS
  "${HALVRIN_WARNINGS};-isystem${JUCE_MODULES_DIR}/juce_audio_processors/format_types/VST3_SDK")
set_property(SOURCE ${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp
  APPEND PROPERTY COMPILE_DEFINITIONS GetPluginFactory=juceGetPluginFactory)
