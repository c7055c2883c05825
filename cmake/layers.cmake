# The core, one static library per layer, lowest first; each names the layers its code includes.
include(${CMAKE_CURRENT_LIST_DIR}/layer_rules.cmake)

# The floor beneath every layer: header-only helpers of the language itself (visitors, closed sums).
zv_layer(base)
zv_layer(crypto LIBS PkgConfig::SODIUM ZLIB::ZLIB
  SOURCES age.cpp bech32.cpp blake3.cpp hkdf.cpp sodium.cpp x25519_base.cpp)
zv_layer(json LIBS nlohmann_json::nlohmann_json
  SOURCES reader.cpp writer.cpp)
zv_layer(platform DEPS crypto LIBS Threads::Threads
  SOURCES clock.cpp exec.cpp file_faults.cpp files.cpp interrupt.cpp keychain.cpp launch.cpp)
zv_layer(proto DEPS base crypto json LIBS ZLIB::ZLIB tomlplusplus::tomlplusplus
  SOURCES api_audit.cpp api_bundle.cpp api_capabilities.cpp api_fields.cpp api_paging.cpp api_replies.cpp
          api_scope.cpp audit.cpp audit_chain.cpp audit_toml.cpp children.cpp codec.cpp descriptor.cpp
          frame.cpp ids.cpp integrity.cpp mcp.cpp path.cpp pow.cpp record.cpp revoked.cpp sig.cpp time.cpp url.cpp
          vectors.cpp)
zv_layer(error DEPS base proto
  SOURCES error.cpp)
zv_layer(util DEPS crypto error platform proto
  SOURCES error_chain.cpp private_files.cpp parallel.cpp text.cpp)
# Where the tool keeps its files and the names it goes by, shared by the command line and zv-mcp.
zv_layer(home DEPS util
  SOURCES home.cpp)
zv_layer(http DEPS crypto platform
  SOURCES connection.cpp loop.cpp request.cpp slots.cpp)
zv_layer(keys DEPS base crypto error json proto util
  SOURCES bundle.cpp kdf.cpp key_error.cpp name_key.cpp node.cpp owner.cpp signing.cpp token.cpp
          vectors.cpp vectors_bundles.cpp vectors_children.cpp vectors_descriptors.cpp vectors_records.cpp
          vectors_signatures.cpp writer.cpp)
zv_layer(seal DEPS base crypto error json keys proto util
  SOURCES envelope.cpp keys.cpp record.cpp rotation.cpp seal_error.cpp vectors.cpp)
zv_layer(client DEPS base crypto error keys platform proto LIBS PkgConfig::CURL
  SOURCES api.cpp api_endpoints.cpp api_error.cpp api_keyed.cpp events.cpp http.cpp transport.cpp)
zv_layer(vault DEPS client crypto error json keys platform proto seal util
  SOURCES audit.cpp audit_report.cpp check.cpp children.cpp copy.cpp create.cpp handle.cpp list.cpp
          open.cpp pins.cpp read.cpp revoked.cpp rotate.cpp status.cpp tokens.cpp write.cpp)
zv_layer(token DEPS client crypto error keys platform proto util vault
  SOURCES token.cpp vault.cpp)
zv_layer(state DEPS crypto error platform proto util vault LIBS tomlplusplus::tomlplusplus
  SOURCES config.cpp file.cpp rekey.cpp state.cpp state_store.cpp store_error.cpp toml.cpp)
zv_layer(keystore DEPS base crypto platform proto state util
  SOURCES backends.cpp key_store.cpp)
zv_layer(owner DEPS base client crypto error keys keystore platform proto state token vault
  SOURCES chain.cpp children_pin.cpp discover.cpp environment.cpp init.cpp kit.cpp kits.cpp known.cpp open.cpp owner.cpp
          owner_error.cpp rekey.cpp rekey_claim.cpp rekey_retire.cpp rekey_run.cpp tree.cpp tree_remove.cpp)
zv_layer(vectors DEPS json keys owner proto seal
  SOURCES protocol_run.cpp vectors.cpp)
zv_layer(cli DEPS base client crypto error home json keys keystore owner platform proto state token util vault
  SOURCES command_line.cpp command_line_help.cpp command_line_match.cpp command_line_read.cpp
          command_line_grammar.cpp command_line_table.cpp configs.cpp context.cpp context_core.cpp
          context_errors.cpp context_events.cpp context_prompt.cpp dispatch.cpp entry.cpp kit.cpp
          mcp.cpp projects.cpp rotate.cpp secrets.cpp secrets_audit.cpp secrets_run.cpp select.cpp style.cpp
          tokens.cpp display.cpp)
zv_layer(ui DEPS cli crypto home http json owner platform proto util vault
  SOURCES app.cpp app_body.cpp app_confirm.cpp app_get.cpp app_post.cpp assets.cpp clip.cpp command.cpp
          pages_frame.cpp pages_projects.cpp pages_secrets.cpp pages_vault.cpp web.cpp)

# Every source under src/ belongs to exactly one layer: a file left out would silently not build.
file(GLOB_RECURSE zv_all_sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/*.cpp)
set(zv_listed "")
foreach(layer ${ZV_LAYERS})
  foreach(src ${ZV_SOURCES_${layer}})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${src})
    list(APPEND zv_listed ${rel})
  endforeach()
endforeach()
foreach(src ${zv_all_sources})
  if(NOT src IN_LIST zv_listed)
    message(FATAL_ERROR "src/${src} belongs to no layer: add it to its layer in cmake/layers.cmake")
  endif()
endforeach()

# A check of the sources as written, beside the compiler's: each layer may include and name itself
# and the layers beneath it (headers no object compiles too), and includes each layer it names.
# The programs' namespaces lie above every layer.
set(zv_check_args "")
foreach(layer ${ZV_LAYERS})
  string(REPLACE ";" "," allowed "${layer};${ZV_BENEATH_${layer}}")
  string(REPLACE ";" "," deps "${ZV_DEPS_${layer}}")
  list(APPEND zv_check_args "-DALLOW_${layer}=${allowed}" "-DDEPS_${layer}=${deps}")
endforeach()
string(REPLACE ";" "," zv_layer_list "${ZV_LAYERS}")
file(GLOB_RECURSE zv_all_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.hpp)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/layers.checked
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DLAYERS=${zv_layer_list} -DTOP=server,mcp,zv_py
          ${zv_check_args}
          -DSTAMP=${CMAKE_BINARY_DIR}/layers.checked -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
  DEPENDS ${zv_all_files} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
  COMMENT "Checking that every include and every name points down the layers"
  VERBATIM)
add_custom_target(zv_layers_checked ALL DEPENDS ${CMAKE_BINARY_DIR}/layers.checked)
foreach(layer ${ZV_LAYERS})
  add_dependencies(zv_${layer} zv_layers_checked)
endforeach()

# Everything, for the test tools and benchmarks.
add_library(zv_core INTERFACE)
target_link_libraries(zv_core INTERFACE zv_ui zv_vectors)
