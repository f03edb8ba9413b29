# Turns a binary file into a C++ header holding its bytes: cmake -DINPUT=... -DOUTPUT=...
# -DNAME=... -P embed_bytes.cmake
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${content}")
file(WRITE "${OUTPUT}"
  "// Made at build time from ${NAME}.asm by nasm.\n"
  "#pragma once\n\n#include <cstdint>\n\nnamespace velmo::test {\n\n"
  "inline constexpr std::uint8_t ${NAME}[] = {${bytes}};\n\n}  // namespace velmo::test\n")
