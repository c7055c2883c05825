# cmake -DREPO=<source dir> -DWORK=<scratch dir> -P names_test.cmake
# Runs the source check of cmake/check_layers.cmake on a tree of three layers (low, mid, high) and
# a program (server) on top: each planted name of a namespace above stops it, naming the file, its
# layer and the name; comments, literals, other qualifiers, the layer's own namespaces and words
# that merely contain a layer's name pass.
set(src ${WORK}/src)
file(REMOVE_RECURSE ${WORK})

function(put path text)
  file(WRITE ${src}/${path} "${text}\n")
endfunction()

put(low/low.hpp "#pragma once
namespace zv::low::high { inline int v = 1; }
namespace zv::low {
int low();
}")
put(low/low.cpp "#include \"low/low.hpp\"
#include <string>
namespace zv::low {
// high::H and zv::high are above: a comment may say so.
/* zv::high::H
   high::H */
const std::string said = \"high::H \\\" zv::high\";
const char colon = ':';
const char quote = '\"';
const std::string raw = R\"(zv::high::H\")\";
const long big = 8'000'000;
namespace up = zv::low;
int highest() { return high::v + up::high::v; }
int low() { int high_water = 1; int my_high = 0; return highest() + high_water + my_high + big; }
}")
put(mid/mid.cpp "#include \"low/low.hpp\"
namespace zv::mid {
int mid() { return low::low() + ::zv::low::high::v + zv::low::low(); }
}")
put(high/high.cpp "#include \"mid/mid.hpp\"
namespace zv::high {}")

set(args -DSRC=${src} -DLAYERS=low,mid,high -DTOP=server -DALLOW_low=low, -DDEPS_low=
         -DALLOW_mid=mid,low -DDEPS_mid=low -DALLOW_high=high,mid,low -DDEPS_high=mid -DSTAMP=${WORK}/stamp)

function(check what expected)
  file(REMOVE ${WORK}/stamp)
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} -P ${REPO}/cmake/check_layers.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK}/stamp)
      message(FATAL_ERROR "${what}: the check fails:\n${out}")
    endif()
  else()
    if(rc EQUAL 0 OR EXISTS ${WORK}/stamp)
      message(FATAL_ERROR "${what}: the check passes")
    endif()
    string(FIND "${out}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what}: the check fails without saying \"${expected}\":\n${out}")
    endif()
  endif()
endfunction()

check("clean layers" "")

# plant(<file> <name> <text>): with <file> holding <text>, the check stops on <name>.
function(plant file name text)
  put(${file} "${text}")
  check("${text}" "src/${file} (layer low) names ${name}::, which is not beneath it")
  file(REMOVE ${src}/${file})
  check("${file} removed" "")
endfunction()

plant(low/up.hpp high "namespace zv::high { class H; }")
plant(low/up.hpp high "namespace zv { namespace high { class H; } }")
plant(low/up.hpp mid "namespace zv::low { class L { friend class mid::M; }; }")
plant(low/up.hpp high "namespace zv::low { int f(::zv::high::H&); }")
plant(low/up.hpp high "namespace zv::low { using namespace zv::high; }")
plant(low/up.cpp mid "namespace zv::low { int f() { return 1 + mid::g(); } }")
plant(low/up.cpp server "namespace zv::low { int f() { return server::g(); } }")
file(REMOVE_RECURSE ${WORK})
