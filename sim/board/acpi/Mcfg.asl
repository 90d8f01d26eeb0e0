/*
 * MCFG of the default board: one PCI Express configuration window per root bridge, each its own
 * PCI segment with buses 0 to 255: segment 0 at 0xC0000000 (root bridge 0, PCI0) and segment 1
 * at 0xD0000000 (root bridge 1, PCI1).
 */
[0004]                          Signature : "MCFG"
[0004]                       Table Length : 00000000
[0001]                           Revision : 01
[0001]                           Checksum : 00
[0006]                             Oem ID : "DXESIM"
[0008]                       Oem Table ID : "DXEBOARD"
[0004]                       Oem Revision : 00000001
[0004]                    Asl Compiler ID : "INTL"
[0004]              Asl Compiler Revision : 20200925

[0008]                           Reserved : 0000000000000000

[0008]                       Base Address : 00000000C0000000
[0002]               Segment Group Number : 0000
[0001]                   Start Bus Number : 00
[0001]                     End Bus Number : FF
[0004]                           Reserved : 00000000

[0008]                       Base Address : 00000000D0000000
[0002]               Segment Group Number : 0001
[0001]                   Start Bus Number : 00
[0001]                     End Bus Number : FF
[0004]                           Reserved : 00000000
