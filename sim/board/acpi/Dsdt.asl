/*
 * DSDT of the default board: the processor and PCI root bridge namespace (root bridge 0 is PCI0
 * in segment 0, root bridge 1 is PCI1 in segment 1, each decoding its segment's buses 0 to 255),
 * the power-management controller's operation region and the sleep states.
 */
DefinitionBlock ("", "DSDT", 2, "DXESIM", "DXEBOARD", 0x00000001)
{
    Name (_S0, Package (0x04) { 0x00, 0x00, 0x00, 0x00 })
    Name (_S3, Package (0x04) { 0x05, 0x05, 0x00, 0x00 })
    Name (_S4, Package (0x04) { 0x06, 0x06, 0x00, 0x00 })
    Name (_S5, Package (0x04) { 0x07, 0x07, 0x00, 0x00 })

    OperationRegion (PMIO, SystemIO, 0x1800, 0x80)
    Field (PMIO, DWordAcc, NoLock, Preserve)
    {
        PM1S,   16,
        PM1E,   16,
        PM1C,   32,
        TMRV,   32
    }

    Scope (\_SB)
    {
        Device (PCI0)
        {
            Name (_HID, EisaId ("PNP0A08"))
            Name (_CID, EisaId ("PNP0A03"))
            Name (_UID, Zero)
            Name (_SEG, Zero)
            Name (_BBN, Zero)
            Method (_OSC, 4, NotSerialized)
            {
                CreateDWordField (Arg3, Zero, CDW1)
                If ((Arg0 != ToUUID ("33db4d5b-1ff7-401c-9657-7441c03dd766")))
                {
                    CDW1 |= 0x04
                }
                Return (Arg3)
            }

            Device (LPCB)
            {
                Name (_ADR, 0x001F0000)
                Device (HPET)
                {
                    Name (_HID, EisaId ("PNP0103"))
                    Name (_CRS, ResourceTemplate ()
                    {
                        Memory32Fixed (ReadOnly, 0xFED00000, 0x00000400)
                    })
                }
            }
        }

        Device (PCI1)
        {
            Name (_HID, EisaId ("PNP0A08"))
            Name (_CID, EisaId ("PNP0A03"))
            Name (_UID, One)
            Name (_SEG, One)
            Name (_BBN, Zero)
        }

        Device (PWRB)
        {
            Name (_HID, EisaId ("PNP0C0C"))
        }
    }

    Scope (\_GPE)
    {
        Method (_L62, 0, NotSerialized)
        {
            Notify (\_SB.PWRB, 0x80)
        }
    }
}
