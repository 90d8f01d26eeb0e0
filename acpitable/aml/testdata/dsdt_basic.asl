// A small DSDT in the shape of a real board's: the system bus scope with a host bridge device,
// its identification objects, a region, a method with a body, and a name reached from outside
// its scope with a multi-segment path.
DefinitionBlock ("", "DSDT", 2, "TEST", "AMLBASIC", 0x00000001)
{
    Name (GBL0, 0x05)
    Scope (\_SB)
    {
        Device (PCI0)
        {
            Name (_HID, EisaId ("PNP0A08"))
            Name (_CID, EisaId ("PNP0A03"))
            Name (_UID, Zero)
            OperationRegion (HBRG, PCI_Config, 0x40, 0x10)
            Field (HBRG, DWordAcc, NoLock, Preserve)
            {
                BAR0,   32
            }
            Method (_STA, 0, NotSerialized)
            {
                Return (0x0F)
            }
            Device (LPCB)
            {
                Name (_ADR, 0x001F0000)
                Method (GETV, 1, Serialized)
                {
                    Name (TMPV, 0x10)
                    Return (Add (Arg0, TMPV))
                }
            }
        }
    }
    Scope (\_SB.PCI0)
    {
        Name (SCPN, "added later")
    }
    Name (\_SB.PCI0.LPCB.MSEG, 0x1234)
}
