# Turns the file IN into a C++ source OUT that defines tarnix::resources::NAME as a string_view.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "#include <cstddef>\n#include <string_view>\n"
  "namespace tarnix::resources {\n"
  "static const unsigned char ${NAME}_bytes[] = {\n${bytes}0x00};\n"
  "extern const std::string_view ${NAME}(reinterpret_cast<const char*>(${NAME}_bytes), ${size});\n"
  "}  // namespace tarnix::resources\n")
