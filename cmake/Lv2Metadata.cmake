# Rewrites what JUCE 7.0.5's TTL generator writes about the plug-in into what LV2 hosts read.
#
#   cmake -DBUNDLE=<Halvrin.lv2> -DURI=<plug-in URI> -DVENDOR="Ov Audio"
#         -DUNITS=amountA=pc,lowA=hz,... -DLOGARITHMIC=lowA,highA,... -P Lv2Metadata.cmake
#
# - The plug-in's class: the generator writes plain lv2:Plugin, which hosts file under no
#   category; this is a distortion (lv2:DistortionPlugin, a subclass of lv2:Plugin).
# - The maintainer: the generator writes the vendor's web site and e-mail as IRIs; both are empty
#   for this product, and an empty IRI resolves to the file's own path, so hosts showed
#   file:///.../dsp.ttl as homepage and e-mail. The maintainer keeps its name only.
# - Units (units:unit) and the logarithmic property hint (lv2:portProperty pprop:logarithmic) on
#   the parameters listed, which the generator never writes.
# - The "Default" preset the generator writes for the processor's one host program: applying it
#   sets the program, which the processor ignores, so it changed nothing while retitling the
#   host's window. It is removed; the factory presets are a bundle of their own.
#
# Like the scale-point step this runs after the generator on every link, checks that each piece
# it rewrites is exactly what the generator is known to write, and stops the build on anything
# else (a changed generator is noticed here instead of being "corrected" into nonsense). Nothing
# is written unless every check passes.

foreach(required BUNDLE URI VENDOR)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "Lv2Metadata: ${required} is required")
  endif()
endforeach()
string(REPLACE "," ";" UNITS "${UNITS}")
string(REPLACE "," ";" LOGARITHMIC "${LOGARITHMIC}")
set(dsp "${BUNDLE}/dsp.ttl")
set(manifest "${BUNDLE}/manifest.ttl")
file(READ "${dsp}" text)
file(READ "${manifest}" manifestText)
include(${CMAKE_CURRENT_LIST_DIR}/Lv2Parameter.cmake)

# Replaces the one occurrence of `from` in the variable named `var`; stops when there is none or
# more than one.
function(replace_once var from to what)
  set(value "${${var}}")
  string(FIND "${value}" "${from}" first)
  string(FIND "${value}" "${from}" last REVERSE)
  if(first EQUAL -1)
    message(FATAL_ERROR "Lv2Metadata: ${what} is not as the generator is known to write it")
  endif()
  if(NOT first EQUAL last)
    message(FATAL_ERROR "Lv2Metadata: ${what} appears more than once")
  endif()
  string(REPLACE "${from}" "${to}" value "${value}")
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

foreach(prefix "pprop: <http://lv2plug.in/ns/ext/port-props#>" "units: <http://lv2plug.in/ns/extensions/units#>")
  string(FIND "${text}" "@prefix ${prefix} .\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Lv2Metadata: ${dsp} does not declare the prefix ${prefix}")
  endif()
endforeach()

# ---- the plug-in's class and maintainer --------------------------------------------------------
replace_once(text "<${URI}>\n\tui:ui <${URI}:UI> ;\n\ta lv2:Plugin ;\n"
                  "<${URI}>\n\tui:ui <${URI}:UI> ;\n\ta lv2:Plugin , lv2:DistortionPlugin ;\n"
             "the plug-in's class")
replace_once(text "\tdoap:maintainer [\n\t\ta foaf:Person ;\n\t\tfoaf:name \"${VENDOR}\" ;\n\t\tfoaf:homepage <> ;\n\t\tfoaf:mbox <> ;\n\t] ;\n"
                  "\tdoap:maintainer [\n\t\ta foaf:Person ;\n\t\tfoaf:name \"${VENDOR}\" ;\n\t] ;\n"
             "the maintainer (with empty homepage and e-mail)")
if(text MATCHES "<>")
  message(FATAL_ERROR "Lv2Metadata: ${dsp} still has an empty IRI, which hosts read as the file's own path")
endif()

# ---- units and hints on the parameters ---------------------------------------------------------
# Adds one statement to a parameter's description, right after its range type.
function(add_statement name statement)
  lv2_parameter_block(Lv2Metadata text "${dsp}" ${name} start length block)
  set(anchor "\trdfs:range atom:Float ;\n")
  string(FIND "${block}" "${anchor}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Lv2Metadata: plug:${name} is not a float parameter in ${dsp}")
  endif()
  string(REPLACE "${anchor}" "${anchor}\t${statement} ;\n" block "${block}")
  string(SUBSTRING "${text}" 0 ${start} head)
  math(EXPR tailStart "${start} + ${length}")
  string(SUBSTRING "${text}" ${tailStart} -1 tail)
  set(text "${head}${block}${tail}" PARENT_SCOPE)
endfunction()

foreach(pair IN LISTS UNITS)
  if(NOT pair MATCHES "^([A-Za-z0-9]+)=(hz|db|pc)$")
    message(FATAL_ERROR "Lv2Metadata: '${pair}' is not parameter=unit with a unit of hz, db or pc")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(unit "${CMAKE_MATCH_2}")
  lv2_parameter_block(Lv2Metadata text "${dsp}" ${name} start length block)
  if(block MATCHES "units:unit|lv2:portProperty|lv2:scalePoint")
    message(FATAL_ERROR "Lv2Metadata: plug:${name} already has a unit, property or scale points in ${dsp}")
  endif()
  add_statement(${name} "units:unit units:${unit}")
endforeach()

foreach(name IN LISTS LOGARITHMIC)
  lv2_parameter_block(Lv2Metadata text "${dsp}" ${name} start length block)
  if(block MATCHES "lv2:portProperty")
    message(FATAL_ERROR "Lv2Metadata: plug:${name} already has properties in ${dsp}")
  endif()
  # A logarithmic scale needs a range above zero.
  if(NOT block MATCHES "lv2:minimum ([0-9]+)(\\.[0-9]+)?[ \t]*;" OR CMAKE_MATCH_1 EQUAL 0)
    message(FATAL_ERROR "Lv2Metadata: plug:${name} has no minimum above zero, so it cannot be logarithmic")
  endif()
  add_statement(${name} "lv2:portProperty pprop:logarithmic")
endforeach()

# ---- the generator's program preset ------------------------------------------------------------
replace_once(manifestText
  "<${URI}:preset1>\n\ta pset:Preset ;\n\tlv2:appliesTo <${URI}> ;\n\trdfs:label \"Default\" ;\n\tstate:state [ <${URI}:Program> \"0\"^^xsd:int ; ] .\n"
  "" "the program preset \"Default\" in ${manifest}")
if(manifestText MATCHES "pset:Preset ;")
  message(FATAL_ERROR "Lv2Metadata: ${manifest} lists a preset other than the program preset")
endif()

file(WRITE "${dsp}" "${text}")
file(WRITE "${manifest}" "${manifestText}")
