# Turns the starter layout (the files named in LIST, under ROOT) into a C++
# source that holds each file's bytes: cmake -DLIST= -DROOT= -DOUT= -P embed.cmake
file(STRINGS "${LIST}" lines)
set(arrays "")
set(table "")
set(index 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  set(executable false)
  if(line MATCHES "^(.*) \\+x$")
    set(line "${CMAKE_MATCH_1}")
    set(executable true)
  endif()
  file(READ "${ROOT}/${line}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps an empty file's array legal; `size` leaves it out.
  string(APPEND arrays "const unsigned char file_${index}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"${line}\", file_${index}, ${size}, ${executable}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.new"
  "// Generated from velmont-core/scaffold/demo.list; do not edit.\n"
  "#include \"library/scaffold.hpp\"\n\n"
  "namespace velmont_core::scaffold::detail {\n\n"
  "namespace {\n${arrays}}  // namespace\n\n"
  "const EmbeddedBlob demo_blobs[] = {\n${table}};\n"
  "const std::size_t demo_blob_count = ${index};\n\n"
  "}  // namespace velmont_core::scaffold::detail\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
