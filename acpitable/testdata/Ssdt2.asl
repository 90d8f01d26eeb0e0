/*
 * A second SSDT with a method body, installed after the board's set in the tool tests.
 */
DefinitionBlock ("", "SSDT", 2, "TESTER", "SECOND", 0x00000002)
{
    External (\_SB.PCI0, DeviceObj)
    Scope (\_SB.PCI0)
    {
        Name (TVAL, 0x1234)
        Method (TGET, 1, Serialized)
        {
            Local0 = (Arg0 + TVAL)
            Return (Local0)
        }
    }
}
