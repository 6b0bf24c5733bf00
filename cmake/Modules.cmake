# How the plug-in modules and the standalone are linked.
#
# The VST3 and LV2 modules travel to other distributions, so they depend only on libraries with
# long-stable names (the C and C++ runtimes, the loader, and the image, font and zlib libraries
# the framework's graphics need), and they export only their entry points. The plug-in decodes
# no audio files, so the shared code is built without the FLAC and Ogg Vorbis codecs (WAV and
# AIFF need no library); the renderer and the hosting library keep them.

target_compile_definitions(Halvrin PUBLIC JUCE_USE_FLAC=0 JUCE_USE_OGGVORBIS=0)

# Hidden by default: the signal code, the shared code and the wrappers. The version scripts
# below also hide what hidden visibility cannot reach (the standard library's template
# instantiations, which its headers mark visible).
set_target_properties(halvrin_dsp halvrin_levelmatch halvrin_engine Halvrin Halvrin_VST3 Halvrin_LV2 Halvrin_Standalone
  PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# --as-needed: the shared code's link interface also names libraries only the standalone uses
# (ALSA); the compiler drops them by default, but not in a sanitizer build, so say it here.
foreach(format VST3 LV2)
  string(TOLOWER ${format} script)
  set(script ${CMAKE_CURRENT_LIST_DIR}/${script}.version)
  target_link_options(Halvrin_${format} PRIVATE
    -Wl,--version-script=${script} -Wl,--exclude-libs,ALL -Wl,--as-needed)
  set_property(TARGET Halvrin_${format} APPEND PROPERTY LINK_DEPENDS ${script})
endforeach()

# The standalone speaks JACK (or PipeWire's JACK) besides ALSA. The framework opens libjack at
# run time, so only the headers are needed to build and nothing is linked. The JACK code lives
# in the shared code's audio-device module; the plug-in modules carry it unused.
target_compile_definitions(Halvrin PUBLIC JUCE_JACK=1)

# The standalone's own entry point: it makes SIGTERM and SIGINT close the program the way its
# close button does, with the settings saved (src/shell/standalone/Main.cpp).
# It also follows the desktop's scale (Xft.dpi, read through Xlib) and says so in the title bar
# while there is no running audio device.
set(HALVRIN_STANDALONE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/shell/standalone/Main.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/standalone/DesktopScale.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/standalone/DeviceNotice.cpp)
target_sources(Halvrin_Standalone PRIVATE ${HALVRIN_STANDALONE_SOURCES})
set_source_files_properties(${HALVRIN_STANDALONE_SOURCES} PROPERTIES COMPILE_OPTIONS "${HALVRIN_WARNINGS}")
target_link_libraries(Halvrin_Standalone PRIVATE X11)
target_compile_definitions(Halvrin_Standalone PRIVATE JUCE_USE_CUSTOM_PLUGIN_STANDALONE_ENTRYPOINT=1)

# The host tests read the LV2 module too (tests/host/module_host_tests.cpp). They are defined
# further down the main list file, so this runs when that file is done.
function(halvrin_module_tests)
  if(TARGET host_tests)
    target_compile_definitions(host_tests PRIVATE "HALVRIN_LV2_BUNDLE_DIR=\"$<TARGET_FILE_DIR:Halvrin_LV2>\"")
    # A sanitizer build links its run-time library into the modules as well.
    if(HALVRIN_SANITIZE OR HALVRIN_TSAN)
      target_compile_definitions(host_tests PRIVATE HALVRIN_SANITIZED_MODULES=1)
    endif()
    add_dependencies(host_tests Halvrin_LV2)
  endif()
endfunction()
cmake_language(DEFER CALL halvrin_module_tests)

# The standalone on a private JACK server under the test display, closed by each signal. JACK
# servers started at the same moment can trip over each other's shared-memory registry even
# under different names, so tests that start one take the "jack" lock.
if(HALVRIN_TESTS)
  foreach(signal TERM INT HUP)
    add_test(NAME Standalone.JackThenSIG${signal}
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/standalone/jack_standalone.sh $<TARGET_FILE:Halvrin_Standalone> ${signal})
    set_tests_properties(Standalone.JackThenSIG${signal} PROPERTIES LABELS host TIMEOUT 120 RESOURCE_LOCK jack)
  endforeach()
endif()

# The standalone's window on private X servers: its scale and its no-device line. The second
# test starts a JACK server, so all of them take the "jack" lock.
if(HALVRIN_TESTS)
  add_executable(standalone_tests ${CMAKE_SOURCE_DIR}/tests/standalone/window_tests.cpp)
  target_link_libraries(standalone_tests PRIVATE GTest::gtest_main X11 Threads::Threads)
  target_compile_options(standalone_tests PRIVATE ${HALVRIN_WARNINGS})
  target_compile_definitions(standalone_tests PRIVATE
    "HALVRIN_STANDALONE_PATH=\"$<TARGET_FILE:Halvrin_Standalone>\"" "HALVRIN_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
  add_dependencies(standalone_tests Halvrin_Standalone)
  gtest_discover_tests(standalone_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS host RESOURCE_LOCK jack TIMEOUT 180)
endif()
