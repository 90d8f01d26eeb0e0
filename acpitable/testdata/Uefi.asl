/*
 * A UEFI data table (ACPI "UEFI" signature): placed in ACPI NVS memory by the table driver.
 */
[0004]                          Signature : "UEFI"
[0004]                       Table Length : 00000000
[0001]                           Revision : 01
[0001]                           Checksum : 00
[0006]                             Oem ID : "TESTER"
[0008]                       Oem Table ID : "UEFITEST"
[0004]                       Oem Revision : 00000001
[0004]                    Asl Compiler ID : "INTL"
[0004]              Asl Compiler Revision : 20200925

[0016]                    UUID Identifier : 03020100-0504-0706-0809-0A0B0C0D0E0F
[0002]                    Data Offset : 0036
