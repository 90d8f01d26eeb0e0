// Every kind of AML object the driver's opcode table knows, in a form iasl keeps as written:
// the data objects and named objects at the top, the expression and statement opcodes in
// method bodies (on arguments and locals, so nothing is folded away at compile time).
DefinitionBlock ("", "SSDT", 2, "TEST", "AMLOPS", 0x00001000)
{
    Name (NUM0, Zero)
    Name (NUM1, One)
    Name (NUMF, Ones)
    Name (BYT0, 0x12)
    Name (WRD0, 0x1234)
    Name (DWD0, 0x12345678)
    Name (QWD0, 0x123456789ABCDEF0)
    Name (STR0, "hello")
    Name (BUF0, Buffer (0x08) {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08})
    Name (PKG0, Package (0x03) {0x01, "two", Package (0x01) {0x03}})
    Name (REFN, Package (0x01) {PKG0})
    Mutex (MTX0, 0x00)
    Event (EVT0)
    OperationRegion (OPR0, SystemIO, 0x80, 0x10)
    Field (OPR0, ByteAcc, NoLock, Preserve)
    {
        FLD0,   8,
        IDX0,   8,
        DAT0,   8,
        BNK0,   8
    }
    IndexField (IDX0, DAT0, ByteAcc, NoLock, Preserve)
    {
        IFL0,   8
    }
    BankField (OPR0, BNK0, 0x01, ByteAcc, NoLock, Preserve)
    {
        Offset (0x05),
        BFL0,   8
    }
    DataTableRegion (DTR0, "DSDT", "", "")
    Alias (NUM0, ALS0)
    Processor (CPU0, 0x01, 0x00000410, 0x06)
    {
        Name (PNM0, 0x01)
    }
    PowerResource (PWR0, 0x00, 0x0000)
    {
        Method (_STA, 0, NotSerialized)
        {
            Return (One)
        }
        Method (_ON, 0, NotSerialized)
        {
            Noop
        }
        Method (_OFF, 0, NotSerialized)
        {
            Noop
        }
    }
    ThermalZone (TZ00)
    {
        Method (_TMP, 0, NotSerialized)
        {
            Return (0x0BB8)
        }
    }
    Scope (\)
    {
        Name (RTN0, 0x07)
    }
    Scope (\_SB)
    {
        Device (DEV0)
        {
            Name (_HID, "ACPI0001")
            Name (^DEVP, 0x02)
            Method (ARTH, 7, Serialized)
            {
                Store (Arg0, Local0)
                Store (Arg1, Local1)
                Store (Arg2, Local2)
                Store (Arg3, Local3)
                Store (Arg4, Local4)
                Store (Arg5, Local5)
                Store (Arg6, Local6)
                Store (Local6, Local7)
                Add (Local0, Local1, Local2)
                Concatenate (Local0, Local1, Local3)
                Subtract (Local0, Local1, Local2)
                Multiply (Local0, Local1, Local2)
                ShiftLeft (Local0, Local1, Local2)
                ShiftRight (Local0, Local1, Local2)
                And (Local0, Local1, Local2)
                NAnd (Local0, Local1, Local2)
                Or (Local0, Local1, Local2)
                NOr (Local0, Local1, Local2)
                XOr (Local0, Local1, Local2)
                ConcatenateResTemplate (Local0, Local1, Local3)
                Mod (Local0, Local1, Local2)
                Index (PKG0, Local0, Local4)
                ToString (Local0, Ones, Local5)
                Mid (Local0, Local1, Local2, Local6)
                Divide (Local0, Local1, Local2, Local3)
                Increment (Local0)
                Decrement (Local0)
                Store (RefOf (Local0), Local1)
                Store (DerefOf (Local1), Local2)
                Store (SizeOf (STR0), Local3)
                Store (ObjectType (Local0), Local4)
                Store (LNot (Local0), Local5)
                Not (Local0, Local6)
                FindSetLeftBit (Local0, Local1)
                FindSetRightBit (Local0, Local1)
                Notify (\_SB.DEV0, 0x80)
                ToBuffer (Local0, Local1)
                ToDecimalString (Local0, Local1)
                ToHexString (Local0, Local1)
                ToInteger (Local0, Local1)
                CopyObject (Local0, Local7)
                CondRefOf (\_SB.DEV0, Local1)
                FromBCD (Local0, Local1)
                ToBCD (Local0, Local1)
                Store (Match (PKG0, MEQ, Local0, MTR, Zero, Zero), Local2)
                Store (0x123456789A, Local0)
                Store (0x12345678, Local1)
                Return (Local0)
            }
            Method (SYNC, 1, Serialized)
            {
                Store (Acquire (MTX0, 0xFFFF), Local0)
                Release (MTX0)
                Store (Wait (EVT0, 0x0010), Local1)
                Signal (EVT0)
                Reset (EVT0)
                Stall (0x0A)
                Sleep (0x0A)
                Load (OPR0, Local2)
                Unload (Local2)
                Store (LoadTable ("OEM1", "", "", "", "", Zero), Local3)
                Fatal (0x01, 0x12345678, Arg0)
                Store (Timer, Local4)
                Store (Revision, Local5)
                Store (Local5, Debug)
            }
            Method (FLOW, 2, Serialized)
            {
                Name (FBUF, Buffer (0x10) {})
                CreateDWordField (FBUF, 0x00, CDW0)
                CreateWordField (FBUF, 0x04, CWD0)
                CreateByteField (FBUF, 0x06, CBY0)
                CreateBitField (FBUF, 0x38, CBI0)
                CreateQWordField (FBUF, 0x08, CQW0)
                CreateField (FBUF, 0x00, Arg1, CFL0)
                Store (Package (Arg0) {0x01, 0x02}, Local0)
                Store (Zero, Local1)
                While (LLess (Local1, Arg0))
                {
                    Increment (Local1)
                    If (LEqual (Local1, 0x05))
                    {
                        Continue
                    }
                    If (LGreater (Local1, 0x08))
                    {
                        Break
                    }
                }
                If (LAnd (Arg0, Arg1))
                {
                    BreakPoint
                }
                ElseIf (LOr (Arg0, Arg1))
                {
                    Store (One, CDW0)
                }
                Else
                {
                    Store (CBY0, Local2)
                }
                Return (ARTH (Arg0, Arg1, 0x01, 0x02, 0x03, 0x04, 0x05))
            }
        }
    }
    Scope (\_SB.DEV0)
    {
        Device (SUB0)
        {
            Name (_ADR, Zero)
            Name (^^ABOV, 0x03)
        }
    }
    Name (\_SB.DEV0.SUB0.DEEP, 0x04)
}
