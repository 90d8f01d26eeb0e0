/*
 * Turns hand-built device path bytes into text and compares the result with the exact string
 * expected. Small builders assemble node bodies, N puts the header in front and Cat joins nodes
 * into a path; the fixture's Node and Path helpers run the conversion, free the text and return it
 * as a plain string. One table of cases drives single nodes and is also checked for covering the
 * conversion table. The later tests deal with joining, malformed lengths, a bounded walk and
 * failed allocations.
 */
#include "support/devpath/DevicePathText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "sim/platform/PlatformFixture.h"
#include "support/frame/Frame.h"

namespace {

// The frame on a fresh platform: pool through its boot services; at the end nothing may be left
// outstanding and nothing freed that was not handed out.
struct PoolFixture : sim::PlatformTest {
  // A text that a test does not hand to Take, or a block the conversion loses on an error path,
  // shows up here as outstanding and fails the test that left it.
  void TearDown() override { EXPECT_TRUE(sim::NothingOutstanding(platform())); }

  // Takes ownership of a returned text: "<NULL>" for NULL, else its ASCII rendering.
  std::string Take(CHAR16* text) {
    // NULL gets a visible mark because an allocated empty text gives "", and the tests have to
    // tell the two apart.
    if (text == nullptr) return "<NULL>";
    std::string s;
    for (const CHAR16* c = text; *c; ++c) s += *c < 0x80 ? static_cast<char>(*c) : '?';
    PoolFree(text);
    return s;
  }
  std::string Node(const std::vector<UINT8>& bytes, bool displayOnly = false, bool shortcuts = false) {
    // No size is passed along, so the length field in the bytes is what bounds the reads; a test
    // that falsifies it has to choose a value that stays inside the vector.
    return Take(DeviceNodeText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data()), displayOnly, shortcuts));
  }
  std::string Path(const std::vector<UINT8>& bytes, bool displayOnly = false, bool shortcuts = false) {
    // This is the unbounded walk: the bytes need an end node, or a node whose short length stops
    // the walk, as nothing else tells it where the vector ends.
    return Take(DevicePathText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data()), displayOnly, shortcuts));
  }
};

// Little-endian node body builder.
struct Body {
  // Holds only what follows the 4-byte header. The calls append in order and return the same
  // object, so the order of a chain is the byte order in the node.
  std::vector<UINT8> v;
  Body& u8(UINT64 x) { return le(x, 1); }
  Body& u16(UINT64 x) { return le(x, 2); }
  Body& u32(UINT64 x) { return le(x, 4); }
  Body& u64(UINT64 x) { return le(x, 8); }
  // Low byte first, and bits above n bytes are dropped: le(0x1234, 2) appends 34 12. With n at
  // most 8 the largest shift is 56, which is still defined for 64 bits.
  Body& le(UINT64 x, int n) {
    for (int i = 0; i < n; ++i) v.push_back(static_cast<UINT8>(x >> (8 * i)));
    return *this;
  }
  Body& bytes(std::initializer_list<int> b) {
    for (int x : b) v.push_back(static_cast<UINT8>(x));
    return *this;
  }
  Body& zeros(int n) {
    v.insert(v.end(), n, 0);
    return *this;
  }
  Body& guid(const EFI_GUID& g) {
    // The first three fields are numbers and go in little-endian, the last eight bytes as they
    // stand: 0x37499A9D becomes 9D 9A 49 37, as the generic text of the short flow control node
    // shows.
    u32(g.Data1).u16(g.Data2).u16(g.Data3);
    for (UINT8 b : g.Data4) v.push_back(b);
    return *this;
  }
  // Without the NUL the string runs up to the end of the node, which is how the cases check that
  // reading stops there.
  Body& ascii(const char* s, bool nul = true) {
    v.insert(v.end(), s, s + std::strlen(s));
    if (nul) v.push_back(0);
    return *this;
  }
  Body& wide(const char16_t* s, bool nul = true) {
    for (; *s; ++s) u16(*s);
    if (nul) u16(0);
    return *this;
  }
};

// The length field covers header and body and is stored low byte first: a PCI body of 00 1C gives
// 01 01 06 00 00 1C. The two casts keep 16 bits, so a body must stay below 65,532 bytes.
std::vector<UINT8> N(UINT8 type, UINT8 subType, const Body& body = {}) {
  UINTN length = 4 + body.v.size();
  std::vector<UINT8> n = {type, subType, static_cast<UINT8>(length), static_cast<UINT8>(length >> 8)};
  n.insert(n.end(), body.v.begin(), body.v.end());
  return n;
}
// A node with an explicit length field (possibly a lie).
std::vector<UINT8> RawNode(UINT8 type, UINT8 subType, UINT16 length, const Body& body = {}) {
  // The body is appended in full whatever the length says, so the bytes behind a false length are
  // really there.
  std::vector<UINT8> n = {type, subType, static_cast<UINT8>(length), static_cast<UINT8>(length >> 8)};
  n.insert(n.end(), body.v.begin(), body.v.end());
  return n;
}
std::vector<UINT8> End() { return N(0x7F, 0xFF); }
// Parts follow each other without padding, so a node may start unaligned: after a 12-byte root, a
// 6-byte PCI node and a 4-byte instance end, the next root begins at offset 22.
std::vector<UINT8> Cat(std::initializer_list<std::vector<UINT8>> parts) {
  std::vector<UINT8> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Every byte differs from the others, so a swapped field or byte order would change the text.
constexpr EFI_GUID G1 = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
constexpr const char* G1_TEXT = "12345678-9ABC-DEF0-0123-456789ABCDEF";
// The GUIDs from here to DEBUGPORT belong to messaging vendor nodes. Their short names depend on
// shortcuts being allowed; without them the VT100 and flow control cases expect VenMsg with the
// GUID and any extra data in hex.
constexpr EFI_GUID VT100 = {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID PCANSI = {0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID VT100P = {0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}};
constexpr EFI_GUID VTUTF8 = {0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}};
constexpr EFI_GUID FLOWCTL = {0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}};
constexpr EFI_GUID SASG = {0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};
constexpr EFI_GUID DEBUGPORT = {0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}};
// These four pick the name of a RAM disk node, with no need for the shortcut flag; the case with a
// different GUID expects RamDisk with the GUID spelled out.
constexpr EFI_GUID VDISK = {0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};
constexpr EFI_GUID VCD = {0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}};
constexpr EFI_GUID PVDISK = {0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}};
constexpr EFI_GUID PVCD = {0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}};

// The number sits in the upper half and a fixed pattern in the lower: PNP(0x0A03) is 0x0A0341D0,
// stored as D0 41 03 0A. The number must fit 16 bits, or its upper part is shifted out.
constexpr UINT32 PNP(UINT32 number) { return (number << 16) | 0x41D0; }

// Local address first, then remote, ports, protocol and the static flag: 15 bytes, or 23 with
// gateway and mask. The text begins with the remote address instead, and the display form shows
// nothing else. The ports do not appear in the expected texts.
Body Ipv4Body(UINT8 protocol, UINT8 isStatic, bool withGateway) {
  Body b;
  b.bytes({192, 168, 0, 2}).bytes({192, 168, 0, 1}).u16(68).u16(67).u16(protocol).u8(isStatic);
  if (withGateway) b.bytes({192, 168, 0, 254}).bytes({255, 255, 255, 0});
  return b;
}
// Same order as the IPv4 body but with 16-byte addresses: 39 bytes, or 56 when full adds the
// prefix length and gateway. The prefix 64 is expected as 0x40, and the origins 0, 1 and 2 as
// Static, StatelessAutoConfigure and StatefulAutoConfigure.
Body Ipv6Body(UINT8 origin, bool full) {
  Body b;
  b.bytes({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02});  // local
  b.bytes({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});  // remote
  b.u16(0).u16(0).u16(17).u8(origin);
  if (full) b.u8(64).bytes({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF});
  return b;
}
// The two 8-byte values are written high byte first, unlike the little-endian numbers of the
// vendor form below. Topology 0x0162 is expected to give SAS, External, Expanded and 0x2, one more
// than its high byte 1; 0x0011 gives SATA, Internal, Direct and a plain 0 as the last field.
Body SasExBody(UINT16 topology) {
  return Body().bytes({0x50, 0, 0, 0, 0, 0, 0, 0x01}).bytes({0, 0, 0, 0, 0, 0, 0, 0x02}).u16(topology).u16(3);
}
// Similar data as a messaging vendor node: the GUID leads, then a 32-bit value that the text
// prints last, and the two 8-byte numbers are little-endian. With topology 0x0442 the field after
// Expanded is 0x5, the high byte 4 plus one.
Body SasVendorBody(UINT16 topology) {
  return Body().guid(SASG).u32(0x5).u64(0x5000000000000001).u64(0x2).u16(topology).u16(3);
}
// The signature field takes 16 bytes either way: a GUID for type 2, otherwise a 32-bit number
// padded with 12 zeros, so the two type bytes behind it stay in place. For type 0 the text has a
// plain 0 in place of both the type name and the signature.
Body HdBody(UINT32 partition, UINT8 signatureType) {
  Body b;
  b.u32(partition).u64(0x800).u64(0x100000);
  if (signatureType == 2) {
    b.guid(G1);
  } else {
    b.u32(0x12345678).zeros(12);
  }
  return b.u8(signatureType == 2 ? 2 : 1).u8(signatureType);
}
// The numbers go in as HID, UID, CID and the strings follow in that order, each with its NUL, even
// when empty. The full text lists them as HID, CID, UID, so in acpiex_full the UID 5 comes third,
// after a zero CID shown as @@@0000.
Body AcpiExBody(UINT32 hid, UINT32 uid, UINT32 cid, const char* hidStr, const char* uidStr, const char* cidStr) {
  return Body().u32(hid).u32(uid).u32(cid).ascii(hidStr).ascii(uidStr).ascii(cidStr);
}
// The address field is 32 bytes, 6 used and 26 zero; the case adds the interface type. Type 1
// prints the 6 bytes and type 6 all 32, hence the 52 extra zeros in mac_other_type.
Body Mac6() {
  Body b;
  b.bytes({0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}).zeros(26);
  return b;
}
// Pads the name to the 32-byte field, so it may have at most 32 characters. A name of exactly 32
// leaves no NUL, and the text must stop at the field's end.
Body Ssid(const char* name) {
  Body b;
  b.ascii(name, false).zeros(32 - static_cast<int>(std::strlen(name)));
  return b;
}

struct Case {
  const char* name;
  std::vector<UINT8> node;
  bool displayOnly;
  bool shortcuts;
  std::string text;  // "<NULL>": DeviceNodeText gives NULL
};

// One or more cases for every entry of NodeTextTable, and the rules under it.
std::vector<Case> NodeCases() {
  auto withG = [](const char* before, const char* after) { return before + std::string(G1_TEXT) + after; };
  // Fields can change place between node and text: PCI stores the function before the device but
  // prints the device first, and the NVMe bytes 01 to 08 print from last to first. UART values of
  // 0 read DEFAULT or D, and unknown parity or stop values read x. Flow control 0xFFFFFFF1 still
  // reads Hardware, so the high bits are ignored, while 3 yields no text at all and thus NULL. The
  // generic form counts in decimal: sub-type 0x40 becomes 64.
  return {
      {"pci", N(1, 1, Body().u8(0).u8(0x1C)), false, false, "Pci(0x1C,0x0)"},
      {"pccard", N(1, 2, Body().u8(3)), false, false, "PcCard(0x3)"},
      {"memmap", N(1, 3, Body().u32(0xB).u64(0x1000).u64(0x1FFF)), false, false, "MemoryMapped(0xB,0x1000,0x1FFF)"},
      {"hw_vendor", N(1, 4, Body().guid(G1)), false, false, withG("VenHw(", ")")},
      {"hw_vendor_data", N(1, 4, Body().guid(G1).bytes({0x01, 0xAB})), false, false, withG("VenHw(", ",01AB)")},
      {"ctrl", N(1, 5, Body().u32(2)), false, false, "Ctrl(0x2)"},
      {"bmc", N(1, 6, Body().u8(1).u64(0xFED00000)), false, false, "BMC(0x1,0xFED00000)"},
      // ACPI: the PNP names, another PNP number and a non-PNP HID; the flags change nothing.
      {"pciroot", N(2, 1, Body().u32(PNP(0x0A03)).u32(0)), true, true, "PciRoot(0x0)"},
      {"pcieroot", N(2, 1, Body().u32(PNP(0x0A08)).u32(1)), false, false, "PcieRoot(0x1)"},
      {"floppy", N(2, 1, Body().u32(PNP(0x0604)).u32(0)), false, false, "Floppy(0x0)"},
      {"keyboard", N(2, 1, Body().u32(PNP(0x0301)).u32(0)), false, false, "Keyboard(0x0)"},
      {"serial", N(2, 1, Body().u32(PNP(0x0501)).u32(1)), false, false, "Serial(0x1)"},
      {"parallel", N(2, 1, Body().u32(PNP(0x0401)).u32(0)), false, false, "ParallelPort(0x0)"},
      {"acpi_pnp_other", N(2, 1, Body().u32(PNP(0x0C09)).u32(0)), false, false, "Acpi(PNP0C09,0x0)"},
      {"acpi_other", N(2, 1, Body().u32(0x12345678).u32(0xA)), false, false, "Acpi(0x12345678,0xA)"},
      // Expanded ACPI.
      {"acpiex_full", N(2, 2, AcpiExBody(PNP(0x0A03), 5, 0, "ABC", "U1", "")), false, false,
       "AcpiEx(PNP0A03,@@@0000,0x5,ABC,,U1)"},
      {"acpiexp_no_cid", N(2, 2, AcpiExBody(PNP(0x0A03), 0, 0, "", "UID7", "")), false, false, "AcpiExp(PNP0A03,0,UID7)"},
      {"acpiexp_cid", N(2, 2, AcpiExBody(PNP(0x0100), 0, PNP(0x0A08) + 0, "", "UID7", "")), false, false,
       "AcpiExp(PNP0100,PNP0A08,UID7)"},
      {"acpiex_display_pciroot", N(2, 2, AcpiExBody(PNP(0x0A03), 3, 0, "", "", "")), true, false, "PciRoot(0x3)"},
      {"acpiex_display_pciroot_uidstr", N(2, 2, AcpiExBody(PNP(0x0A03), 0, 0, "", "R0", "")), true, false,
       "PciRoot(R0)"},
      {"acpiex_display_cid_pciroot", N(2, 2, AcpiExBody(PNP(0x0100), 2, PNP(0x0A03), "", "", "")), true, false,
       "PciRoot(0x2)"},
      {"acpiex_display_pcie_over_cid", N(2, 2, AcpiExBody(PNP(0x0A08), 4, PNP(0x0A03), "", "", "")), true, false,
       "PcieRoot(0x4)"},
      {"acpiex_display_pcieroot_uidstr", N(2, 2, AcpiExBody(PNP(0x0100), 0, PNP(0x0A08), "", "Q", "")), true, false,
       "PcieRoot(Q)"},
      {"acpiex_display_strings", N(2, 2, AcpiExBody(0, 0, 0, "HIDX", "UX", "CIDX")), true, false,
       "AcpiEx(HIDX,CIDX,UX)"},
      {"acpiex_display_numbers", N(2, 2, AcpiExBody(PNP(0x0C09), 2, PNP(0x0C0A), "H", "", "")), true, false,
       "AcpiEx(PNP0C09,PNP0C0A,0x2)"},
      {"acpiadr", N(2, 3, Body().u32(0x80010100).u32(0x80010200)), false, false, "AcpiAdr(0x80010100,0x80010200)"},
      // Messaging.
      {"ata", N(3, 1, Body().u8(1).u8(0).u16(0)), false, false, "Ata(Secondary,Master,0x0)"},
      {"ata_slave", N(3, 1, Body().u8(0).u8(1).u16(2)), false, false, "Ata(Primary,Slave,0x2)"},
      {"ata_display", N(3, 1, Body().u8(1).u8(1).u16(2)), true, false, "Ata(0x2)"},
      {"scsi", N(3, 2, Body().u16(1).u16(2)), false, false, "Scsi(0x1,0x2)"},
      {"fibre", N(3, 3, Body().u32(0).u64(0x50060B0000C26204).u64(0)), false, false, "Fibre(0x50060B0000C26204,0x0)"},
      {"fibreex", N(3, 21, Body().u32(0).bytes({0x50, 0x06, 0x0B, 0, 0, 0xC2, 0x62, 0x04}).bytes({0, 0, 0, 0, 0, 0, 0, 1})),
       false, false, "FibreEx(0x50060B0000C26204,0x0000000000000001)"},
      {"sasex_none", N(3, 22, SasExBody(0x0000)), false, false,
       "SasEx(0x5000000000000001,0x0000000000000002,0x3,NoTopology,0,0,0)"},
      {"sasex_sata_direct", N(3, 22, SasExBody(0x0011)), false, false,
       "SasEx(0x5000000000000001,0x0000000000000002,0x3,SATA,Internal,Direct,0)"},
      {"sasex_sas_expanded", N(3, 22, SasExBody(0x0162)), false, false,
       "SasEx(0x5000000000000001,0x0000000000000002,0x3,SAS,External,Expanded,0x2)"},
      {"sasex_bit7", N(3, 22, SasExBody(0x0081)), false, false,
       "SasEx(0x5000000000000001,0x0000000000000002,0x3,0x81,0,0,0)"},
      {"sasex_reserved_kind", N(3, 22, SasExBody(0x0003)), false, false,
       "SasEx(0x5000000000000001,0x0000000000000002,0x3,0x3,0,0,0)"},
      {"nvme", N(3, 23, Body().u32(1).bytes({1, 2, 3, 4, 5, 6, 7, 8})), false, false, "NVMe(0x1,08-07-06-05-04-03-02-01)"},
      {"ufs", N(3, 25, Body().u8(0).u8(1)), false, false, "UFS(0x0,0x1)"},
      {"sd", N(3, 26, Body().u8(2)), false, false, "SD(0x2)"},
      {"emmc", N(3, 29, Body().u8(0)), false, false, "eMMC(0x0)"},
      {"i1394", N(3, 4, Body().u32(0).u64(0x0001020304050607)), false, false, "I1394(0001020304050607)"},
      {"usb", N(3, 5, Body().u8(3).u8(0)), false, false, "USB(0x3,0x0)"},
      {"usbwwid_unterminated", N(3, 16, Body().u16(1).u16(0x046D).u16(0xC52B).wide(u"SN12", false)), false, false,
       "UsbWwid(0x46D,0xC52B,0x1,\"SN12\")"},
      {"usbwwid_terminated", N(3, 16, Body().u16(0).u16(1).u16(2).wide(u"AB")), false, false, "UsbWwid(0x1,0x2,0x0,\"AB\")"},
      {"unit", N(3, 17, Body().u8(5)), false, false, "Unit(0x5)"},
      {"usbclass_hid", N(3, 15, Body().u16(0x1234).u16(0x5678).u8(3).u8(1).u8(2)), false, false,
       "UsbHID(0x1234,0x5678,0x1,0x2)"},
      {"usbclass_wireless", N(3, 15, Body().u16(1).u16(2).u8(224).u8(1).u8(1)), false, false,
       "UsbWireless(0x1,0x2,0x1,0x1)"},
      {"usbclass_dfu", N(3, 15, Body().u16(0x1234).u16(0x5678).u8(254).u8(1).u8(2)), false, false,
       "UsbDeviceFirmwareUpdate(0x1234,0x5678,0x2)"},
      {"usbclass_irda", N(3, 15, Body().u16(1).u16(2).u8(254).u8(2).u8(0)), false, false, "UsbIrdaBridge(0x1,0x2,0x0)"},
      {"usbclass_tmc", N(3, 15, Body().u16(1).u16(2).u8(254).u8(3).u8(1)), false, false,
       "UsbTestAndMeasurement(0x1,0x2,0x1)"},
      {"usbclass_254_other", N(3, 15, Body().u16(1).u16(2).u8(254).u8(4).u8(1)), false, false,
       "UsbClass(0x1,0x2,0xFE,0x4,0x1)"},
      {"usbclass_other", N(3, 15, Body().u16(1).u16(2).u8(0xFF).u8(0).u8(0)), false, false,
       "UsbClass(0x1,0x2,0xFF,0x0,0x0)"},
      {"sata", N(3, 18, Body().u16(0).u16(0xFFFF).u16(0)), false, false, "Sata(0x0,0xFFFF,0x0)"},
      {"i2o", N(3, 6, Body().u32(7)), false, false, "I2O(0x7)"},
      {"mac_ethernet", N(3, 11, Mac6().u8(1)), false, false, "MAC(001122AABBCC,0x1)"},
      {"mac_other_type", N(3, 11, Mac6().u8(6)), false, false,
       "MAC(001122AABBCC" + std::string(52, '0') + ",0x6)"},
      {"ipv4_full", N(3, 12, Ipv4Body(6, 1, true)), false, false,
       "IPv4(192.168.0.1,TCP,Static,192.168.0.2,192.168.0.254,255.255.255.0)"},
      {"ipv4_short", N(3, 12, Ipv4Body(17, 0, false)), false, false, "IPv4(192.168.0.1,UDP,DHCP,192.168.0.2)"},
      {"ipv4_other_protocol", N(3, 12, Ipv4Body(1, 0, false)), false, false, "IPv4(192.168.0.1,0x1,DHCP,192.168.0.2)"},
      {"ipv4_display", N(3, 12, Ipv4Body(6, 1, true)), true, false, "IPv4(192.168.0.1)"},
      {"ipv6_full", N(3, 13, Ipv6Body(1, true)), false, false,
       "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0001,UDP,StatelessAutoConfigure,"
       "FE80:0000:0000:0000:0000:0000:0000:0002,0x40,FE80:0000:0000:0000:0000:0000:0000:00FF)"},
      {"ipv6_static", N(3, 13, Ipv6Body(0, false)), false, false,
       "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0001,UDP,Static,FE80:0000:0000:0000:0000:0000:0000:0002)"},
      {"ipv6_stateful", N(3, 13, Ipv6Body(2, false)), false, false,
       "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0001,UDP,StatefulAutoConfigure,FE80:0000:0000:0000:0000:0000:0000:0002)"},
      {"ipv6_display", N(3, 13, Ipv6Body(1, true)), true, false, "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0001)"},
      {"infiniband", N(3, 9, Body().u32(1).guid(G1).u64(0x10).u64(0x20).u64(0x30)), false, false,
       withG("Infiniband(0x1,", ",0x10,0x20,0x30)")},
      {"uart", N(3, 14, Body().u32(0).u64(115200).u8(8).u8(1).u8(1)), false, false, "Uart(115200,8,N,1)"},
      {"uart_defaults", N(3, 14, Body().u32(0).u64(0).u8(0).u8(0).u8(0)), false, false, "Uart(DEFAULT,DEFAULT,D,D)"},
      {"uart_odd", N(3, 14, Body().u32(0).u64(9600).u8(7).u8(3).u8(2)), false, false, "Uart(9600,7,O,1.5)"},
      {"uart_space_two", N(3, 14, Body().u32(0).u64(9600).u8(7).u8(5).u8(3)), false, false, "Uart(9600,7,S,2)"},
      {"uart_bad", N(3, 14, Body().u32(0).u64(9600).u8(7).u8(6).u8(4)), false, false, "Uart(9600,7,x,x)"},
      // Messaging vendor: shortcuts only when allowed.
      {"vt100_shortcut", N(3, 10, Body().guid(VT100)), false, true, "VenVt100()"},
      {"vt100_plain", N(3, 10, Body().guid(VT100)), false, false, "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)"},
      {"pcansi", N(3, 10, Body().guid(PCANSI)), false, true, "VenPcAnsi()"},
      {"vt100plus", N(3, 10, Body().guid(VT100P)), false, true, "VenVt100Plus()"},
      {"vtutf8", N(3, 10, Body().guid(VTUTF8)), false, true, "VenUtf8()"},
      {"debugport", N(3, 10, Body().guid(DEBUGPORT)), false, true, "DebugPort()"},
      {"flow_none", N(3, 10, Body().guid(FLOWCTL).u32(0)), false, true, "UartFlowCtrl(None)"},
      {"flow_hw", N(3, 10, Body().guid(FLOWCTL).u32(0xFFFFFFF1)), false, true, "UartFlowCtrl(Hardware)"},
      {"flow_xon", N(3, 10, Body().guid(FLOWCTL).u32(2)), false, true, "UartFlowCtrl(XonXoff)"},
      {"flow_reserved", N(3, 10, Body().guid(FLOWCTL).u32(3)), false, true, "<NULL>"},
      {"flow_plain", N(3, 10, Body().guid(FLOWCTL).u32(1)), false, false,
       "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,01000000)"},
      {"sas_shortcut", N(3, 10, SasVendorBody(0x0000)), false, true, "SAS(0x5000000000000001,0x2,0x3,NoTopology,0,0,0,0x5)"},
      {"sas_shortcut_sata", N(3, 10, SasVendorBody(0x0031)), false, true,
       "SAS(0x5000000000000001,0x2,0x3,SATA,External,Direct,0,0x5)"},
      {"sas_shortcut_expanded", N(3, 10, SasVendorBody(0x0442)), false, true,
       "SAS(0x5000000000000001,0x2,0x3,SAS,Internal,Expanded,0x5,0x5)"},
      {"sas_shortcut_bit7", N(3, 10, SasVendorBody(0x0082)), false, true, "SAS(0x5000000000000001,0x2,0x3,0x82,0,0,0,0x5)"},
      {"iscsi", N(3, 19, Body().u16(0).u16(0x100A).bytes({0, 0, 0, 0, 0, 0, 0, 1}).u16(1).ascii("iqn.x", false)), false,
       false, "iSCSI(iqn.x,0x1,0x0000000000000001,CRC32C,CRC32C,CHAP_UNI,TCP)"},
      {"iscsi_none", N(3, 19, Body().u16(1).u16(0x1800).zeros(8).u16(2).ascii("t")), false, false,
       "iSCSI(t,0x2,0x0000000000000000,None,None,None,reserved)"},
      {"iscsi_chap_bi", N(3, 19, Body().u16(0).u16(0).zeros(8).u16(0).ascii("t")), false, false,
       "iSCSI(t,0x0,0x0000000000000000,None,None,CHAP_BI,TCP)"},
      {"vlan", N(3, 20, Body().u16(100)), false, false, "Vlan(100)"},
      {"dns4", N(3, 31, Body().u8(0).bytes({8, 8, 8, 8}).zeros(12).bytes({1, 1, 1, 1}).zeros(12)), false, false,
       "Dns(8.8.8.8,1.1.1.1)"},
      {"dns6", N(3, 31, Body().u8(1).bytes({0x20, 0x01, 0x48, 0x60}).zeros(11).u8(0x88)), false, false,
       "Dns(2001:4860:0000:0000:0000:0000:0000:0088)"},
      {"uri", N(3, 24, Body().ascii("http://a/b", false)), false, false, "Uri(http://a/b)"},
      {"bluetooth", N(3, 27, Body().bytes({0, 0x11, 0x22, 0x33, 0x44, 0x55})), false, false, "Bluetooth(001122334455)"},
      {"wifi", N(3, 28, Ssid("HomeNet")), false, false, "Wi-Fi(HomeNet)"},
      {"wifi_full_ssid", N(3, 28, Ssid("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345")), false, false,
       "Wi-Fi(ABCDEFGHIJKLMNOPQRSTUVWXYZ012345)"},
      {"bluetooth_le", N(3, 30, Body().bytes({0, 0x11, 0x22, 0x33, 0x44, 0x55}).u8(1)), false, false,
       "BluetoothLE(001122334455,0x01)"},
      // Media.
      {"hd_mbr", N(4, 1, HdBody(1, 1)), false, false, "HD(1,MBR,0x12345678,0x800,0x100000)"},
      {"hd_gpt", N(4, 1, HdBody(2, 2)), false, false, withG("HD(2,GPT,", ",0x800,0x100000)")},
      {"hd_other", N(4, 1, HdBody(3, 0)), false, false, "HD(3,0,0,0x800,0x100000)"},
      {"cdrom", N(4, 2, Body().u32(1).u64(0x10).u64(0x20)), false, false, "CDROM(0x1,0x10,0x20)"},
      {"cdrom_display", N(4, 2, Body().u32(1).u64(0x10).u64(0x20)), true, false, "CDROM(0x1)"},
      {"media_vendor", N(4, 3, Body().guid(G1).bytes({0xFF})), false, false, withG("VenMedia(", ",FF)")},
      {"media_protocol", N(4, 5, Body().guid(G1)), false, false, withG("Media(", ")")},
      {"file", N(4, 4, Body().wide(u"\\EFI\\BOOT\\BOOTX64.EFI")), false, false, "\\EFI\\BOOT\\BOOTX64.EFI"},
      {"file_unterminated", N(4, 4, Body().wide(u"A.EFI", false)), false, false, "A.EFI"},
      {"fv", N(4, 7, Body().guid(G1)), false, false, withG("Fv(", ")")},
      {"fvfile", N(4, 6, Body().guid(G1)), false, false, withG("FvFile(", ")")},
      {"offset", N(4, 8, Body().u32(0).u64(0x10).u64(0x1F)), false, false, "Offset(0x10,0x1F)"},
      {"ramdisk_vdisk", N(4, 9, Body().u64(0x10000000).u64(0x10FFFFFF).guid(VDISK).u16(0)), false, false,
       "VirtualDisk(0x10000000,0x10FFFFFF,0)"},
      {"ramdisk_vcd", N(4, 9, Body().u64(1).u64(2).guid(VCD).u16(1)), false, false, "VirtualCD(0x1,0x2,1)"},
      {"ramdisk_pvdisk", N(4, 9, Body().u64(1).u64(2).guid(PVDISK).u16(2)), false, false,
       "PersistentVirtualDisk(0x1,0x2,2)"},
      {"ramdisk_pvcd", N(4, 9, Body().u64(1).u64(2).guid(PVCD).u16(3)), false, false, "PersistentVirtualCD(0x1,0x2,3)"},
      {"ramdisk_other", N(4, 9, Body().u64(1).u64(2).guid(G1).u16(4)), false, false, withG("RamDisk(0x1,0x2,4,", ")")},
      // BBS and the end of an instance.
      {"bbs", N(5, 1, Body().u16(2).u16(0x5).ascii("Disk0")), false, false, "BBS(HD,Disk0,0x5)"},
      {"bbs_display", N(5, 1, Body().u16(6).u16(0x5).ascii("PXE")), true, false, "BBS(Network,PXE)"},
      {"bbs_other_type", N(5, 1, Body().u16(0x80).u16(0).ascii("X", false)), false, false, "BBS(0x80,X,0x0)"},
      {"end_instance", N(0x7F, 0x01), false, false, ","},
      // No table entry: the generic form.
      {"generic_msg", N(3, 0x40, Body().bytes({0xAB, 0xCD})), false, false, "Msg(64,ABCD)"},
      {"generic_unnamed_type", N(0x33, 1), false, false, "Path(51,1)"},
      {"generic_end", N(0x7F, 0xFF), false, false, "Path(127,255)"},
      {"generic_each_type", N(5, 9, Body().u8(0)), false, false, "BbsPath(9,00)"},
  };
}

TEST_F(PoolFixture, NodeTextOfEveryKind) {
  for (const Case& c : NodeCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Node(c.node, c.displayOnly, c.shortcuts), c.text);
  }
}

TEST_F(PoolFixture, CasesCoverEveryTableEntry) {
  // Entries are collected by address. A second table entry with the same type and sub-type would
  // never be found by the lookup, which returns the first match, and so would be reported as
  // having no case.
  std::set<const NodeTextEntry*> hit;
  for (const Case& c : NodeCases()) {
    if (const NodeTextEntry* e = FindNodeText(c.node[0], c.node[1])) hit.insert(e);
  }
  for (const NodeTextEntry& e : NodeTextTable) {
    EXPECT_TRUE(hit.count(&e)) << "no case for type " << int(e.Type) << " sub-type " << int(e.SubType);
  }
}

TEST_F(PoolFixture, GenericTypeNames) {
  const std::pair<UINT8, const char*> names[] = {
      {1, "HardwarePath(99)"}, {2, "AcpiPath(99)"}, {3, "Msg(99)"}, {4, "MediaPath(99)"}, {5, "BbsPath(99)"},
      {0, "Path(0,99)"},       {6, "Path(6,99)"}};
  // Types 1 to 5 have a name; 0 and 6 lie just outside and print the type number first. Sub-type
  // 99 is expected to have no table entry for these types, so all go through the generic form.
  for (const auto& [type, text] : names) EXPECT_EQ(Node(N(type, 99)), text);
  // A single node whose length field is below its header shows no data bytes.
  EXPECT_EQ(Node(RawNode(3, 0x40, 2)), "Msg(64)");
}

// A node shorter than the fields its text function reads is shown in the generic form, and its
// bytes are read only up to its own length (ASan checks the exact-size copies).
TEST_F(PoolFixture, ShortNodesGetTheGenericForm) {
  // The PCI node has one body byte of two, so its 07 comes out as data. The IPv4 bodies of 7 and
  // 10 bytes are too short for the display and the plain form, which succeed elsewhere with 8 and
  // 15. In the last case the first string ends, but the 'C' of the second meets the node's end
  // without a NUL.
  const struct {
    std::vector<UINT8> node;
    bool displayOnly;
    bool shortcuts;
    const char* text;
  } cases[] = {
      {N(1, 1, Body().u8(7)), false, false, "HardwarePath(1,07)"},
      {N(2, 1, Body().u32(PNP(0x0A03))), false, false, "AcpiPath(1,D041030A)"},
      {N(1, 4, Body().bytes({1, 2, 3})), false, false, "HardwarePath(4,010203)"},
      {N(3, 12, Body().zeros(7)), true, false, "Msg(12,00000000000000)"},
      {N(3, 12, Body().zeros(10)), false, false, "Msg(12,00000000000000000000)"},
      {N(3, 10, Body().guid(FLOWCTL)), false, true, "Msg(10,9D9A49372F54894CA02635DA142094E4)"},
      {N(4, 1, Body().u32(1)), false, false, "MediaPath(1,01000000)"},
      // Expanded ACPI strings that do not end inside the node.
      {N(2, 2, Body().u32(0).u32(0).u32(0).ascii("AB", false).bytes({0, 'C'})), false, false,
       "AcpiPath(2,00000000000000000000000041420043)"},
  };
  for (const auto& c : cases) {
    std::vector<UINT8> exact = c.node;  // a heap block of exactly the node's size
    EXPECT_EQ(Node(exact, c.displayOnly, c.shortcuts), c.text);
  }
  // The smaller IPv4 display form needs only the remote address.
  EXPECT_EQ(Node(N(3, 12, Body().bytes({1, 1, 1, 1, 2, 2, 2, 2}))), "Msg(12,0101010102020202)");
  EXPECT_EQ(Node(N(3, 12, Body().bytes({1, 1, 1, 1, 2, 2, 2, 2})), true), "IPv4(2.2.2.2)");
}

TEST_F(PoolFixture, PathJoinsNodesAndInstances) {
  auto pciRoot = [](UINT32 uid) { return N(2, 1, Body().u32(PNP(0x0A03)).u32(uid)); };
  auto pci = [](UINT8 dev, UINT8 fn) { return N(1, 1, Body().u8(fn).u8(dev)); };
  // A slash is added before a node only when there is text already, so none leads, and the end
  // node adds none.
  EXPECT_EQ(Path(Cat({pciRoot(0), pci(0x1C, 0), End()})), "PciRoot(0x0)/Pci(0x1C,0x0)");
  // The instance end prints as a comma and takes the place of the slash: none goes before it, and
  // none follows because the text then ends in a comma.
  EXPECT_EQ(Path(Cat({pciRoot(0), pci(0x1C, 0), N(0x7F, 1), pciRoot(1), pci(2, 1), End()})),
            "PciRoot(0x0)/Pci(0x1C,0x0),PciRoot(0x1)/Pci(0x2,0x1)");
  // Flags reach every node.
  EXPECT_EQ(Path(Cat({pciRoot(0), N(3, 12, Ipv4Body(6, 1, true)), N(3, 10, Body().guid(VT100)), End()}), true, true),
            "PciRoot(0x0)/IPv4(192.168.0.1)/VenVt100()");
  // A node with no text adds no separator.
  EXPECT_EQ(Path(Cat({N(3, 10, Body().guid(FLOWCTL).u32(3)), pci(1, 0), End()}), false, true), "Pci(0x1,0x0)");
  // A path of one file node: no leading separator.
  EXPECT_EQ(Path(Cat({N(4, 4, Body().wide(u"\\a")), End()})), "\\a");
}

TEST_F(PoolFixture, EmptyAndNullPaths) {
  // The walk ends at once with no text and no failure, so a lone terminator is allocated: an empty
  // string that Take can free, not NULL.
  EXPECT_EQ(Path(End()), "");
  EXPECT_EQ(Take(DevicePathText(nullptr, false, false)), "<NULL>");
  EXPECT_EQ(Take(DeviceNodeText(nullptr, false, false)), "<NULL>");
  // An instance end alone gives its comma.
  EXPECT_EQ(Path(Cat({N(0x7F, 1), End()})), ",");
}

// A length below the header size ends the walk (it would never advance or would step back);
// the text so far is the result.
TEST_F(PoolFixture, ShortLengthEndsTheWalk) {
  auto pci = N(1, 1, Body().u8(0).u8(3));
  for (UINT16 length : {0, 1, 2, 3}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(Path(Cat({pci, RawNode(1, 1, length, Body().u8(0).u8(4)), pci, End()})), "Pci(0x3,0x0)");
    // With the bad node first nothing was produced, which gives an empty text and not NULL, as no
    // allocation failed.
    EXPECT_EQ(Path(Cat({RawNode(1, 1, length, Body().u8(0).u8(4)), pci, End()})), "");
  }
}

TEST_F(PoolFixture, BoundedWalkStopsAtTheBufferEnd) {
  auto pci = N(1, 1, Body().u8(0).u8(3));
  // The second node claims more bytes than remain; the end node is missing.
  std::vector<UINT8> bytes = Cat({pci, RawNode(4, 4, 200, Body().wide(u"x"))});
  auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
  // At offset 6 the node claims 200 bytes but only 8 of the 14 remain, so it is left out whole.
  EXPECT_EQ(Take(DevicePathTextBounded(path, bytes.size(), false, false)), "Pci(0x3,0x0)");
  // No end node at all: the walk stops when no header fits.
  std::vector<UINT8> noEnd = Cat({pci, pci, {0x7F}});
  // 13 bytes: two nodes of 6 and one stray byte, less than the 4 a header needs.
  EXPECT_EQ(Take(DevicePathTextBounded(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(noEnd.data()), noEnd.size(),
                                       false, false)),
            "Pci(0x3,0x0)/Pci(0x3,0x0)");
}

// Every allocation of a conversion matters: failing any one of them gives NULL and leaks nothing.
TEST_F(PoolFixture, AllocationFailureGivesNull) {
  std::vector<UINT8> path =
      Cat({N(2, 2, AcpiExBody(PNP(0x0A03), 5, 0, "ABC", "U1", "")), N(1, 1, Body().u8(0).u8(0x1C)),
           N(3, 19, Body().u16(0).u16(0).zeros(8).u16(0).ascii("t")), N(0x7F, 1), N(4, 4, Body().wide(u"\\a.efi")),
           End()});
  const std::string full = "AcpiEx(PNP0A03,@@@0000,0x5,ABC,,U1)/Pci(0x1C,0x0)/"
                           "iSCSI(t,0x0,0x0000000000000000,None,None,CHAP_BI,TCP),\\a.efi";
  sim::FaultInjector& faults = platform().Faults();
  const uint64_t before = faults.AllocationCount();
  ASSERT_EQ(Path(path), full);
  const uint64_t total = faults.AllocationCount() - before;
  // The walk already copies each of the five nodes, so a count above five shows that building the
  // text allocates too and that the loop below reaches those allocations.
  ASSERT_GT(total, 5u);
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    faults.Clear();
    // k counts from 1, so the rounds reach each allocation of the successful run, beginning with
    // the copy of the first node.
    faults.FailAllocationFromNow(k);
    // A failed append must not let later nodes start a fresh text, which would return a path
    // without its beginning.
    EXPECT_EQ(Path(path), "<NULL>");
    // Checked inside the loop, so that a leak is tied to the k that caused it, before teardown
    // sees it.
    EXPECT_EQ(platform().OutstandingPools(), 0u);
  }
  // The empty result's own allocation.
  faults.Clear();
  // With only an end node there is no copy and no append, so the next allocation is the empty
  // string itself.
  faults.FailNextAllocation();
  EXPECT_EQ(Path(End()), "<NULL>");
  faults.Clear();
}

}  // namespace
