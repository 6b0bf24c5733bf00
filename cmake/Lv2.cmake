# The LV2 side of the build and the factory presets for hosts' browsers:
# - the scale-point correction of the generated TTL (a post-build step of the LV2 module),
# - the LV2 test host on lilv (library and halvrin-lv2host),
# - halvrin-presets and the preset files it generates at build time,
# - the lv2 test suite, which drives the built LV2 through lilv next to the built VST3.
# Included once from CMakeLists.txt after the plug-in, the hosting library and the test helper.

pkg_check_modules(HALVRIN_LILV REQUIRED IMPORTED_TARGET lilv-0)

set(HALVRIN_LV2_FOLDER "$<TARGET_FILE_DIR:Halvrin_LV2>/..")

# ---- scale points in the parameters' own units ------------------------------------------------
# Runs after the framework's own post-build step has written dsp.ttl (commands run in the order
# they were added, and juce_add_plugin added its step first).
add_custom_command(TARGET Halvrin_LV2 POST_BUILD
  COMMAND ${CMAKE_COMMAND} "-DTTL=$<TARGET_FILE_DIR:Halvrin_LV2>/dsp.ttl" -DCHOICES=modeA,modeB,monitor,quality
          -P ${CMAKE_SOURCE_DIR}/cmake/Lv2ScalePoints.cmake
  COMMENT "Writing the LV2 scale points in the parameters' own units"
  VERBATIM)

# ---- the state restore's guard ------------------------------------------------------------------
# The module's lv2_descriptor is src/shell/lv2/Lv2State.cpp: the framework's descriptor with a
# restore that checks the state string first (that file says how and why). The framework's LV2
# code is compiled with its descriptor function renamed so that ours is the one hosts find; in the
# other formats' targets the same source compiles to nothing, so the name does not matter there.
target_sources(Halvrin_LV2 PRIVATE ${CMAKE_SOURCE_DIR}/src/shell/lv2/Lv2State.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/shell/lv2/Lv2State.cpp PROPERTIES COMPILE_OPTIONS "${HALVRIN_WARNINGS}")
set_property(SOURCE ${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_LV2.cpp
  APPEND PROPERTY COMPILE_DEFINITIONS lv2_descriptor=juceLv2Descriptor)

# ---- what hosts read about the plug-in: class, maintainer, units, hints, presets ---------------
# Units and hints per parameter (cmake/Lv2Metadata.cmake says what and why). The frequencies are
# logarithmic, as the editor's knobs are close to (their centre sits at 100 Hz and 4.5 kHz).
set(HALVRIN_LV2_UNITS
  amountA=pc lowA=hz highA=hz wetA=db widthA=pc
  amountB=pc lowB=hz highB=hz wetB=db widthB=pc
  input=db dry=db dip=db output=db ceiling=db)
set(HALVRIN_LV2_LOGARITHMIC lowA highA lowB highB)
string(REPLACE ";" "," HALVRIN_LV2_UNITS "${HALVRIN_LV2_UNITS}")
string(REPLACE ";" "," HALVRIN_LV2_LOGARITHMIC "${HALVRIN_LV2_LOGARITHMIC}")
add_custom_command(TARGET Halvrin_LV2 POST_BUILD
  COMMAND ${CMAKE_COMMAND} "-DBUNDLE=$<TARGET_FILE_DIR:Halvrin_LV2>" "-DURI=https://ovaudio.com/plugins/halvrin"
          "-DVENDOR=Ov Audio" "-DUNITS=${HALVRIN_LV2_UNITS}" "-DLOGARITHMIC=${HALVRIN_LV2_LOGARITHMIC}"
          -P ${CMAKE_SOURCE_DIR}/cmake/Lv2Metadata.cmake
  COMMENT "Writing the LV2 class, maintainer, units and hints; removing the program preset"
  VERBATIM)

# ---- the LV2 test host --------------------------------------------------------------------------
add_library(halvrin_lv2host STATIC ${CMAKE_SOURCE_DIR}/tools/lv2host/Lv2Host.cpp)
target_include_directories(halvrin_lv2host PUBLIC ${CMAKE_SOURCE_DIR}/tools/lv2host)
target_link_libraries(halvrin_lv2host PUBLIC PkgConfig::HALVRIN_LILV)
target_compile_options(halvrin_lv2host PRIVATE ${HALVRIN_WARNINGS})

add_executable(halvrin-lv2host ${CMAKE_SOURCE_DIR}/tools/lv2host/main.cpp)
target_link_libraries(halvrin-lv2host PRIVATE halvrin_lv2host)
target_compile_options(halvrin-lv2host PRIVATE ${HALVRIN_WARNINGS})

# ---- factory presets as host preset files -------------------------------------------------------
add_executable(halvrin-presets ${CMAKE_SOURCE_DIR}/tools/presets/main.cpp ${CMAKE_SOURCE_DIR}/tools/render/Controls.cpp)
target_link_libraries(halvrin-presets PRIVATE halvrin_hosting)
target_include_directories(halvrin-presets PRIVATE ${CMAKE_SOURCE_DIR}/tools/render)
target_compile_options(halvrin-presets PRIVATE ${HALVRIN_WARNINGS})

# VST3 presets go to build/presets/vst3 (scripts/run.sh installs them); the LV2 presets are a
# bundle of their own next to Halvrin.lv2, so the framework's regeneration of Halvrin.lv2 on every
# link leaves them alone.
set(HALVRIN_VST3_PRESETS "${CMAKE_BINARY_DIR}/presets/vst3")
set(HALVRIN_LV2_PRESETS "${HALVRIN_LV2_FOLDER}/Halvrin-presets.lv2")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/presets/stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${HALVRIN_VST3_PRESETS} ${HALVRIN_LV2_PRESETS}
  # In sanitizer builds the generator runs instrumented too; the process-lifetime objects of
  # X11 and fontconfig are not leaks of ours (the same suppressions as the test runs).
  COMMAND ${CMAKE_COMMAND} -E env "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0"
          $<TARGET_FILE:halvrin-presets> ${HALVRIN_VST3_BUNDLE} ${HALVRIN_VST3_PRESETS} ${HALVRIN_LV2_PRESETS}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/presets/stamp
  DEPENDS halvrin-presets Halvrin_VST3 $<TARGET_FILE:Halvrin_VST3> ${CMAKE_SOURCE_DIR}/src/editor/PresetTable.h
  COMMENT "Writing the factory presets as .vstpreset files and an LV2 preset bundle"
  VERBATIM)
add_custom_target(halvrin_presets ALL DEPENDS ${CMAKE_BINARY_DIR}/presets/stamp)

# ---- tests ---------------------------------------------------------------------------------------
if(HALVRIN_TESTS)
  # The LV2 through lilv, compared with the VST3 through the framework's VST3 hosting.
  halvrin_test(lv2_tests lv2 lv2 halvrin_lv2host halvrin_hosting GTest::gtest dl X11)
  if(TARGET lv2_tests)
    target_sources(lv2_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/render/Controls.cpp)
    target_include_directories(lv2_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/render ${CMAKE_SOURCE_DIR}/tests/host)
    target_compile_definitions(lv2_tests PRIVATE
      "HALVRIN_VST3_BINARY_DIR=\"$<TARGET_FILE_DIR:Halvrin_VST3>\""
      "HALVRIN_LV2_FOLDER=\"${HALVRIN_LV2_FOLDER}\""
      "HALVRIN_VST3_PRESETS=\"${HALVRIN_VST3_PRESETS}\"")
    add_dependencies(lv2_tests Halvrin_VST3 Halvrin_LV2 halvrin_presets)
  endif()
  # The host tests load the factory preset files as a host's preset browser does.
  if(TARGET host_tests)
    target_compile_definitions(host_tests PRIVATE "HALVRIN_VST3_PRESETS=\"${HALVRIN_VST3_PRESETS}\"")
    add_dependencies(host_tests halvrin_presets)
  endif()

  # The scale-point step itself, on a small piece of the generator's output: it rewrites what
  # the generator writes, and stops the build on anything else.
  set(points ${CMAKE_SOURCE_DIR}/tests/lv2/scalepoints)
  set(cases
    "RewritesTheGeneratorsNormalisedPoints|modeA,monitor|||${points}/corrected.ttl"
    "RefusesPointsAlreadyInUnits|modeA|rdf:value 0.25|rdf:value 1|"
    "RefusesAMissingParameter|modeA,modeB|||"
    "RefusesASwitch|clip|||"
    "RefusesARangeThePointsDoNotSpan|monitor|lv2:maximum 2|lv2:maximum 3|")
  foreach(row IN LISTS cases)
    string(REPLACE "|" ";" fields "${row}")
    list(LENGTH fields n)
    list(GET fields 0 name)
    list(GET fields 1 choices)
    set(arguments -DINPUT=${points}/generated.ttl -DCHOICES=${choices} -DWORK=${CMAKE_BINARY_DIR}/scalepoints/${name})
    if(n GREATER 3)
      list(GET fields 2 from)
      list(GET fields 3 to)
      if(from)
        list(APPEND arguments "-DFROM=${from}" "-DTO=${to}")
      endif()
    endif()
    if(n GREATER 4)
      list(GET fields 4 expected)
      if(expected)
        list(APPEND arguments -DEXPECTED=${expected})
      endif()
    endif()
    add_test(NAME Lv2ScalePointStep.${name} COMMAND ${CMAKE_COMMAND} ${arguments} -P ${points}/Check.cmake)
    set_tests_properties(Lv2ScalePointStep.${name} PROPERTIES LABELS lv2)
  endforeach()
endif()

# The metadata step on a small piece of the generator's output (dsp.ttl and manifest.ttl): it
# rewrites what the generator writes, and stops the build on anything else.
if(HALVRIN_TESTS)
  set(meta ${CMAKE_SOURCE_DIR}/tests/lv2/metadata)
  set(units amountA=pc,lowA=hz,dry=db)
  # name | units | logarithmic | file | from | to | expected
  set(cases
    "RewritesWhatTheGeneratorWrites|${units}|lowA||||${meta}/corrected"
    "RefusesAnotherClass|${units}|lowA|dsp|a lv2:Plugin|a lv2:InstrumentPlugin|"
    "RefusesAHomepageItDoesNotKnow|${units}|lowA|dsp|foaf:homepage <>|foaf:homepage <https://example.org/>|"
    "RefusesAMissingParameter|${units},widthA=pc|lowA||||"
    "RefusesAUnitOnAChoice|${units},modeA=hz|lowA||||"
    "RefusesAnUnknownUnit|amountA=ms|lowA||||"
    "RefusesALogarithmicRangeFromZero|${units}|lowA,amountA||||"
    "RefusesWithoutTheUnitsPrefix|${units}|lowA|dsp|@prefix units:|@prefix unitz:|"
    "RefusesAProgramPresetItDoesNotKnow|${units}|lowA|manifest|preset1|preset2|")
  foreach(row IN LISTS cases)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 caseUnits)
    list(GET fields 2 caseLog)
    list(GET fields 3 file)
    list(GET fields 4 from)
    list(GET fields 5 to)
    list(GET fields 6 expected)
    set(arguments -DINPUT=${meta}/generated -DUNITS=${caseUnits} -DLOGARITHMIC=${caseLog}
                  -DWORK=${CMAKE_BINARY_DIR}/lv2metadata/${name})
    if(file)
      list(APPEND arguments -DFILE=${file} "-DFROM=${from}" "-DTO=${to}")
    endif()
    if(expected)
      list(APPEND arguments -DEXPECTED=${expected})
    endif()
    add_test(NAME Lv2MetadataStep.${name} COMMAND ${CMAKE_COMMAND} ${arguments} -P ${meta}/Check.cmake)
    set_tests_properties(Lv2MetadataStep.${name} PROPERTIES LABELS lv2)
  endforeach()
endif()
