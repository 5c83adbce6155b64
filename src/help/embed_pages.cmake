# Writes the C++ source that embeds the help pages.
#   cmake -DOUT=<file.cpp> -DPAGES=<a|b|c> -P embed_pages.cmake
# Each page comes in through the assembler's .incbin; its MD5 is written into
# the assembler text, so that a changed page changes this source for ccache.
string(REPLACE "|" ";" pages "${PAGES}")
list(SORT pages)
set(asm "")
set(decls "")
set(table "")
set(i 0)
foreach(src ${pages})
  get_filename_component(name "${src}" NAME)
  file(SIZE "${src}" size)
  file(MD5 "${src}" sum)
  string(REPLACE "\\" "\\\\\\\\" qsrc "${src}")
  string(REPLACE "\"" "\\\\\\\"" qsrc "${qsrc}")
  string(APPEND asm "    \".balign 16\\n\"\n    \"qm_help_${i}:\\n\"\n    \"# md5 ${sum}\\n\"\n    \".incbin \\\"${qsrc}\\\"\\n\"\n    \".byte 0\\n\"\n")
  string(APPEND decls "extern \"C\" const char qm_help_${i}[];\n")
  string(APPEND table "    {\"${name}\", {qm_help_${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Written by src/help/embed_pages.cmake; do not edit.
#include <array>
#include <span>

#include \"help/embedded.h\"

__asm__(
    \".pushsection .rodata.qm_help,\\\"a\\\",@progbits\\n\"
${asm}    \".popsection\\n\");

${decls}
namespace quillmoor::help {
namespace {
const std::array<EmbeddedPage, ${i}> kPages = {{
${table}}};
}  // namespace

std::span<const EmbeddedPage> EmbeddedPages() { return kPages; }

}  // namespace quillmoor::help
")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
