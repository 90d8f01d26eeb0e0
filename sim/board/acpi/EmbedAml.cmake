# cmake -DOUT=file.cpp -DNAMES="A;B" -DDIR=amldir -P EmbedAml.cmake: writes a C++ source holding
# each DIR/<name>.aml as a byte array, listed in NAMES order by BoardAcpiBlobs().
set(body "// Generated from the iasl outputs of sim/board/acpi/*.asl; do not edit.\n#include \"sim/board/acpi/BoardAcpi.h\"\n\nnamespace sim {\nnamespace {\n")
set(list "")
foreach(name IN LISTS NAMES)
  file(READ ${DIR}/${name}.aml hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const uint8_t k${name}[] = {${bytes}};\n")
  string(APPEND list "      {\"${name}\", {k${name}, k${name} + sizeof k${name}}},\n")
endforeach()
string(APPEND body "}  // namespace\n\nstd::vector<AcpiTableBlob> BoardAcpiBlobs() {\n  return {\n${list}  };\n}\n\n}  // namespace sim\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
