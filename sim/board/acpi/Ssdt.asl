/*
 * SSDT of the default board: the four logical processors as processor devices.
 */
DefinitionBlock ("", "SSDT", 2, "DXESIM", "CPUTABLE", 0x00000001)
{
    Scope (\_SB)
    {
        Device (CPU0) { Name (_HID, "ACPI0007") Name (_UID, Zero) }
        Device (CPU1) { Name (_HID, "ACPI0007") Name (_UID, One) }
        Device (CPU2) { Name (_HID, "ACPI0007") Name (_UID, 0x02) }
        Device (CPU3) { Name (_HID, "ACPI0007") Name (_UID, 0x03) }
    }
}
