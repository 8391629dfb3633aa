# cmake -DOUTPUT=<header> -DSYMBOL=<name> -DICON_DIR=<folder> -DSIZES=<size,size,...> -P embed_icons.cmake
# writes a header holding the PNG images <ICON_DIR>/<size>.png as byte arrays, with a table <SYMBOL> of
# {size, bytes} in the order given. Run at build time, after the images are drawn.
string(REPLACE "," ";" sizes "${SIZES}")
set(arrays "")
set(table "")
foreach(size ${sizes})
  file(READ ${ICON_DIR}/${size}.png bytes HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  # One line per 32 bytes keeps the header readable to a compiler error message.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "inline constexpr unsigned char ${SYMBOL}${size}[] = {\n    ${bytes}};\n")
  string(APPEND table "    PackedImage{${size}, ${SYMBOL}${size}},\n")
endforeach()
file(WRITE ${OUTPUT} "#pragma once
// Generated at build time from the PNG images in ${ICON_DIR}.
#include <array>
#include <span>

namespace kestrin::resources {
${arrays}
struct PackedImage {
  int size;  // pixels, square
  std::span<const unsigned char> png;
};
inline constexpr std::array ${SYMBOL}s = {
${table}};
}  // namespace kestrin::resources
")
