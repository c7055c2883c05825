# Files embedded into a layer as byte arrays. Each asset becomes a function
#   std::span<const std::uint8_t> zv::assets::<name>() noexcept
# declared in <zv_assets/<name>.hpp> (written at configure time) and defined in a source generated
# at build time, so a changed input file is picked up by the next build.
#
# The same file is the generator: cmake -DNAME=<symbol> -DINPUT=<file> -DOUTPUT=<source> -P assets.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ ${INPUT} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # 32 bytes a line keeps the generated source readable and the regex cheap.
  string(REPEAT "[0-9a-f]" 64 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  file(WRITE ${OUTPUT}.tmp
    "// Generated from ${INPUT}; do not edit.\n"
    "#include \"zv_assets/${NAME}.hpp\"\n\n"
    "namespace zv::assets {\n"
    "namespace {\n"
    "const std::uint8_t k_data[] = {\n${bytes}\n};\n"
    "}  // namespace\n"
    "std::span<const std::uint8_t> ${NAME}() noexcept { return {k_data, ${size}}; }\n"
    "}  // namespace zv::assets\n")
  file(RENAME ${OUTPUT}.tmp ${OUTPUT})
  return()
endif()

function(zv_embed_asset target name input)
  if(NOT EXISTS ${input})
    message(FATAL_ERROR "asset ${name}: ${input} does not exist")
  endif()
  set(dir ${ZV_GENERATED_DIR}/zv_assets)
  file(MAKE_DIRECTORY ${dir})
  set(header_text "#pragma once\n// Generated from ${input}; do not edit.\n#include <cstdint>\n#include <span>\n\nnamespace zv::assets {\nstd::span<const std::uint8_t> ${name}() noexcept;\n}\n")
  set(header ${dir}/${name}.hpp)
  # Rewrite the header only when it changes, so dependents do not rebuild for nothing.
  if(EXISTS ${header})
    file(READ ${header} old_text)
  else()
    set(old_text "")
  endif()
  if(NOT old_text STREQUAL header_text)
    file(WRITE ${header} "${header_text}")
  endif()
  set(source ${dir}/${name}.cpp)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DINPUT=${input} -DOUTPUT=${source} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${input} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source})
endfunction()

# The public web roots the HTTP client trusts by default: the bundle of the certifi release pinned in
# pyproject.toml (scripts/setup.sh installs it), so every build embeds the same set whatever the
# machine's own store holds.
file(READ ${CMAKE_SOURCE_DIR}/pyproject.toml zv_pyproject)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/pyproject.toml)
if(NOT zv_pyproject MATCHES "certifi==([^\"]+)")
  message(FATAL_ERROR "pyproject.toml pins no certifi release for the built-in trust roots")
endif()
set(zv_certifi_pin "${CMAKE_MATCH_1}")
if(NOT Python_EXECUTABLE)
  find_package(Python 3.10 REQUIRED COMPONENTS Interpreter)
endif()
execute_process(
  COMMAND ${Python_EXECUTABLE} -c
          "import importlib.metadata as m, certifi; print(m.version('certifi')); print(certifi.where())"
  OUTPUT_VARIABLE zv_certifi OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE zv_certifi_status ERROR_QUIET)
if(NOT zv_certifi_status EQUAL 0)
  message(FATAL_ERROR "the built-in trust roots come from certifi ${zv_certifi_pin}, which "
                      "${Python_EXECUTABLE} cannot import: run bash scripts/setup.sh")
endif()
string(REPLACE "\n" ";" zv_certifi "${zv_certifi}")
list(GET zv_certifi 0 zv_certifi_version)
list(GET zv_certifi 1 zv_certifi_bundle)
if(NOT zv_certifi_version STREQUAL zv_certifi_pin)
  message(FATAL_ERROR "certifi ${zv_certifi_version} is installed for ${Python_EXECUTABLE}, but the built-in "
                      "trust roots come from certifi ${zv_certifi_pin} (pinned in pyproject.toml): run bash "
                      "scripts/setup.sh")
endif()
zv_embed_asset(zv_client web_roots ${zv_certifi_bundle})

# The web UI's page script and style sheet.
zv_embed_asset(zv_ui ui_app_js ${CMAKE_SOURCE_DIR}/src/ui/assets/app.js)
zv_embed_asset(zv_ui ui_app_css ${CMAKE_SOURCE_DIR}/src/ui/assets/app.css)

# The web UI's fonts and their licence, kept beside the page script and style sheet.
foreach(font plex-sans plex-mono-400 plex-mono-500 plex-mono-600 newsreader-500)
  string(REPLACE "-" "_" symbol "ui_${font}")
  zv_embed_asset(zv_ui ${symbol} ${CMAKE_SOURCE_DIR}/src/ui/assets/${font}.woff2)
endforeach()
zv_embed_asset(zv_ui ui_ofl_txt ${CMAKE_SOURCE_DIR}/src/ui/assets/OFL.txt)
