# Writes the C++ source that embeds the front-end files.
#   cmake -DOUT=<file.cpp> -DLIST=<list file> -P embed.cmake
# The list file has one "<path>\t<source file>" per line, sorted by path.
# Each file is pulled in with the assembler's .incbin; its MD5 is written
# into the assembler text, so that a changed file also changes this source
# after preprocessing, which is what ccache compares.
file(STRINGS "${LIST}" lines)
set(asm "")
set(decls "")
set(table "")
set(i 0)
foreach(line ${lines})
  string(REPLACE "\t" ";" parts "${line}")
  list(GET parts 0 path)
  list(GET parts 1 src)
  if(NOT EXISTS "${src}")
    message(FATAL_ERROR "front-end file missing: ${src} (run scripts/deps to install web/node_modules)")
  endif()
  file(SIZE "${src}" size)
  file(MD5 "${src}" sum)
  string(REGEX MATCH "\\.[A-Za-z0-9]+$" ext "${path}")
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".json")
    set(type "application/json")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".woff2")
    set(type "font/woff2")
  else()
    set(type "application/octet-stream")
  endif()
  string(REPLACE "\\" "\\\\\\\\" qsrc "${src}")
  string(REPLACE "\"" "\\\\\\\"" qsrc "${qsrc}")
  string(APPEND asm "    \".balign 16\\n\"\n    \"qm_webui_${i}:\\n\"\n    \"# md5 ${sum}\\n\"\n    \".incbin \\\"${qsrc}\\\"\\n\"\n    \".byte 0\\n\"\n")
  string(APPEND decls "extern \"C\" const char qm_webui_${i}[];\n")
  string(APPEND table "    {\"${path}\", {qm_webui_${i}, ${size}}, \"${type}\"},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Written by src/webui/embed.cmake; do not edit.
#include <array>
#include <span>

#include \"webui/embedded.h\"

__asm__(
    \".pushsection .rodata.qm_webui,\\\"a\\\",@progbits\\n\"
${asm}    \".popsection\\n\");

${decls}
namespace quillmoor::webui {
namespace {
const std::array<File, ${i}> kFiles = {{
${table}}};
}  // namespace

std::span<const File> EmbeddedFiles() { return kFiles; }

}  // namespace quillmoor::webui
")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
