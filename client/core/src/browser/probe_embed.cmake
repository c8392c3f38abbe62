# Run as a script (cmake -DIN=probe.js -DOUT=probe_script.cpp -P ...): writes the C++ source
# that holds the probe script as one raw string literal.
file(READ ${IN} script)
set(delimiter "mxprobe")
string(FIND "${script}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string delimiter )${delimiter}\"")
endif()
file(WRITE ${OUT}.tmp
  "// Generated from probe.js at build time; edit the script, not this file.\n"
  "#include \"browser/probe.hpp\"\n\n"
  "namespace merxel {\n\n"
  "std::string_view probe_expression() {\n"
  "  static constexpr char kScript[] = R\"${delimiter}(${script})${delimiter}\";\n"
  "  return {kScript, sizeof kScript - 1};\n"
  "}\n\n"
  "}  // namespace merxel\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
