// GetResourcePadding: how many bus numbers and how much I/O, memory and prefetchable memory the
// PCI bus driver reserves behind a hot-plug controller. Root ports take their values from the
// setup variables or a host-router policy; hot-plug ports of a switch share their parent root
// port's values. Every answer is cached by the controller's key for the rest of the boot.
#include "hotplug/HotPlugPolicy.h"
#include "hotplug/chipset/BoardPolicy.h"
#include "hotplug/chipset/ChipsetRootPort.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/devpath/DevicePathText.h"
#include "support/frame/Frame.h"
#include "support/hw/HwAccess.h"

namespace {

constexpr UINT64 ROOT_BRIDGE_WINDOW = 0x10000000;  // root bridge 1's buses start at 0xD0000000
constexpr UINT8 KIND_CHIPSET = HOST_ROUTER_KIND_CHIPSET;
constexpr UINT8 KIND_PROCESSOR = HOST_ROUTER_KIND_PROCESSOR;
constexpr UINT8 KIND_INTEGRATED = 0x80;
constexpr UINT8 NO_HOST_ROUTER = 0xFF;
constexpr UINTN MAX_CAPABILITIES = 48;   // all that fit in the 192 bytes above the header
constexpr UINTN MAX_PARENT_DEPTH = 256;  // switch upstream ports followed before giving up
constexpr UINTN CHIPSET_PORT_NUMBER_MAX = 28;

// Configuration registers through the PCI Express window of root bridge r. The fuzz build lists
// Read8/16/32 by name in fuzz/coverage-ignore.txt (the parent search calls them thousands of
// times per request); a change of their names or parameters goes there too.
UINT64 ConfigAddress(UINT8 r, UINT8 bus, UINT8 device, UINT8 function, UINT16 reg) {
  return PCIE_CONFIG_BASE + r * ROOT_BRIDGE_WINDOW +
         PciConfigAddress(bus, static_cast<UINTN>(device & 0x1F), static_cast<UINTN>(function & 7), reg);
}
UINT8 Read8(UINT8 r, UINT8 b, UINT8 d, UINT8 f, UINT16 g) { return Hw().MmioRead8(ConfigAddress(r, b, d, f, g)); }
UINT16 Read16(UINT8 r, UINT8 b, UINT8 d, UINT8 f, UINT16 g) { return Hw().MmioRead16(ConfigAddress(r, b, d, f, g)); }
UINT32 Read32(UINT8 r, UINT8 b, UINT8 d, UINT8 f, UINT16 g) { return Hw().MmioRead32(ConfigAddress(r, b, d, f, g)); }

bool Present(UINT8 r, UINT8 b, UINT8 d, UINT8 f) { return Read16(r, b, d, f, 2) != 0xFFFF; }

// The walk of one bus in scan order, devices 0 to 31, functions 0 to 7. Moves (*d, *f) to the
// first present function at or after it and returns true, or returns false when the bus has
// none left: a function whose Device ID reads 0xFFFF is absent, and when function 0 is absent
// the rest of the device is passed over. The fuzz build lists it in fuzz/coverage-ignore.txt
// beside the accessors: it only steps past absent functions, for every device of 256 buses in
// a parent search, and what is done with a present one is traced in its callers.
bool NextPresentFunction(UINT8 r, UINT8 b, UINT8* d, UINT8* f) {
  UINT8 device = *d, function = *f;
  for (; device < 32; ++device, function = 0) {
    for (; function < 8; ++function) {
      if (Present(r, b, device, function)) {
        *d = device;
        *f = function;
        return true;
      }
      if (function == 0) break;  // no function 0: the rest of the device is passed over
    }
  }
  *d = device;
  *f = function;
  return false;
}
// The function after (*d, *f) in scan order.
void StepFunction(UINT8* d, UINT8* f) {
  if (++*f == 8) {
    ++*d;
    *f = 0;
  }
}

bool IsPciBridge(UINT8 r, UINT8 b, UINT8 d, UINT8 f) {
  return Read8(r, b, d, f, 0x0B) == 0x06 && Read8(r, b, d, f, 0x0A) == 0x04;
}
UINT8 PortType(UINT8 r, UINT8 b, UINT8 d, UINT8 f, UINT16 cap) {
  return static_cast<UINT8>((Read16(r, b, d, f, static_cast<UINT16>(cap + 2)) >> 4) & 0xF);
}

// A byte of a variable that was read, 0 beyond its size.
UINT8 VarU8(const UINT8* data, UINTN size, UINTN offset) {
  UINT8 v = 0;
  return ByteReader(data, size).PeekAt(offset, &v) ? v : 0;
}
UINT16 VarU16(const UINT8* data, UINTN size, UINTN offset) {
  UINT16 v = 0;
  return ByteReader(data, size).PeekAt(offset, &v) ? v : 0;
}

bool ReadPaddingRecord(ByteReader source, UINTN at, PaddingValues* v) {
  UINT8 bus = 0, memAlign = 0, pmemAlign = 0;
  UINT16 mem = 0, pmem = 0;
  if (!source.PeekAt(at + PADDING_RECORD_BUS_COUNT, &bus) || !source.PeekAt(at + PADDING_RECORD_MEM_ALIGN, &memAlign) ||
      !source.PeekAt(at + PADDING_RECORD_MEM_SIZE, &mem) || !source.PeekAt(at + PADDING_RECORD_PMEM_SIZE, &pmem) ||
      !source.PeekAt(at + PADDING_RECORD_PMEM_ALIGN, &pmemAlign))
    return false;
  v->BusCount = bus;
  v->MemAlign = memAlign;
  v->MemSize = mem;
  v->PmemSize = pmem;
  v->PmemAlign = pmemAlign;
  v->IoSize = 0;
  return true;
}

const PaddingCacheEntry* FindCached(UINT64 key) {
  if (key == 0) return nullptr;  // 0 marks an empty slot
  for (const PaddingCacheEntry& e : gHotPlug.PaddingCache)
    if (e.Key == key) return &e;
  return nullptr;
}

// Whether the text starts with the 12 characters of `prefix`.
bool StartsWith(const CHAR16* text, const char16_t* prefix) {
  for (UINTN i = 0; prefix[i] != 0; ++i)
    if (text[i] != prefix[i]) return false;  // also ends at the text's terminator
  return true;
}

void Put16(UINT8* p, UINT16 v) {
  p[0] = static_cast<UINT8>(v);
  p[1] = static_cast<UINT8>(v >> 8);
}
void Put64(UINT8* p, UINT64 v) {
  for (UINTN i = 0; i < 8; ++i) p[i] = static_cast<UINT8>(v >> (8 * i));
}

// An ACPI QWORD address space descriptor (46 bytes).
void QwordDescriptor(UINT8* d, UINT8 resourceType, UINT8 typeFlags, UINT64 granularity, UINT64 maximum, UINT64 length) {
  d[0] = 0x8A;
  Put16(d + 1, 43);
  d[3] = resourceType;
  d[4] = 0;
  d[5] = typeFlags;
  Put64(d + 6, granularity);
  Put64(d + 14, 0);
  Put64(d + 22, maximum);
  Put64(d + 30, 0);
  Put64(d + 38, length);
}

// 2^exponent - 1, all ones from 64 on.
UINT64 AlignmentMask(UINT8 exponent) { return exponent >= 64 ? ~0ULL : (1ULL << exponent) - 1; }

}  // namespace

void BuildPaddingDescriptors(UINT8* buffer, const PaddingValues& v, bool prefetchable64) {
  ZeroMem(buffer, PADDING_DESCRIPTORS_SIZE);
  QwordDescriptor(buffer + 0, 2, 0, 0, 0, static_cast<UINT64>(v.BusCount) - 1);
  QwordDescriptor(buffer + 46, 0, 0, 32, AlignmentMask(v.MemAlign), static_cast<UINT64>(v.MemSize) << 20);
  QwordDescriptor(buffer + 92, 0, 6, prefetchable64 ? 64 : 32, AlignmentMask(v.PmemAlign), static_cast<UINT64>(v.PmemSize) << 20);
  QwordDescriptor(buffer + 138, 1, 0, 0, 1, static_cast<UINT64>(v.IoSize) << 10);
  buffer[184] = 0x79;
  buffer[185] = 0x00;
}

UINT16 FindPcieCapability(UINT8 r, UINT8 b, UINT8 d, UINT8 f) {
  if ((Read16(r, b, d, f, 0x06) & (1u << 4)) == 0) return 0;
  UINT8 headerType = Read8(r, b, d, f, 0x0E) & 0x7F;
  UINT8 pointer = Read8(r, b, d, f, headerType == 2 ? 0x14 : 0x34) & 0xFC;
  for (UINTN walked = 0; walked < MAX_CAPABILITIES; ++walked) {
    UINT16 entry = Read16(r, b, d, f, pointer);
    UINT8 id = static_cast<UINT8>(entry), next = static_cast<UINT8>(entry >> 8);
    if (id == 0x10) return pointer > 0x3F ? pointer : 0;
    if (next == 0 || id == 0xFF) return 0;
    pointer = next & 0xFC;
  }
  return 0;
}

namespace {

bool FindParentPortAt(UINT8 r, UINT8 bus, UINT64* key, UINTN depth) {
  if (depth >= MAX_PARENT_DEPTH) return false;
  for (UINTN b = 0; b < 256; ++b) {
    UINT8 b8 = static_cast<UINT8>(b);
    for (UINT8 d = 0, f = 0; NextPresentFunction(r, b8, &d, &f); StepFunction(&d, &f)) {
      if (!IsPciBridge(r, b8, d, f)) continue;
      UINT16 cap = FindPcieCapability(r, b8, d, f);
      if (cap == 0) continue;
      UINT8 type = PortType(r, b8, d, f, cap);
      if (type == 0 || Read8(r, b8, d, f, 0x19) != bus) continue;
      if (type == 5) return FindParentPortAt(r, b8, key, depth + 1);  // a switch: its parent decides
      *key = (static_cast<UINT64>(r) << 32) | (static_cast<UINT64>(b) << 24) | (static_cast<UINT64>(d) << 16) |
             (static_cast<UINT64>(f) << 8);
      return true;
    }
  }
  return false;
}

}  // namespace

bool FindParentPort(UINT8 r, UINT8 bus, UINT64* key) { return FindParentPortAt(r, bus, key, 0); }

const SwitchBusRecord* CountSwitchPorts(UINT8 r, UINT8 bus) {
  SwitchBusRecord* free = nullptr;
  for (SwitchBusRecord& rec : gHotPlug.SwitchBuses) {
    if (rec.Bus == 0) {
      free = &rec;
      break;
    }
    if (rec.RootBridge == r && rec.Bus == bus) return &rec;
  }
  if (!free) return nullptr;
  SwitchBusRecord counted = {};
  for (UINT8 d = 0, f = 0; NextPresentFunction(r, bus, &d, &f); StepFunction(&d, &f)) {
    if (!IsPciBridge(r, bus, d, f)) continue;
    counted.RootBridge = r;
    counted.Bus = bus;
    // A bridge without a PCI Express capability has no slot: it counts as another port.
    UINT16 cap = FindPcieCapability(r, bus, d, f);
    UINT16 slotCaps = cap ? Read16(r, bus, d, f, static_cast<UINT16>(cap + 0x14)) : 0;
    // 256 functions could make either count wrap to 0; they stop at 255.
    if (slotCaps & (1u << 6)) {
      if (counted.HotPlugPorts < 0xFF) ++counted.HotPlugPorts;
      counted.LastHotPlugDevice = d;
    } else if (counted.OtherPorts < 0xFF) {
      ++counted.OtherPorts;
    }
  }
  // A bus without bridges leaves the record unused (its Bus stays 0, so the table's end stays
  // where it was); the census it returns is all zeros.
  *free = counted;
  return free;
}

UINT8 FindHostRouter(UINT8 kind, UINTN n) {
  const SetupVariables& v = gHotPlug.Variables;
  if (kind == KIND_CHIPSET || kind == KIND_PROCESSOR) {
    const EFI_HOB_GUID_TYPE* hob = GetFirstGuidHob(&HOST_ROUTER_INFO_HOB_GUID);
    if (!hob) return NO_HOST_ROUTER;
    ByteReader data(static_cast<const UINT8*>(GuidHobData(hob)), GuidHobDataSize(hob));
    // Both records' first three bytes, or the HOB counts as absent.
    if (!data.Covers(0, HOST_ROUTER_RECORD_OFFSET + (HOST_ROUTER_RECORDS - 1) * HOST_ROUTER_RECORD_SIZE + 3))
      return NO_HOST_ROUTER;
    for (UINTN r = 0; r < HOST_ROUTER_RECORDS; ++r) {
      UINTN at = HOST_ROUTER_RECORD_OFFSET + r * HOST_ROUTER_RECORD_SIZE;
      UINT8 present = 0, recordKind = 0, rootPort = 0;
      if (!data.PeekAt(at, &present) || !data.PeekAt(at + 1, &recordKind) || !data.PeekAt(at + 2, &rootPort)) continue;
      if (present == 1 && recordKind == kind && VarU8(v.Setup, v.SetupSize, SETUP_DISCRETE_HR_ENABLE + r) == 1 &&
          static_cast<UINTN>(rootPort) - 1 == n && rootPort != 0)
        return static_cast<UINT8>(r);
    }
    return NO_HOST_ROUTER;
  }
  if (kind == KIND_INTEGRATED) {
    for (UINTN p = 0; p < INTEGRATED_HR_PORTS; ++p)
      if (VarU8(v.Setup, v.SetupSize, SETUP_INTEGRATED_HR_PORT_ENABLE + p) == 1 && p == n) return static_cast<UINT8>(p);
  }
  return NO_HOST_ROUTER;
}

PaddingValues RootPortPadding(UINT8 r, UINT8 d, UINT8 f) {
  PaddingValues values = PADDING_DEFAULTS;
  SetupVariables& v = gHotPlug.Variables;
  v.SetupRead = ReadSetupVariable(u"Setup", &SETUP_VARIABLE_GUID, v.Setup, sizeof v.Setup, &v.SetupSize);
  // SaSetup was read for this request by GetResourcePadding.
  v.PchSetupRead = ReadSetupVariable(u"PchSetup", &PCH_SETUP_VARIABLE_GUID, v.PchSetup, sizeof v.PchSetup, &v.PchSetupSize);
  void* discrete = nullptr;
  if (EFI_ERROR(gFrame.BootServices->LocateProtocol(&DISCRETE_HOST_ROUTER_POLICY_PROTOCOL_GUID, nullptr, &discrete)))
    discrete = nullptr;
  void* hrPolicy = nullptr;
  void* integrated = nullptr;
  UINTN integratedSize = 0;
  if (!EFI_ERROR(gFrame.BootServices->LocateProtocol(&HOST_ROUTER_POLICY_PROTOCOL_GUID, nullptr, &hrPolicy)) && hrPolicy)
    FindConfigBlock(hrPolicy, &INTEGRATED_HOST_ROUTER_BLOCK_GUID, &integrated, &integratedSize);

  UINT8 kind = 0;
  UINTN n = 0;
  if (d >= 0x1A && d <= 0x1D) {
    kind = KIND_CHIPSET;
    UINT8 portNumber = static_cast<UINT8>(Read32(r, 0, d, f, 0x4C) >> 24);
    // Port Numbers count from 1; 0 and those past the last root port have no PchSetup entries.
    if (portNumber == 0 || portNumber > CHIPSET_PORT_NUMBER_MAX) return values;
    n = portNumber - 1u;
    if (v.PchSetupRead) {
      values.BusCount = VarU8(v.PchSetup, v.PchSetupSize, PCH_SETUP_RP_BUS_COUNT + n);
      values.MemSize = VarU16(v.PchSetup, v.PchSetupSize, PCH_SETUP_RP_MEM_SIZE + 2 * n);
      values.IoSize = VarU8(v.PchSetup, v.PchSetupSize, PCH_SETUP_RP_IO_SIZE + n);
    }
  } else if (d == 1 || d == 6) {
    kind = KIND_PROCESSOR;
    n = f;
    if (v.SaSetupRead) {
      values.BusCount = VarU8(v.SaSetup, v.SaSetupSize, SA_SETUP_RP_BUS_COUNT + n);
      values.MemSize = VarU16(v.SaSetup, v.SaSetupSize, SA_SETUP_RP_MEM_SIZE + 2 * n);
      values.IoSize = VarU8(v.SaSetup, v.SaSetupSize, SA_SETUP_RP_IO_SIZE + n);
    }
  } else if (d == 0x1F && integrated) {
    kind = KIND_INTEGRATED;
    n = 0;
  } else {
    return values;
  }
  if (!v.SetupRead) return values;

  UINT8 i = FindHostRouter(kind, n);
  if (VarU8(v.Setup, v.SetupSize, SETUP_INTEGRATED_HR_OVERRIDE) == 1 && kind == KIND_INTEGRATED && i < INTEGRATED_HR_PORTS) {
    PaddingValues record = values;
    if (ReadPaddingRecord(ByteReader(static_cast<const UINT8*>(integrated), integratedSize),
                          INTEGRATED_HR_PADDING + i * PADDING_RECORD_SIZE, &record))
      values = record;
  }
  if (VarU8(v.Setup, v.SetupSize, SETUP_DISCRETE_HR_OVERRIDE) == 1 && (kind == KIND_CHIPSET || kind == KIND_PROCESSOR) &&
      i < HOST_ROUTER_RECORDS) {
    if (!discrete) return values;
    PaddingValues record = values;
    if (ReadPaddingRecord(ByteReader(static_cast<const UINT8*>(discrete), DISCRETE_HR_POLICY_SIZE),
                          DISCRETE_HR_PADDING + i * PADDING_RECORD_SIZE, &record))
      values = record;
  }
  return values;
}

PaddingValues SwitchPortPadding(UINT8 r, UINT8 bus, UINT8 d) {
  PaddingValues values = PADDING_DEFAULTS;
  UINT64 parent = 0;
  if (FindParentPort(r, bus, &parent)) {
    if (const PaddingCacheEntry* p = FindCached(parent)) {
      values.BusCount = p->Values.BusCount;
      values.MemSize = p->Values.MemSize;
      values.PmemSize = p->Values.PmemSize;
      values.IoSize = p->Values.IoSize;
    }
  }
  // No parent, a parent not worked out yet, or one with no buses to share: what was taken stands.
  if (values.BusCount == 0) return values;

  const SwitchBusRecord* record = CountSwitchPorts(r, bus);
  if (!record || record->HotPlugPorts == 0) return PADDING_DEFAULTS;  // no share can be formed
  UINT8 h = record->HotPlugPorts, others = record->OtherPorts;
  // One bus for each other bridge and two more are set aside; the last hot-plug port found also
  // gets the remainder. Each other bridge costs 1 MiB of the parent's memory.
  if (values.BusCount < others + 2u) {
    values.BusCount = 0;
  } else {
    UINTN left = values.BusCount - others - 2u;
    values.BusCount = static_cast<UINT8>(left / h);
    if (left % h != 0 && d == record->LastHotPlugDevice) values.BusCount = static_cast<UINT8>(values.BusCount + left % h);
  }
  values.MemSize = values.MemSize < others ? 0 : static_cast<UINT16>((values.MemSize - others) / h);
  values.PmemSize = static_cast<UINT16>(values.PmemSize / h);
  values.IoSize = static_cast<UINT8>(values.IoSize / h);
  values.MemAlign = PADDING_DEFAULTS.MemAlign;
  values.PmemAlign = PADDING_DEFAULTS.PmemAlign;
  return values;
}

EFI_STATUS EFIAPI GetResourcePadding(EFI_PCI_HOT_PLUG_INIT_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL* HpcDevicePath,
                                     UINT64 HpcPciAddress, EFI_HPC_STATE* HpcState, void** Padding,
                                     EFI_HPC_PADDING_ATTRIBUTES* Attributes) {
  if (!HpcDevicePath || !HpcState || !Padding || !Attributes) return EFI_INVALID_PARAMETER;
  auto* buffer = static_cast<UINT8*>(PoolAllocate(PADDING_DESCRIPTORS_SIZE));
  *Padding = buffer;
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  CHAR16* text = DevicePathText(HpcDevicePath, true, true);
  if (!text) {
    PoolFree(buffer);
    *Padding = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  UINT64 key = HpcPciAddress;
  if (StartsWith(text, u"PciRoot(0x0)")) {
    key &= ~ROOT_BRIDGE_BIT;
  } else if (StartsWith(text, u"PciRoot(0x1)")) {
    key |= ROOT_BRIDGE_BIT;
  }
  PoolFree(text);

  SetupVariables& v = gHotPlug.Variables;
  v.SaSetupRead = ReadSetupVariable(u"SaSetup", &SA_SETUP_VARIABLE_GUID, v.SaSetup, sizeof v.SaSetup, &v.SaSetupSize);
  bool prefetchable64 = v.SaSetupRead && VarU8(v.SaSetup, v.SaSetupSize, SA_SETUP_PREFETCH_64) == 1;

  PaddingValues values = PADDING_DEFAULTS;
  if (const PaddingCacheEntry* cached = FindCached(key)) {
    values = cached->Values;
  } else {
    UINT8 r = (key & ROOT_BRIDGE_BIT) ? 1 : 0;
    UINT8 bus = static_cast<UINT8>(key >> 24), device = static_cast<UINT8>(key >> 16), function = static_cast<UINT8>(key >> 8);
    values = bus != 0 ? SwitchPortPadding(r, bus, device) : RootPortPadding(r, device, function);
    PaddingCacheEntry& slot = gHotPlug.PaddingCache[gHotPlug.CacheFill++];  // wraps from 255 to 0
    slot.Path = HpcDevicePath;
    slot.Key = key;
    slot.Values = values;
  }
  if (values.BusCount == 0) values.BusCount = 1;  // the descriptors ask for one bus; the cache keeps 0
  BuildPaddingDescriptors(buffer, values, prefetchable64);
  *Attributes = EfiPaddingPciBus;
  *HpcState = EFI_HPC_STATE_INITIALIZED | EFI_HPC_STATE_ENABLED;
  return EFI_SUCCESS;
}
