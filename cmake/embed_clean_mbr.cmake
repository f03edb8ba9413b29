# Turns the assembled master-boot loader into a C++ source, after checking its layout: 256
# bytes, loader code in 0x00-0x8A, "Invalid partition table" at 0x8B, "Error loading operating
# system" at 0xA3, "Missing operating system" at 0xC2 (each with its zero byte), zero bytes
# from 0xDB to 0xFF. Any other layout fails the build.
#
#   cmake -DINPUT=clean_mbr.bin -DOUTPUT=clean_mbr_code.cpp -P embed_clean_mbr.cmake

file(SIZE "${INPUT}" size_bytes)
if(NOT size_bytes EQUAL 256)
  message(FATAL_ERROR "${INPUT}: the loader is ${size_bytes} bytes, not 256")
endif()
file(READ "${INPUT}" hex HEX)

# Two hexadecimal digits a byte.
function(expect_text offset text)
  string(LENGTH "${text}" length)
  math(EXPR from "${offset} * 2")
  math(EXPR count "(${length} + 1) * 2")
  string(SUBSTRING "${hex}" ${from} ${count} found)
  file(WRITE "${OUTPUT}.text" "${text}")
  file(READ "${OUTPUT}.text" wanted HEX)
  file(REMOVE "${OUTPUT}.text")
  if(NOT found STREQUAL "${wanted}00")
    message(FATAL_ERROR "${INPUT}: \"${text}\" and its zero byte are not at offset ${offset}")
  endif()
endfunction()
expect_text(139 "Invalid partition table")
expect_text(163 "Error loading operating system")
expect_text(194 "Missing operating system")
string(SUBSTRING "${hex}" 438 74 tail)
if(NOT tail MATCHES "^0+$")
  message(FATAL_ERROR "${INPUT}: bytes 0xDB to 0xFF are not all zero")
endif()

string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f], ){12})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "// Made at build time from clean_mbr.asm; do not edit.\n"
  "#include <array>\n#include <cstdint>\n#include <span>\n\n"
  "#include \"bootscan/natas_boot.h\"\n\n"
  "namespace velmo {\n\nnamespace {\n\n"
  "constexpr std::array<std::uint8_t, 256> clean_mbr_code = {\n    ${bytes}\n};\n\n"
  "}  // namespace\n\n"
  "std::span<const std::uint8_t, 256> CleanMbrCode() {\n    return clean_mbr_code;\n}\n\n"
  "}  // namespace velmo\n")
