// An SSDT in the shape that current compilers emit for tables that refer to objects of other
// tables: External declarations of several object types, then the objects the table itself
// defines, some of them inside scopes it only declared.
DefinitionBlock ("", "SSDT", 2, "TEST", "AMLEXT", 0x00000001)
{
    External (\_SB.PCI0, DeviceObj)
    External (\_SB.PCI0.LPCB, DeviceObj)
    External (\_SB.PCI0.GFX0._ADR, IntObj)
    External (\GNVS, OpRegionObj)
    External (\MDBG, MethodObj)    // 1 Arguments
    External (\_SB.PCI0.PEG0.PRT0, PkgObj)
    External (\SBUF, BuffObj)

    Name (EXT1, 0x2A)
    Scope (\_SB.PCI0)
    {
        Device (XHC)
        {
            Name (_ADR, 0x00140000)
            Method (_PS0, 0, Serialized)
            {
                MDBG ("XHC D0")
            }
            Method (_PS3, 0, Serialized)
            {
                MDBG ("XHC D3")
            }
        }
        Device (TBT0)
        {
            Name (_ADR, 0x000D0000)
            Name (PKG0, Package (0x02) { One, \_SB.PCI0.GFX0._ADR })
        }
    }
    Scope (\_SB.PCI0.LPCB)
    {
        Method (ECRD, 1, NotSerialized)
        {
            Return (Arg0)
        }
    }
    Method (LAST, 0, NotSerialized)
    {
        Return (EXT1)
    }
}
