# How a layer is declared and checked. A layer is a folder of src/ and one static library (an
# interface library for a layer of headers alone); it names the layers its code includes and links
# only those (and through them everything lower). Every object of every checked target is checked
# as it is compiled: each header the compiler opened must lie in the object's own layer or beneath
# it (check_deps.cmake).

set(ZV_LAYERS "")
set(ZV_CHECK_DEPS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_deps.cmake)

# zv_check_includes(<target> <layer> <layers beneath...>): the objects of <target> belong to <layer>
# and may open headers of the layers named and of everything beneath them.
function(zv_check_includes target layer)
  set(allowed ${ARGN})
  foreach(dep ${ARGN})
    list(APPEND allowed ${ZV_BENEATH_${dep}})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  string(REPLACE ";" "," allowed "${allowed}")
  set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
    ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DBUILD=${CMAKE_BINARY_DIR} -DUNIT=${layer} -DALLOW=${allowed}
    -P ${ZV_CHECK_DEPS_SCRIPT} -- ${CMAKE_CXX_COMPILER_LAUNCHER})
endfunction()

# zv_layer(<name> DEPS <layers...> LIBS <external targets...> SOURCES <files in src/<name>/...>)
function(zv_layer name)
  cmake_parse_arguments(L "" "" "DEPS;LIBS;SOURCES" ${ARGN})
  list(TRANSFORM L_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/${name}/)
  # A layer of headers alone is an interface library.
  if(L_SOURCES)
    add_library(zv_${name} STATIC ${L_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(zv_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(zv_${name} ${scope} ${CMAKE_SOURCE_DIR}/src ${ZV_GENERATED_DIR})
  set(closure ${L_DEPS})
  foreach(dep ${L_DEPS})
    target_link_libraries(zv_${name} ${scope} zv_${dep})
    list(APPEND closure ${ZV_BENEATH_${dep}})
  endforeach()
  target_link_libraries(zv_${name} ${scope} ${L_LIBS})
  list(REMOVE_DUPLICATES closure)
  set(ZV_BENEATH_${name} ${closure} CACHE INTERNAL "")
  set(ZV_DEPS_${name} ${L_DEPS} CACHE INTERNAL "")
  set(ZV_SOURCES_${name} ${L_SOURCES} CACHE INTERNAL "")
  set(ZV_LAYERS ${ZV_LAYERS} ${name} PARENT_SCOPE)
  if(L_SOURCES)
    zv_check_includes(zv_${name} ${name} ${L_DEPS})
  else()
    # Headers no object of their own layer compiles are checked each alone.
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/${name}/*.hpp)
    set(units "")
    foreach(header ${headers})
      set(unit ${CMAKE_BINARY_DIR}/layer_headers/${header}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${header}\"\n")
      list(APPEND units ${unit})
    endforeach()
    add_library(zv_${name}_headers OBJECT ${units})
    target_include_directories(zv_${name}_headers PRIVATE ${CMAKE_SOURCE_DIR}/src)
    foreach(dep ${L_DEPS})
      target_link_libraries(zv_${name}_headers PRIVATE zv_${dep})
    endforeach()
    zv_check_includes(zv_${name}_headers ${name} ${L_DEPS})
    add_dependencies(zv_${name} zv_${name}_headers)
  endif()
endfunction()

