#!/usr/bin/env python3
"""Checks the four driver images with pefile, a reader we did not write."""
import sys
import pefile

IMAGES = ["BoardInitDriver", "ImageAuthDriver", "HotPlugPolicyDriver", "AcpiTableDriver"]
SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11
problems = []


def check(name, path):
    pe = pefile.PE(path)
    def bad(msg):
        problems.append(f"{name}: {msg}")
    if pe.OPTIONAL_HEADER.Magic != 0x20B:
        bad("not PE32+")
    if pe.FILE_HEADER.Machine != 0x8664:
        bad(f"machine {pe.FILE_HEADER.Machine:#x}")
    if pe.OPTIONAL_HEADER.Subsystem != SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
        bad(f"subsystem {pe.OPTIONAL_HEADER.Subsystem}")
    dirs = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    reloc = dirs[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if reloc.Size == 0:
        bad("no base relocations")
    if dirs[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]].Size != 0:
        bad("has an import directory")
    if dirs[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"]].Size != 0:
        bad("has TLS")
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    code = [s for s in pe.sections if s.Characteristics & 0x20000000]  # IMAGE_SCN_MEM_EXECUTE
    if not any(s.VirtualAddress <= entry < s.VirtualAddress + s.Misc_VirtualSize for s in code):
        bad(f"entry point {entry:#x} outside the code")
    for s in pe.sections:
        if s.Name.rstrip(b"\0").startswith(b".CRT"):
            bad(f"constructor section {s.Name!r}")
    exports = [e.name.decode() for e in getattr(pe, "DIRECTORY_ENTRY_EXPORT").symbols] \
        if hasattr(pe, "DIRECTORY_ENTRY_EXPORT") else []
    if exports != ["HwAccessBinding"]:
        bad(f"exports {exports}, expected only HwAccessBinding")
    print(f"{name}: PE32+ x64 subsystem {pe.OPTIONAL_HEADER.Subsystem}, {len(pe.sections)} sections, "
          f"relocations {reloc.Size} bytes, entry {entry:#x}, exports {exports}")


# Fixed texts of the format engine. Every image but AcpiTableDriver links the engine whole;
# AcpiTableDriver must hold none of it.
FORMAT_ENGINE_TEXTS = [b"<null guid>", b"<null time>", b"<null string>", b"Warning Unknown Glyph",
                       b"Incompatible Version", b"Compromised Data"]
WITHOUT_FORMAT_ENGINE = {"AcpiTableDriver"}


def check_format_engine(name, path):
    data = open(path, "rb").read()
    found = [t.decode() for t in FORMAT_ENGINE_TEXTS if t in data]
    if name in WITHOUT_FORMAT_ENGINE:
        if found:
            problems.append(f"{name}: holds format engine texts {found}")
    elif len(found) != len(FORMAT_ENGINE_TEXTS):
        missing = [t.decode() for t in FORMAT_ENGINE_TEXTS if t not in data]
        problems.append(f"{name}: format engine missing (no {missing})")
    print(f"{name}: format engine texts {len(found)} of {len(FORMAT_ENGINE_TEXTS)}")


def main():
    folder = sys.argv[1]
    for name in IMAGES:
        check(name, f"{folder}/{name}.efi")
        check_format_engine(name, f"{folder}/{name}.efi")
    for p in problems:
        print("FAIL:", p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
