# Writes the word list as a C++ byte array so that it is part of the binary.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
  "#include <cstddef>\n"
  "namespace orvalis::detail {\n"
  "extern const unsigned char kWordListData[] = {${bytes}};\n"
  "extern const std::size_t kWordListSize = ${size};\n"
  "}\n")
