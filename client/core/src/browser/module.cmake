# The identity probe is written as plain JavaScript beside its C++ caller and compiled into the
# library as text, so the script the browser evaluates is exactly the reviewed file.
set(MERXEL_PROBE_JS ${CMAKE_CURRENT_LIST_DIR}/probe.js)
set(MERXEL_PROBE_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/probe_script.cpp)
add_custom_command(
  OUTPUT ${MERXEL_PROBE_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${MERXEL_PROBE_JS} -DOUT=${MERXEL_PROBE_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/probe_embed.cmake
  DEPENDS ${MERXEL_PROBE_JS} ${CMAKE_CURRENT_LIST_DIR}/probe_embed.cmake
  COMMENT "Embedding the identity probe script"
  VERBATIM)
target_sources(merxel_core PRIVATE ${MERXEL_PROBE_CPP})
