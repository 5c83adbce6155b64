# Joins the page script's section files, in name order, into the one app.js
# the page loads, inside one function scope so the script adds no globals.
#   cmake -DOUT=<app.js> -DSECTIONS=<a.js|b.js|...> -P join_js.cmake
string(REPLACE "|" ";" sections "${SECTIONS}")
list(SORT sections)
set(text "// Quillmoor page script, joined from assets/js at build time.\n(() => {\n'use strict';\n")
foreach(f ${sections})
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" body)
  string(APPEND text "\n// ---- ${name}\n${body}")
endforeach()
string(APPEND text "\n})();\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
