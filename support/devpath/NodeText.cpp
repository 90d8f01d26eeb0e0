// The text functions of the device-path nodes and the table that selects them. Field offsets are
// those of the UEFI device path node definitions (header of 4 bytes first). Every field is read
// through a ByteReader bounded by the node's own length; the table's minimum lengths guarantee
// the fixed fields, and the variable parts (strings, address lists, vendor data) are bounded here.
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/devpath/DevicePathText.h"
#include "support/frame/Frame.h"

namespace {

// Every argument goes to the format engine as one 64-bit slot.
constexpr UINT64 Slot(UINT64 v) { return v; }
// Pointers pass through with their type kept, while integers match only the UINT64 overload and
// are widened. A UINT8 field therefore fills its whole slot, and string literals, which Out takes
// by value, arrive here as plain pointers.
template <typename T>
constexpr T* Slot(T* p) {
  return p;
}

// Failure is sticky: once one append has failed, later calls return at once. The text functions
// can therefore chain many calls without checking each one, and the caller learns the result from
// out->Failed.
template <typename... A>
void Out(NodeTextOut* out, const CHAR16* format, A... args) {
  if (out->Failed) return;
  if (TextBuilderAppend(&out->Builder, format, Slot(args)...) == nullptr) out->Failed = true;
}

// The node's bytes, bounded by its length field. Reads beyond the node give 0 (the table's
// minimum lengths keep the text functions from asking for them).
class Fields {
 public:
  // The length counts the 4 header bytes too, so offset 4 is the first byte after the header and a
  // data size is Length() minus the offset where the data starts.
  explicit Fields(const EFI_DEVICE_PATH_PROTOCOL* node)
      : reader_(reinterpret_cast<const UINT8*>(node), DevicePathNodeLength(node)) {}
  UINTN Length() const { return reader_.Size(); }
  UINT8 U8(UINTN offset) const { return Peek<UINT8>(offset); }
  UINT16 U16(UINTN offset) const { return Peek<UINT16>(offset); }
  UINT32 U32(UINTN offset) const { return Peek<UINT32>(offset); }
  UINT64 U64(UINTN offset) const { return Peek<UINT64>(offset); }
  // Returns a copy, so callers can hand the address of an aligned local to %g or CompareGuid. If
  // the 16 bytes do not fit in the node, the result is the all-zero GUID.
  EFI_GUID Guid(UINTN offset) const {
    EFI_GUID guid{};
    ByteReader sub = reader_.Sub(offset, sizeof(guid));
    if (!sub.Bytes(&guid, sizeof(guid))) ZeroMem(&guid, sizeof(guid));
    return guid;
  }
  // Length of the NUL-terminated string at offset, or -1 when no NUL lies inside the node.
  INTN AsciiLength(UINTN offset) const {
    // An offset at or past the end skips the loop and gives -1. The result excludes the NUL, so an
    // empty string gives 0 and the next string starts at offset + length + 1.
    for (UINTN i = offset; i < reader_.Size(); ++i) {
      if (U8(i) == 0) return static_cast<INTN>(i - offset);
    }
    return -1;
  }
  const ByteReader& Reader() const { return reader_; }

 private:
  template <typename T>
  T Peek(UINTN offset) const {
    T v = 0;
    // Set to 0 again on failure, so the result does not depend on what the failed read left in v.
    if (!reader_.PeekAt(offset, &v)) v = 0;
    return v;
  }
  ByteReader reader_;
};

// A pool copy of `count` narrow characters at offset, NUL-terminated (stops early at a NUL only
// because the format engine does). Sets out->Failed and returns NULL when the pool is exhausted.
CHAR8* CopyAscii(NodeTextOut* out, const Fields& f, UINTN offset, UINTN count) {
  // The extra zeroed character is the terminator, so the field in the node needs none of its own.
  // A count of 0 still gives a valid empty string. The caller owns the copy and must release it
  // with PoolFree.
  auto* text = static_cast<CHAR8*>(PoolAllocateZeroed(count + 1));
  if (text == nullptr) {
    out->Failed = true;
    return nullptr;
  }
  for (UINTN i = 0; i < count; ++i) text[i] = static_cast<CHAR8>(f.U8(offset + i));
  return text;
}

// The same for `count` UTF-16 characters.
CHAR16* CopyWide(NodeTextOut* out, const Fields& f, UINTN offset, UINTN count) {
  auto* text = static_cast<CHAR16*>(PoolAllocateZeroed((count + 1) * sizeof(CHAR16)));
  if (text == nullptr) {
    out->Failed = true;
    return nullptr;
  }
  // count is in characters, so the read advances 2 bytes per step. Callers get it by halving a
  // byte length, which drops an odd last byte.
  for (UINTN i = 0; i < count; ++i) text[i] = static_cast<CHAR16>(f.U16(offset + 2 * i));
  return text;
}

// Writes the bytes in the order they are stored, two digits each, with no prefix or separator: 01
// 20 gives "0120". Callers that want "0x" write it first.
void HexBytes(NodeTextOut* out, const Fields& f, UINTN offset, UINTN count) {
  for (UINTN i = 0; i < count; ++i) Out(out, u"%02x", f.U8(offset + i));
}

void Ipv4Address(NodeTextOut* out, const Fields& f, UINTN offset) {
  Out(out, u"%d.%d.%d.%d", f.U8(offset), f.U8(offset + 1), f.U8(offset + 2), f.U8(offset + 3));
}

// Zero groups are not shortened, so the text has eight groups of four digits each time, 39
// characters in all.
void Ipv6Address(NodeTextOut* out, const Fields& f, UINTN o) {
  Out(out, u"%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", f.U8(o), f.U8(o + 1),
      f.U8(o + 2), f.U8(o + 3), f.U8(o + 4), f.U8(o + 5), f.U8(o + 6), f.U8(o + 7), f.U8(o + 8), f.U8(o + 9),
      f.U8(o + 10), f.U8(o + 11), f.U8(o + 12), f.U8(o + 13), f.U8(o + 14), f.U8(o + 15));
}

// 6 and 17 are the IP protocol numbers of TCP and UDP; other values are kept as hex so that
// nothing is lost.
void NetworkProtocol(NodeTextOut* out, UINT16 protocol) {
  if (protocol == 6) {
    Out(out, u"TCP");
  } else if (protocol == 17) {
    Out(out, u"UDP");
  } else {
    Out(out, u"0x%x", protocol);
  }
}

// "Ven<type>(GUID[,data bytes])".
void VendorText(NodeTextOut* out, const Fields& f, const CHAR16* typeName) {
  EFI_GUID guid = f.Guid(4);
  Out(out, u"Ven%s(%g", typeName, &guid);
  // The GUID takes bytes 4 to 19, so vendor data exists only beyond length 20. A 20-byte node gets
  // no comma, while a 23-byte node gets a comma and six hex digits.
  if (f.Length() > 20) {
    Out(out, u",");
    HexBytes(out, f, 20, f.Length() - 20);
  }
  Out(out, u")");
}

// The SAS device topology, either as the SasEx form (no trailing comma) or as the SAS vendor
// shortcut form (each field followed by a comma).
void SasTopology(NodeTextOut* out, UINT16 t, bool trailingComma) {
  // The low four bits tell how much topology information is present. When they and bit 7 are all
  // clear, bits 4 to 6 are ignored. Each branch writes four fields, padding with zeros, so the
  // field count stays the same in every case.
  if ((t & 0x8F) == 0) {
    Out(out, trailingComma ? u"NoTopology,0,0,0," : u"NoTopology,0,0,0");
  } else if ((t & 0x0F) > 2 || (t & 0x80) != 0) {
    Out(out, trailingComma ? u"0x%x,0,0,0," : u"0x%x,0,0,0", t);
  } else {
    // These three fields end in a comma in both forms because a fourth one follows. For t = 0x0312
    // the bits give SATA, Internal and Direct; the low digit 2 makes the high byte count, and 3 +
    // 1 gives "0x4". With a low digit of 1 the high byte is not used and the last field is 0.
    Out(out, u"%s,%s,%s,", (t & 0x10) ? u"SATA" : u"SAS", (t & 0x20) ? u"External" : u"Internal",
        (t & 0x40) ? u"Expanded" : u"Direct");
    if ((t & 0x0F) == 1) {
      Out(out, trailingComma ? u"0," : u"0");
    } else {
      Out(out, trailingComma ? u"0x%x," : u"0x%x", static_cast<UINT64>((t >> 8) + 1));
    }
  }
}

// --- Hardware (type 1) ---

void PciText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  // The node stores the function (offset 4) before the device (offset 5), but the text puts the
  // device first: bytes 01 14 give "Pci(0x14,0x1)".
  Out(out, u"Pci(0x%x,0x%x)", f.U8(5), f.U8(4));
}

void PcCardText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"PcCard(0x%x)", f.U8(4));
}

void MemoryMappedText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"MemoryMapped(0x%x,0x%lx,0x%lx)", f.U32(4), f.U64(8), f.U64(16));
}

void HwVendorText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  VendorText(out, Fields(node), u"Hw");
}

void ControllerText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"Ctrl(0x%x)", f.U32(4));
}

void BmcText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  // The 64-bit address starts at the odd offset 5, straight after the interface byte, which makes
  // the minimum length 5 + 8 = 13.
  Out(out, u"BMC(0x%x,0x%lx)", f.U8(4), f.U64(5));
}

// --- ACPI (type 2) ---

constexpr UINT32 PNP_EISA_PREFIX = 0x41D0;

void AcpiText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  UINT32 hid = f.U32(4);
  UINT32 uid = f.U32(8);
  // The low half of the ID holds three letters of 5 bits each, and 0x41D0 is "PNP" (16, 14, 16).
  // The high half is the product number, so 0x0A0341D0 with a UID of 0 becomes "PciRoot(0x0)". IDs
  // with other letters are printed raw.
  if ((hid & 0xFFFF) != PNP_EISA_PREFIX) {
    Out(out, u"Acpi(0x%08x,0x%x)", hid, uid);
    return;
  }
  switch (hid >> 16) {
    case 0x0A03: Out(out, u"PciRoot(0x%x)", uid); break;
    case 0x0A08: Out(out, u"PcieRoot(0x%x)", uid); break;
    case 0x0604: Out(out, u"Floppy(0x%x)", uid); break;
    case 0x0301: Out(out, u"Keyboard(0x%x)", uid); break;
    case 0x0501: Out(out, u"Serial(0x%x)", uid); break;
    case 0x0401: Out(out, u"ParallelPort(0x%x)", uid); break;
    // Other PNP numbers keep their four digits: 0x010341D0 becomes "PNP0103".
    default: Out(out, u"Acpi(PNP%04x,0x%x)", static_cast<UINT64>(hid >> 16), uid); break;
  }
}

// Compressed EISA ID to "ABC0123".
void EisaIdText(CHAR16 (&text)[11], UINT32 id) {
  // Adding 0x40 maps 1 to 'A', so the low half 0x41D0 gives "PNP". The text is seven characters
  // plus the NUL, which fits the 11-element buffer. An ID of 0 gives "@@@0000". Slot is applied by
  // hand because this call does not go through Out.
  PrintWide(text, sizeof(text), u"%c%c%c%04X", Slot(((id >> 10) & 0x1F) + 0x40), Slot(((id >> 5) & 0x1F) + 0x40),
            Slot((id & 0x1F) + 0x40), Slot(id >> 16));
}

void AcpiExpandedText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool shortcuts) {
  Fields f(node);
  // HIDSTR, UIDSTR and CIDSTR follow the fixed fields; each must end inside the node.
  INTN hidStrLength = f.AsciiLength(16);
  // Each string starts after the NUL of the one before, so a missing terminator is carried on as
  // -1 and no offset is computed from it. Testing cidStrLength alone then covers all three
  // strings.
  INTN uidStrLength = hidStrLength < 0 ? -1 : f.AsciiLength(16 + hidStrLength + 1);
  INTN cidStrLength = uidStrLength < 0 ? -1 : f.AsciiLength(16 + hidStrLength + 1 + uidStrLength + 1);
  if (cidStrLength < 0) {
    // This return comes before the string copies, so there is nothing to free.
    GenericNodeText(out, node, displayOnly, shortcuts);
    return;
  }
  // The strings are stored in the order HID, UID, CID, although the text puts CID before UID. With
  // lengths 0, 3 and 0 they start at 16, 17 and 21.
  UINTN hidStrOffset = 16;
  UINTN uidStrOffset = hidStrOffset + hidStrLength + 1;
  UINTN cidStrOffset = uidStrOffset + uidStrLength + 1;
  // All three copies are tried before any check. A failed one leaves its pointer NULL and sets
  // out->Failed, and the single cleanup at the end copes with any mix of the two.
  CHAR8* hidStr = CopyAscii(out, f, hidStrOffset, hidStrLength);
  CHAR8* uidStr = CopyAscii(out, f, uidStrOffset, uidStrLength);
  CHAR8* cidStr = CopyAscii(out, f, cidStrOffset, cidStrLength);
  UINT32 hid = f.U32(4);
  UINT32 uid = f.U32(8);
  UINT32 cid = f.U32(12);
  UINT32 hidNumber = hid >> 16;
  UINT32 cidNumber = cid >> 16;
  CHAR16 hidText[11];
  CHAR16 cidText[11];
  EisaIdText(hidText, hid);
  EisaIdText(cidText, cid);

  if (out->Failed) {
    // A string copy failed; the conversion is lost anyway.
  } else if (displayOnly && (hidNumber == 0x0A03 || (cidNumber == 0x0A03 && hidNumber != 0x0A08))) {
    // A numeric UID of 0 makes the text use UIDSTR instead. The test leading here excludes a HID
    // of 0x0A08, so a PCIe root that lists 0x0A03 as its compatible ID still prints as PcieRoot
    // below.
    if (uid == 0) {
      Out(out, u"PciRoot(%a)", uidStr);
    } else {
      Out(out, u"PciRoot(0x%x)", uid);
    }
  } else if (displayOnly && (hidNumber == 0x0A08 || cidNumber == 0x0A08)) {
    if (uid == 0) {
      Out(out, u"PcieRoot(%a)", uidStr);
    } else {
      Out(out, u"PcieRoot(0x%x)", uid);
    }
  } else if (hidStrLength == 0 && cidStrLength == 0 && uidStrLength != 0) {
    // The AcpiExp form applies when UIDSTR is the only string that is not empty. It leaves out the
    // numeric UID, and a CID of 0 is written as 0 instead of "@@@0000".
    if (cid == 0) {
      Out(out, u"AcpiExp(%s,0,%a)", hidText, uidStr);
    } else {
      Out(out, u"AcpiExp(%s,%s,%a)", hidText, cidText, uidStr);
    }
  } else if (displayOnly) {
    // The display form shows one value per field: the number when it is not 0, otherwise the
    // matching string.
    if (hid == 0) {
      Out(out, u"AcpiEx(%a,", hidStr);
    } else {
      Out(out, u"AcpiEx(%s,", hidText);
    }
    if (cid == 0) {
      Out(out, u"%a,", cidStr);
    } else {
      Out(out, u"%s,", cidText);
    }
    if (uid == 0) {
      Out(out, u"%a)", uidStr);
    } else {
      Out(out, u"0x%x)", uid);
    }
  } else {
    // The full form writes all three numbers and then all three strings, in the order HID, CID,
    // UID both times.
    Out(out, u"AcpiEx(%s,%s,0x%x,%a,%a,%a)", hidText, cidText, uid, hidStr, cidStr, uidStr);
  }
  if (hidStr != nullptr) PoolFree(hidStr);
  if (uidStr != nullptr) PoolFree(uidStr);
  if (cidStr != nullptr) PoolFree(cidStr);
}

void AcpiAdrText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"AcpiAdr(0x%x", f.U32(4));
  // The minimum length of 8 keeps this unsigned subtraction from wrapping. A 16-byte node gives
  // (16 - 8) / 4 = 2 further addresses; a remainder of less than 4 bytes is dropped.
  UINTN further = (f.Length() - 8) / 4;
  for (UINTN i = 0; i < further; ++i) Out(out, u",0x%x", f.U32(8 + 4 * i));
  Out(out, u")");
}

// --- Messaging (type 3) ---

void AtapiText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool) {
  Fields f(node);
  if (displayOnly) {
    Out(out, u"Ata(0x%x)", f.U16(6));
    return;
  }
  // Only the value 1 selects Secondary or Slave; every other value reads as Primary or Master.
  Out(out, u"Ata(%s,%s,0x%x)", f.U8(4) == 1 ? u"Secondary" : u"Primary", f.U8(5) == 1 ? u"Slave" : u"Master",
      f.U16(6));
}

void ScsiText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"Scsi(0x%x,0x%x)", f.U16(4), f.U16(6));
}

void FibreText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"Fibre(0x%lx,0x%lx)", f.U64(8), f.U64(16));
}

void FibreExText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"FibreEx(0x");
  // Unlike FibreText, which prints the two fields as 64-bit numbers, this writes the eight bytes
  // in stored order after a single "0x".
  HexBytes(out, f, 8, 8);
  Out(out, u",0x");
  HexBytes(out, f, 16, 8);
  Out(out, u")");
}

void SasExText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"SasEx(0x");
  HexBytes(out, f, 4, 8);
  Out(out, u",0x");
  HexBytes(out, f, 12, 8);
  // The port at offset 22 is printed before the topology at offset 20, so the text order differs
  // from the stored order.
  Out(out, u",0x%x,", f.U16(22));
  SasTopology(out, f.U16(20), false);
  Out(out, u")");
}

void NvmeText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  // The eight identifier bytes are written from the last (offset 15) back to the first (offset 8).
  Out(out, u"NVMe(0x%x,%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x)", f.U32(4), f.U8(15), f.U8(14), f.U8(13),
      f.U8(12), f.U8(11), f.U8(10), f.U8(9), f.U8(8));
}

void UfsText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"UFS(0x%x,0x%x)", f.U8(4), f.U8(5));
}

void SdText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"SD(0x%x)", f.U8(4));
}

void EmmcText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"eMMC(0x%x)", f.U8(4));
}

void I1394Text(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"I1394(%016lx)", f.U64(8));
}

void UsbText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"USB(0x%x,0x%x)", f.U8(4), f.U8(5));
}

void UsbWwidText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  // The serial number fills the rest of the node and needs no NUL there. A node of exactly 10
  // bytes gives an empty string.
  CHAR16* serial = CopyWide(out, f, 10, (f.Length() - 10) / 2);
  // If the copy failed, serial is NULL, but CopyWide has already set out->Failed, so Out returns
  // before formatting it. The other functions that print a pool copy rely on the same rule. The
  // interface number, stored first, is printed third.
  Out(out, u"UsbWwid(0x%x,0x%x,0x%x,\"%s\")", f.U16(6), f.U16(8), f.U16(4), serial);
  if (serial != nullptr) PoolFree(serial);
}

void UnitText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"Unit(0x%x)", f.U8(4));
}

void UsbClassText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  UINT16 vendor = f.U16(4);
  UINT16 product = f.U16(6);
  UINT8 deviceClass = f.U8(8);
  UINT8 subClass = f.U8(9);
  UINT8 protocol = f.U8(10);
  const CHAR16* name = nullptr;
  // A named class is left out of the argument list because the name stands for it: class 8,
  // subclass 6, protocol 0x50 ends as "UsbMassStorage(...,0x6,0x50)".
  switch (deviceClass) {
    case 1: name = u"UsbAudio"; break;
    case 2: name = u"UsbCDCControl"; break;
    case 3: name = u"UsbHID"; break;
    case 6: name = u"UsbImage"; break;
    case 7: name = u"UsbPrinter"; break;
    case 8: name = u"UsbMassStorage"; break;
    case 9: name = u"UsbHub"; break;
    case 10: name = u"UsbCDCData"; break;
    case 11: name = u"UsbSmartCard"; break;
    case 14: name = u"UsbVideo"; break;
    case 220: name = u"UsbDiagnostic"; break;
    case 224: name = u"UsbWireless"; break;
    default: break;
  }
  if (name != nullptr) {
    Out(out, u"%s(0x%x,0x%x,0x%x,0x%x)", name, vendor, product, subClass, protocol);
    return;
  }
  // For class 254 the subclass picks the name, so both numbers are dropped from the text. An
  // unlisted subclass falls through to the UsbClass form, which prints all five values.
  if (deviceClass == 254) {
    const CHAR16* format = nullptr;
    switch (subClass) {
      case 1: format = u"UsbDeviceFirmwareUpdate(0x%x,0x%x,0x%x)"; break;
      case 2: format = u"UsbIrdaBridge(0x%x,0x%x,0x%x)"; break;
      case 3: format = u"UsbTestAndMeasurement(0x%x,0x%x,0x%x)"; break;
      default: break;
    }
    if (format != nullptr) {
      Out(out, format, vendor, product, protocol);
      return;
    }
  }
  Out(out, u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", vendor, product, deviceClass, subClass, protocol);
}

void SataText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"Sata(0x%x,0x%x,0x%x)", f.U16(4), f.U16(6), f.U16(8));
}

void I2oText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"I2O(0x%x)", f.U32(4));
}

void MacText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  UINT8 ifType = f.U8(36);
  Out(out, u"MAC(");
  // The address field is 32 bytes wide (4 to 35) whatever the interface type. Types 0 and 1 print
  // just the first 6 bytes; other types print the whole field, including any padding.
  HexBytes(out, f, 4, (ifType == 0 || ifType == 1) ? 6 : 32);
  Out(out, u",0x%x)", ifType);
}

void Ipv4Text(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool shortcuts) {
  Fields f(node);
  // The display form reads only the remote address; the full form the fields up to the
  // static-address flag (the original 19-byte node).
  if (!displayOnly && f.Length() < 19) {
    GenericNodeText(out, node, displayOnly, shortcuts);
    return;
  }
  Out(out, u"IPv4(");
  // The remote address at offset 8 comes first in the text, ahead of the local one at offset 4.
  Ipv4Address(out, f, 8);
  if (!displayOnly) {
    Out(out, u",");
    NetworkProtocol(out, f.U16(16));
    Out(out, u",%s,", f.U8(18) ? u"Static" : u"DHCP");
    Ipv4Address(out, f, 4);
    // The gateway (19) and subnet mask (23) are printed only at the exact length 27. Any other
    // length from 19 up gives the shorter form without them.
    if (f.Length() == 27) {
      Out(out, u",");
      Ipv4Address(out, f, 19);
      Out(out, u",");
      Ipv4Address(out, f, 23);
    }
  }
  Out(out, u")");
}

void Ipv6Text(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool shortcuts) {
  Fields f(node);
  // The full form reads up to the origin byte (the original 43-byte node).
  if (!displayOnly && f.Length() < 43) {
    GenericNodeText(out, node, displayOnly, shortcuts);
    return;
  }
  Out(out, u"IPv6(");
  Ipv6Address(out, f, 20);
  if (!displayOnly) {
    Out(out, u",");
    NetworkProtocol(out, f.U16(40));
    UINT8 origin = f.U8(42);
    // Values other than 0 and 1 all read as StatefulAutoConfigure.
    Out(out, origin == 0 ? u",Static," : origin == 1 ? u",StatelessAutoConfigure," : u",StatefulAutoConfigure,");
    Ipv6Address(out, f, 4);
    // The longer node adds a prefix length at 43 and a gateway at 44, and 44 + 16 = 60. Other
    // lengths from 43 up leave both out.
    if (f.Length() == 60) {
      Out(out, u",0x%x,", f.U8(43));
      Ipv6Address(out, f, 44);
    }
  }
  Out(out, u")");
}

void InfinibandText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  // The 16-byte identifier at offset 8 is printed in GUID form.
  EFI_GUID gid = f.Guid(8);
  Out(out, u"Infiniband(0x%x,%g,0x%lx,0x%lx,0x%lx)", f.U32(4), &gid, f.U64(24), f.U64(32), f.U64(40));
}

void UartText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  UINT64 baud = f.U64(8);
  UINT8 dataBits = f.U8(16);
  UINT8 parity = f.U8(17);
  UINT8 stopBits = f.U8(18);
  // 0 means "use the default" for the baud rate, and the same holds for the data bits below.
  if (baud == 0) {
    Out(out, u"Uart(DEFAULT,");
  } else {
    Out(out, u"Uart(%ld,", baud);
  }
  if (dataBits == 0) {
    Out(out, u"DEFAULT,");
  } else {
    Out(out, u"%d,", dataBits);
  }
  constexpr CHAR16 PARITY_LETTERS[] = u"DNEOMS";
  // The parity value is an index into the letters, so 2 gives 'E'. The limit of 5 keeps the index
  // on the six letters and off the terminating NUL.
  Out(out, u"%c,", parity <= 5 ? PARITY_LETTERS[parity] : u'x');
  // The stored value is a code, not a count: 2 stands for 1.5 stop bits and 3 for 2. Each string
  // also closes the parenthesis opened by "Uart(".
  switch (stopBits) {
    case 0: Out(out, u"D)"); break;
    case 1: Out(out, u"1)"); break;
    case 2: Out(out, u"1.5)"); break;
    case 3: Out(out, u"2)"); break;
    default: Out(out, u"x)"); break;
  }
}

// Vendor GUIDs that MsgVendorText replaces with a named form when shortcuts are allowed.
constexpr EFI_GUID GUID_PC_ANSI = {0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID GUID_VT_100 = {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID GUID_VT_100_PLUS = {0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}};
constexpr EFI_GUID GUID_VT_UTF8 = {0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}};
constexpr EFI_GUID GUID_UART_FLOW_CONTROL = {0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}};
constexpr EFI_GUID GUID_SAS = {0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};
constexpr EFI_GUID GUID_DEBUG_PORT = {0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}};

void MsgVendorText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool shortcuts) {
  Fields f(node);
  // Without shortcuts, even a known GUID is written in the general VenMsg form at the end. The
  // terminal and debug port shortcuts print no data, so bytes after the GUID do not appear in
  // their text.
  if (shortcuts) {
    EFI_GUID guid = f.Guid(4);
    if (CompareGuid(&guid, &GUID_PC_ANSI)) {
      Out(out, u"VenPcAnsi()");
      return;
    }
    if (CompareGuid(&guid, &GUID_VT_100)) {
      Out(out, u"VenVt100()");
      return;
    }
    if (CompareGuid(&guid, &GUID_VT_100_PLUS)) {
      Out(out, u"VenVt100Plus()");
      return;
    }
    if (CompareGuid(&guid, &GUID_VT_UTF8)) {
      Out(out, u"VenUtf8()");
      return;
    }
    if (CompareGuid(&guid, &GUID_DEBUG_PORT)) {
      Out(out, u"DebugPort()");
      return;
    }
    if (CompareGuid(&guid, &GUID_UART_FLOW_CONTROL)) {
      // The table guarantees only the 20 bytes up to the end of the GUID. The flow control map
      // needs 4 more, so its length is checked here.
      if (f.Length() < 24) {
        GenericNodeText(out, node, displayOnly, shortcuts);
        return;
      }
      // Only the low two bits select the text; the higher bits are ignored.
      switch (f.U32(20) & 0x3) {
        case 0: Out(out, u"UartFlowCtrl(%s)", u"None"); break;
        case 1: Out(out, u"UartFlowCtrl(%s)", u"Hardware"); break;
        case 2: Out(out, u"UartFlowCtrl(%s)", u"XonXoff"); break;
        default: break;  // no text for the reserved value
      }
      return;
    }
    if (CompareGuid(&guid, &GUID_SAS)) {
      // The last field read is the 16-bit port at offset 42, hence 44 bytes.
      if (f.Length() < 44) {
        GenericNodeText(out, node, displayOnly, shortcuts);
        return;
      }
      Out(out, u"SAS(0x%lx,0x%lx,0x%x,", f.U64(24), f.U64(32), f.U16(42));
      // The topology needs its trailing comma here because the 32-bit field from offset 20 is
      // still to come.
      SasTopology(out, f.U16(40), true);
      Out(out, u"0x%x)", f.U32(20));
      return;
    }
  }
  VendorText(out, f, u"Msg");
}

void IscsiText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  UINT16 protocol = f.U16(4);
  UINT16 options = f.U16(6);
  // The target name runs from offset 18 to the end of the node. The minimum length of 18 keeps the
  // subtraction from wrapping.
  CHAR8* targetName = CopyAscii(out, f, 18, f.Length() - 18);
  Out(out, u"iSCSI(%a,0x%x,0x", targetName, f.U16(16));
  HexBytes(out, f, 8, 8);
  // Bit 1 is the header digest and bit 3 the data digest. Bit 11 means no authentication and wins
  // over bit 12, which picks one-way CHAP; with both clear the text says CHAP_BI. Options of
  // 0x1002 therefore give "CRC32C,None,CHAP_UNI".
  Out(out, u",%s,", (options & (1u << 1)) ? u"CRC32C" : u"None");
  Out(out, u"%s,", (options & (1u << 3)) ? u"CRC32C" : u"None");
  Out(out, u"%s,", (options & (1u << 11)) ? u"None" : (options & (1u << 12)) ? u"CHAP_UNI" : u"CHAP_BI");
  Out(out, u"%s)", protocol == 0 ? u"TCP" : u"reserved");
  if (targetName != nullptr) PoolFree(targetName);
}

void VlanText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"Vlan(%d)", f.U16(4));
}

void DnsText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  bool ipv6 = f.U8(4) != 0;
  // Every address takes a 16-byte slot, and an IPv4 address uses only the first 4 bytes of it. A
  // 37-byte node holds (37 - 5) / 16 = 2 addresses, at offsets 5 and 21. An incomplete last slot
  // is dropped, and a 5-byte node gives "Dns()".
  UINTN count = (f.Length() - 5) / 16;
  Out(out, u"Dns(");
  for (UINTN i = 0; i < count; ++i) {
    if (i > 0) Out(out, u",");
    if (ipv6) {
      Ipv6Address(out, f, 5 + 16 * i);
    } else {
      Ipv4Address(out, f, 5 + 16 * i);
    }
  }
  Out(out, u")");
}

void UriText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  CHAR8* uri = CopyAscii(out, f, 4, f.Length() - 4);
  Out(out, u"Uri(%a)", uri);
  if (uri != nullptr) PoolFree(uri);
}

void BluetoothText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"Bluetooth(%02x%02x%02x%02x%02x%02x)", f.U8(4), f.U8(5), f.U8(6), f.U8(7), f.U8(8), f.U8(9));
}

void WifiText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  // The buffer is larger than the 32-byte field and starts zeroed, so a name that uses all 32
  // bytes is still terminated.
  CHAR8 ssid[48] = {};
  for (UINTN i = 0; i < 32; ++i) ssid[i] = static_cast<CHAR8>(f.U8(4 + i));
  Out(out, u"Wi-Fi(%a)", ssid);
}

void BluetoothLeText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"BluetoothLE(%02x%02x%02x%02x%02x%02x,0x%02x)", f.U8(4), f.U8(5), f.U8(6), f.U8(7), f.U8(8), f.U8(9),
      f.U8(10));
}

// --- Media (type 4) ---

void HardDriveText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  UINT32 partition = f.U32(4);
  UINT8 signatureType = f.U8(41);
  // The signature field at offset 24 is 16 bytes wide. The MBR form uses its first 4 bytes and the
  // GPT form all of it; other types print their number and a 0. Each branch stops after a comma,
  // and the shared line below adds start and size.
  if (signatureType == 1) {
    Out(out, u"HD(%d,%s,0x%08x,", partition, u"MBR", f.U32(24));
  } else if (signatureType == 2) {
    EFI_GUID signature = f.Guid(24);
    Out(out, u"HD(%d,%s,%g,", partition, u"GPT", &signature);
  } else {
    Out(out, u"HD(%d,%d,0,", partition, signatureType);
  }
  Out(out, u"0x%lx,0x%lx)", f.U64(8), f.U64(16));
}

void CdromText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool) {
  Fields f(node);
  if (displayOnly) {
    Out(out, u"CDROM(0x%x)", f.U32(4));
    return;
  }
  Out(out, u"CDROM(0x%x,0x%lx,0x%lx)", f.U32(4), f.U64(8), f.U64(16));
}

void MediaVendorText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  VendorText(out, Fields(node), u"Media");
}

void MediaProtocolText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  EFI_GUID protocol = Fields(node).Guid(4);
  Out(out, u"Media(%g)", &protocol);
}

void FilePathText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  // The path takes the rest of the node and is written without a name or parentheses around it. A
  // header-only node gives an empty string.
  CHAR16* path = CopyWide(out, f, 4, (f.Length() - 4) / 2);
  Out(out, u"%s", path);
  if (path != nullptr) PoolFree(path);
}

void FvText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  EFI_GUID name = Fields(node).Guid(4);
  Out(out, u"Fv(%g)", &name);
}

void FvFileText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  EFI_GUID name = Fields(node).Guid(4);
  Out(out, u"FvFile(%g)", &name);
}

void OffsetText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  Out(out, u"Offset(0x%lx,0x%lx)", f.U64(8), f.U64(16));
}

// Disk types that RamDiskText prints under a name of their own; for any other type it prints the
// GUID after the instance number.
constexpr EFI_GUID GUID_VIRTUAL_DISK = {0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};
constexpr EFI_GUID GUID_VIRTUAL_CD = {0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}};
constexpr EFI_GUID GUID_PERSISTENT_VIRTUAL_DISK = {0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}};
constexpr EFI_GUID GUID_PERSISTENT_VIRTUAL_CD = {0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}};

void RamDiskText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  UINT64 start = f.U64(4);
  UINT64 end = f.U64(12);
  EFI_GUID type = f.Guid(20);
  UINT16 instance = f.U16(36);
  if (CompareGuid(&type, &GUID_VIRTUAL_DISK)) {
    Out(out, u"VirtualDisk(0x%lx,0x%lx,%d)", start, end, instance);
  } else if (CompareGuid(&type, &GUID_VIRTUAL_CD)) {
    Out(out, u"VirtualCD(0x%lx,0x%lx,%d)", start, end, instance);
  } else if (CompareGuid(&type, &GUID_PERSISTENT_VIRTUAL_DISK)) {
    Out(out, u"PersistentVirtualDisk(0x%lx,0x%lx,%d)", start, end, instance);
  } else if (CompareGuid(&type, &GUID_PERSISTENT_VIRTUAL_CD)) {
    Out(out, u"PersistentVirtualCD(0x%lx,0x%lx,%d)", start, end, instance);
  } else {
    Out(out, u"RamDisk(0x%lx,0x%lx,%d,%g)", start, end, instance, &type);
  }
}

// --- BBS (type 5) and the end of an instance ---

void BbsText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool displayOnly, bool) {
  Fields f(node);
  UINT16 deviceType = f.U16(4);
  // The description runs from offset 8 to the end of the node. It is copied before the type is
  // looked at because both forms below print it.
  CHAR8* description = CopyAscii(out, f, 8, f.Length() - 8);
  const CHAR16* name = nullptr;
  switch (deviceType) {
    case 1: name = u"Floppy"; break;
    case 2: name = u"HD"; break;
    case 3: name = u"CDROM"; break;
    case 4: name = u"PCMCIA"; break;
    case 5: name = u"USB"; break;
    case 6: name = u"Network"; break;
    default: break;
  }
  if (name != nullptr) {
    Out(out, u"BBS(%s,%a", name, description);
  } else {
    Out(out, u"BBS(0x%x,%a", deviceType, description);
  }
  // The two forms above leave the parenthesis open, so that the status flag at offset 6 can be
  // added in the full form only.
  if (displayOnly) {
    Out(out, u")");
  } else {
    Out(out, u",0x%x)", f.U16(6));
  }
  if (description != nullptr) PoolFree(description);
}

void EndInstanceText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL*, bool, bool) { Out(out, u","); }

}  // namespace

// Each row gives type, subtype, minimum length and text function. A minimum covers the fields its
// function reads unchecked, such as 36 + 2 = 38 for RamDiskText. It also protects unsigned
// subtractions like Length() - 18 in IscsiText, so lowering one can make a count wrap. Raise it
// when a function starts reading further without its own check. Each type and subtype pair occurs
// once, so row order does not affect the lookup.
const NodeTextEntry NodeTextTable[NODE_TEXT_TABLE_SIZE] = {
    {HARDWARE_DEVICE_PATH, 1, 6, PciText},
    {HARDWARE_DEVICE_PATH, 2, 5, PcCardText},
    {HARDWARE_DEVICE_PATH, 3, 24, MemoryMappedText},
    {HARDWARE_DEVICE_PATH, 4, 20, HwVendorText},
    {HARDWARE_DEVICE_PATH, 5, 8, ControllerText},
    {HARDWARE_DEVICE_PATH, 6, 13, BmcText},
    {ACPI_DEVICE_PATH, 1, 12, AcpiText},
    {ACPI_DEVICE_PATH, 2, 19, AcpiExpandedText},
    {ACPI_DEVICE_PATH, 3, 8, AcpiAdrText},
    {MESSAGING_DEVICE_PATH, 1, 8, AtapiText},
    {MESSAGING_DEVICE_PATH, 2, 8, ScsiText},
    {MESSAGING_DEVICE_PATH, 3, 24, FibreText},
    {MESSAGING_DEVICE_PATH, 21, 24, FibreExText},
    {MESSAGING_DEVICE_PATH, 22, 24, SasExText},
    {MESSAGING_DEVICE_PATH, 23, 16, NvmeText},
    {MESSAGING_DEVICE_PATH, 25, 6, UfsText},
    {MESSAGING_DEVICE_PATH, 26, 5, SdText},
    {MESSAGING_DEVICE_PATH, 29, 5, EmmcText},
    {MESSAGING_DEVICE_PATH, 4, 16, I1394Text},
    {MESSAGING_DEVICE_PATH, 5, 6, UsbText},
    {MESSAGING_DEVICE_PATH, 16, 10, UsbWwidText},
    {MESSAGING_DEVICE_PATH, 17, 5, UnitText},
    {MESSAGING_DEVICE_PATH, 15, 11, UsbClassText},
    {MESSAGING_DEVICE_PATH, 18, 10, SataText},
    {MESSAGING_DEVICE_PATH, 6, 8, I2oText},
    {MESSAGING_DEVICE_PATH, 11, 37, MacText},
    {MESSAGING_DEVICE_PATH, 12, 12, Ipv4Text},
    {MESSAGING_DEVICE_PATH, 13, 36, Ipv6Text},
    {MESSAGING_DEVICE_PATH, 9, 48, InfinibandText},
    {MESSAGING_DEVICE_PATH, 14, 19, UartText},
    {MESSAGING_DEVICE_PATH, 10, 20, MsgVendorText},
    {MESSAGING_DEVICE_PATH, 19, 18, IscsiText},
    {MESSAGING_DEVICE_PATH, 20, 6, VlanText},
    {MESSAGING_DEVICE_PATH, 31, 5, DnsText},
    {MESSAGING_DEVICE_PATH, 24, 4, UriText},
    {MESSAGING_DEVICE_PATH, 27, 10, BluetoothText},
    {MESSAGING_DEVICE_PATH, 28, 36, WifiText},
    {MESSAGING_DEVICE_PATH, 30, 11, BluetoothLeText},
    {MEDIA_DEVICE_PATH, 1, 42, HardDriveText},
    {MEDIA_DEVICE_PATH, 2, 24, CdromText},
    {MEDIA_DEVICE_PATH, 3, 20, MediaVendorText},
    {MEDIA_DEVICE_PATH, 5, 20, MediaProtocolText},
    {MEDIA_DEVICE_PATH, 4, 4, FilePathText},
    {MEDIA_DEVICE_PATH, 7, 20, FvText},
    {MEDIA_DEVICE_PATH, 6, 20, FvFileText},
    {MEDIA_DEVICE_PATH, 8, 24, OffsetText},
    {MEDIA_DEVICE_PATH, 9, 38, RamDiskText},
    {BBS_DEVICE_PATH, 1, 8, BbsText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 0, EndInstanceText},
};

// Compares type and subtype only; the row's minimum length is not checked against the node here.
// The result points into the static table, so it must not be freed, and NULL means there is no row
// for the pair.
const NodeTextEntry* FindNodeText(UINT8 type, UINT8 subType) {
  for (const NodeTextEntry& entry : NodeTextTable) {
    if (entry.Type == type && entry.SubType == subType) return &entry;
  }
  return nullptr;
}

// Works for a node of any type, since it needs only the header and dumps the rest as hex. That
// makes it the fallback for text functions here that find their node too short. Type 3, subtype 40
// with data 01 02 gives "Msg(40,0102)"; a type without a name prints its number, as in
// "Path(7,40,0102)".
void GenericNodeText(NodeTextOut* out, const EFI_DEVICE_PATH_PROTOCOL* node, bool, bool) {
  Fields f(node);
  const CHAR16* typeName = nullptr;
  switch (node->Type) {
    case HARDWARE_DEVICE_PATH: typeName = u"HardwarePath"; break;
    case ACPI_DEVICE_PATH: typeName = u"AcpiPath"; break;
    case MESSAGING_DEVICE_PATH: typeName = u"Msg"; break;
    case MEDIA_DEVICE_PATH: typeName = u"MediaPath"; break;
    case BBS_DEVICE_PATH: typeName = u"BbsPath"; break;
    default: break;
  }
  if (typeName != nullptr) {
    Out(out, u"%s(%d", typeName, node->SubType);
  } else {
    Out(out, u"Path(%d,%d", node->Type, node->SubType);
  }
  // A header-only node gets no comma. The test also keeps the subtraction below from wrapping when
  // the length field is smaller than the header.
  if (f.Length() > 4) {
    Out(out, u",");
    HexBytes(out, f, 4, f.Length() - 4);
  }
  Out(out, u")");
}
