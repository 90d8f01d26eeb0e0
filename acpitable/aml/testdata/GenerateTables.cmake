# Writes the generated test tables' ASL sources: OUT_DIR/flat_scope.asl, one scope holding
# FLAT_NAMES names, and OUT_DIR/large_dsdt.asl, DEVICES devices, each with names, methods, a
# nested device and a field. Run with cmake -P; iasl compiles them like the hand-written ones.
set(digits 0 1 2 3 4 5 6 7 8 9 A B C D E F G H I J K L M N O P Q R S T U V W X Y Z)

# A three-character suffix in base 36: the name segment is PREFIX followed by it.
function(seg_suffix i out)
  math(EXPR a "${i} / 1296")
  math(EXPR b "(${i} / 36) % 36")
  math(EXPR c "${i} % 36")
  list(GET digits ${a} da)
  list(GET digits ${b} db)
  list(GET digits ${c} dc)
  set(${out} "${da}${db}${dc}" PARENT_SCOPE)
endfunction()

set(flat "DefinitionBlock (\"\", \"SSDT\", 2, \"DXESIM\", \"FLAT\", 1)\n{\n    Scope (\\_SB)\n    {\n")
math(EXPR last "${FLAT_NAMES} - 1")
foreach(i RANGE ${last})
  seg_suffix(${i} s)
  string(APPEND flat "        Name (N${s}, ${i})\n")
endforeach()
string(APPEND flat "    }\n}\n")
file(WRITE ${OUT_DIR}/flat_scope.asl "${flat}")

set(large "DefinitionBlock (\"\", \"DSDT\", 2, \"DXESIM\", \"LARGE\", 1)\n{\n")
string(APPEND large "    OperationRegion (GNVS, SystemMemory, 0x7F000000, 0x1000)\n")
string(APPEND large "    Field (GNVS, DWordAcc, NoLock, Preserve) { GV00, 32, GV01, 32 }\n")
string(APPEND large "    Scope (\\_SB)\n    {\n")
math(EXPR last "${DEVICES} - 1")
foreach(i RANGE ${last})
  seg_suffix(${i} s)
  string(APPEND large
    "        Device (D${s})\n        {\n"
    "            Name (_HID, \"ACPI0004\")\n"
    "            Name (_UID, ${i})\n"
    "            Name (B${s}, Buffer (4) { 0x01, 0x02, 0x03, 0x04 })\n"
    "            Method (_STA, 0, NotSerialized) { If (GV00 == ${i}) { Return (Zero) } Return (0x0F) }\n"
    "            Device (C${s})\n            {\n"
    "                Name (_ADR, ${i})\n"
    "                Name (P${s}, Package () { One, \"TEXT\", 0x1234 })\n"
    "                Method (M${s}, 1, Serialized) { Local0 = Arg0 + ${i}\n Return (Local0) }\n"
    "            }\n        }\n")
endforeach()
string(APPEND large "    }\n}\n")
file(WRITE ${OUT_DIR}/large_dsdt.asl "${large}")
