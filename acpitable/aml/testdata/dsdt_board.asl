// A DSDT shaped like a client board's: interrupt routing packages, resource templates, the _OSC
// handshake on an argument buffer, sleep-state packages, a processor container, an embedded
// controller with a region and its handlers, and a thermal zone.
DefinitionBlock ("", "DSDT", 2, "TEST", "AMLBOARD", 0x00000002)
{
    Name (_S0, Package (0x04) {0x00, 0x00, 0x00, 0x00})
    Name (_S3, Package (0x04) {0x05, 0x05, 0x00, 0x00})
    Name (_S5, Package (0x04) {0x07, 0x07, 0x00, 0x00})
    Name (OSYS, 0x07DF)
    Method (_PIC, 1, NotSerialized)
    {
        Store (Arg0, OSYS)
    }
    Scope (\_SB)
    {
        Device (CPUS)
        {
            Name (_HID, "ACPI0010")
            Device (C000)
            {
                Name (_HID, "ACPI0007")
                Name (_UID, Zero)
            }
            Device (C001)
            {
                Name (_HID, "ACPI0007")
                Name (_UID, One)
            }
        }
        Device (PCI0)
        {
            Name (_HID, EisaId ("PNP0A08"))
            Name (_CID, EisaId ("PNP0A03"))
            Name (_SEG, Zero)
            Name (_BBN, Zero)
            Name (SUPP, Zero)
            Name (CTRL, Zero)
            Name (_PRT, Package (0x03)
            {
                Package (0x04) {0x001FFFFF, 0x00, 0x00, 0x10},
                Package (0x04) {0x001FFFFF, 0x01, 0x00, 0x11},
                Package (0x04) {0x0002FFFF, 0x00, LNKA, 0x00}
            })
            Method (_CRS, 0, Serialized)
            {
                Name (BUF0, ResourceTemplate ()
                {
                    WordBusNumber (ResourceProducer, MinFixed, MaxFixed, PosDecode,
                        0x0000, 0x0000, 0x00FF, 0x0000, 0x0100,,, )
                    IO (Decode16, 0x0CF8, 0x0CF8, 0x01, 0x08, )
                    DWordMemory (ResourceProducer, PosDecode, MinFixed, MaxFixed, Cacheable, ReadWrite,
                        0x00000000, 0x000A0000, 0x000BFFFF, 0x00000000, 0x00020000,,, , AddressRangeMemory, TypeStatic)
                })
                Return (BUF0)
            }
            Method (_OSC, 4, Serialized)
            {
                CreateDWordField (Arg3, 0x00, CDW1)
                CreateDWordField (Arg3, 0x04, CDW2)
                CreateDWordField (Arg3, 0x08, CDW3)
                If (LEqual (Arg0, ToUUID ("33db4d5b-1ff7-401c-9657-7441c03dd766")))
                {
                    Store (CDW2, SUPP)
                    Store (CDW3, CTRL)
                    And (CTRL, 0x1D, CTRL)
                    If (LNotEqual (Arg1, One))
                    {
                        Or (CDW1, 0x08, CDW1)
                    }
                    Store (CTRL, CDW3)
                }
                Else
                {
                    Or (CDW1, 0x04, CDW1)
                }
                Return (Arg3)
            }
            Device (LNKA)
            {
                Name (_HID, EisaId ("PNP0C0F"))
                Name (_UID, One)
                Name (_PRS, ResourceTemplate ()
                {
                    IRQ (Level, ActiveLow, Shared, ) {3,4,5,7}
                })
                Method (_STA, 0, NotSerialized)
                {
                    Return (0x0B)
                }
            }
            Device (LPCB)
            {
                Name (_ADR, 0x001F0000)
                Device (EC0)
                {
                    Name (_HID, EisaId ("PNP0C09"))
                    Name (_GPE, 0x17)
                    OperationRegion (ERAM, EmbeddedControl, Zero, 0xFF)
                    Field (ERAM, ByteAcc, Lock, Preserve)
                    {
                        Offset (0x10),
                        TMP0,   8,
                        FAN0,   8
                    }
                    Method (_REG, 2, NotSerialized)
                    {
                        If (LEqual (Arg0, 0x03))
                        {
                            Store (Arg1, ^^^^ECOK)
                        }
                    }
                    Method (_Q10, 0, NotSerialized)
                    {
                        Notify (\_TZ.TZ00, 0x80)
                    }
                }
            }
        }
        Name (ECOK, Zero)
    }
    Scope (\_TZ)
    {
        ThermalZone (TZ00)
        {
            Name (_TSP, 0x32)
            Method (_TMP, 0, Serialized)
            {
                If (\_SB.ECOK)
                {
                    Return (Add (Multiply (\_SB.PCI0.LPCB.EC0.TMP0, 0x0A), 0x0AAC))
                }
                Return (0x0BB8)
            }
            Method (_CRT, 0, NotSerialized)
            {
                Return (0x0E94)
            }
        }
    }
}
