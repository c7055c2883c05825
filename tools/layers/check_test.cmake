# cmake -DREPO=<source dir> -DWORK=<scratch dir> -DGENERATOR=<generator> [-DMAKE_PROGRAM=<path>]
#       -P check_test.cmake
# Builds a project of three small layers (low, mid, high) and a program with the layer rules of
# cmake/, plants an upward include in each form the check must see through, and expects every
# such build to stop naming the file, its layer and the header it reached. The build folder lies
# outside the project, as pip's does, and the low layer compiles a source generated into it.
set(proj ${WORK}/project)
set(build ${WORK}/build)
file(REMOVE_RECURSE ${WORK})

function(put path text)
  file(WRITE ${proj}/${path} "${text}\n")
endfunction()

put(CMakeLists.txt "cmake_minimum_required(VERSION 3.26)
project(layer_check LANGUAGES CXX)
include(${REPO}/cmake/layer_rules.cmake)
zv_layer(base)
zv_layer(low DEPS base SOURCES low.cpp)
configure_file(gen/made.cpp.in \${CMAKE_BINARY_DIR}/generated/made.cpp COPYONLY)
target_sources(zv_low PRIVATE \${CMAKE_BINARY_DIR}/generated/made.cpp)
zv_layer(mid DEPS low SOURCES mid.cpp)
zv_layer(high DEPS mid SOURCES high.cpp)
add_executable(prog server/main.cpp)
target_link_libraries(prog PRIVATE zv_low)
zv_check_includes(prog server low)")
set(base_hpp "#pragma once\ninline int base() { return 1; }")
set(low_cpp "#include \"low/low.hpp\"\nint low() { return base(); }")
set(mid_hpp "#pragma once\n#include \"low/low.hpp\"\nint mid();")
set(main_cpp "#include \"low/low.hpp\"\nint main() { return low() - 1; }")
put(src/base/base.hpp "${base_hpp}")
put(src/low/low.hpp "#pragma once\n#include \"base/base.hpp\"\nint low();")
put(src/low/low.cpp "${low_cpp}")
put(src/mid/mid.hpp "${mid_hpp}")
put(src/mid/mid.cpp "#include \"mid/mid.hpp\"\nint mid() { return low(); }")
put(src/high/high.hpp "#pragma once\n#include \"mid/mid.hpp\"\nint high();")
put(src/high/high.cpp "#include \"high/high.hpp\"\nint high() { return mid(); }")
put(server/main.cpp "${main_cpp}")
# Includes nothing of the project, like an embedded asset.
set(made_cpp "int made() { return 2; }")
put(gen/made.cpp.in "${made_cpp}")

set(make "")
if(MAKE_PROGRAM)
  set(make -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} ${make} -S ${proj} -B ${build}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the project does not configure:\n${out}")
endif()

function(build_expect what expected)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${what}: the build fails:\n${out}")
    endif()
  else()
    if(rc EQUAL 0)
      message(FATAL_ERROR "${what}: the build passes")
    endif()
    string(FIND "${out}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what}: the build fails without saying \"${expected}\":\n${out}")
    endif()
  endif()
endfunction()

build_expect("clean layers" "")

# plant(<file> <text> <message>): with <file> holding <text>, the build stops saying <message>.
function(plant file text expected)
  file(READ ${proj}/${file} kept)
  put(${file} "${text}")
  build_expect("${file} planted" "${expected}")
  # The refused object is not left behind for the next build to take as checked.
  build_expect("${file} planted, built again" "${expected}")
  file(WRITE ${proj}/${file} "${kept}")
  build_expect("${file} restored" "")
endfunction()

set(low_reaches "src/low/low.cpp (layer low) reaches src/high/high.hpp (layer high), which is not beneath it")
plant(src/low/low.cpp "#include <high/high.hpp>\n${low_cpp}" "${low_reaches}")
plant(src/low/low.cpp "#include \"../high/high.hpp\"\n${low_cpp}" "${low_reaches}")
plant(src/low/low.cpp "#define UP <high/high.hpp>\n#include UP\n${low_cpp}" "${low_reaches}")
plant(src/mid/mid.hpp "${mid_hpp}\n#include \"high/high.hpp\""
      "src/mid/mid.cpp (layer mid) reaches src/high/high.hpp (layer high)")
plant(src/base/base.hpp "${base_hpp}\n#include \"low/low.hpp\""
      "src/base/base.hpp (layer base) reaches src/low/low.hpp (layer low)")
plant(gen/made.cpp.in "#include \"high/high.hpp\"\n${made_cpp}"
      "(layer low) reaches src/high/high.hpp (layer high), which is not beneath it")
plant(server/main.cpp "#include \"mid/mid.hpp\"\n${main_cpp}"
      "server/main.cpp (layer server) reaches src/mid/mid.hpp (layer mid)")
file(REMOVE_RECURSE ${WORK})
