# Writes OUTPUT, a C++ source holding the bytes of INPUT (a PEM bundle).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the initializer into lines of 24 bytes so compilers and editors cope.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; do not edit.\n"
"#include <cstddef>\n\n"
"namespace vorel::storage::detail {\n\n"
"extern const unsigned char kCaBundle[];\n"
"extern const std::size_t kCaBundleSize;\n\n"
"const unsigned char kCaBundle[] = {\n${bytes}\n0x00};\n"
"const std::size_t kCaBundleSize = ${size};\n\n"
"}  // namespace vorel::storage::detail\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
