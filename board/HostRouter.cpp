/*
 * Finds each enabled host router behind its root port, asks it for its security level over a
 * configuration-space mailbox, and folds the answers into one level and one downgrade flag. A HOB
 * record is resolved to a bus-0 device and function, the port is given a bus number if it has
 * none, and a processor port's link is brought up before the device is polled for. The order
 * matters: the router can be addressed only while its port forwards that bus, so temporary numbers
 * are removed last.
 */
#include "board/HostRouter.h"

#include "board/BoardGuids.h"
#include "board/DebugMessage.h"
#include "hotplug/chipset/ChipsetRootPort.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"

namespace {

// Unused Ids slots are zero, but a full row such as the first has no terminator, so a search must
// stop at the array's end.
struct ClassRow {
  UINT32 Signature;
  UINT8 Class;
  UINT16 Ids[20];  // host bridge device IDs, 0-terminated
};
constexpr ClassRow PROCESSOR_CLASSES[] = {
    {0x00090670, 1, {0x4610, 0x4623, 0x4630, 0x4633, 0x4637, 0x463B, 0x4640, 0x4644, 0x4648, 0x464C,
                     0x4650, 0x4653, 0x4660, 0x4663, 0x4664, 0x4668, 0x466B, 0x466C, 0x4670, 0x4673}},
    {0x000906A0, 0, {0x4601, 0x4609, 0x4619, 0x4621, 0x4629, 0x4641, 0x4645, 0x4649, 0x4659, 0x4661}},
    {0x000906A0, 2, {0x4602, 0x460A, 0x4614, 0x4617, 0x4618, 0x461A, 0x461B, 0x461C, 0x4622}},
    {0x000B06E0, 2, {0x4614, 0x4617, 0x4618, 0x461B, 0x461C}},
};
constexpr UINT8 PROCESSOR_CLASS_OTHER = 4;
constexpr UINT32 SIGNATURE_MASK = 0x0FFF0FF0;

constexpr UINT16 HOST_ROUTER_IDS[] = {0x1133, 0x1136, 0x1576, 0x1578, 0x15C0, 0x15D3, 0x15DA, 0x15E7, 0x15EA};

// Root-port registers.
constexpr UINTN RP_SECONDARY_BUS = 0x19, RP_SUBORDINATE_BUS = 0x1A;
constexpr UINT8 RP_TEMPORARY_BUS = 63;
constexpr UINTN RP_LINK_CONTROL = 0xB0;  // bit 4: link disabled
constexpr UINTN RP_C20 = 0xC20, RP_C38 = 0xC38, RP_508 = 0x508, RP_LINK_STATUS_11A = 0x11A;
constexpr UINTN LINK_POLLS = 16, LINK_POLL_US = 2000;
constexpr UINTN DEVICE_POLLS = 500, DEVICE_POLL_US = 1000;

// The router's mailbox, in its configuration space (bus S, device 0, function 0).
constexpr UINTN ROUTER_COMMAND = 0x54C, ROUTER_ANSWER = 0x548;
constexpr UINT32 ROUTER_COMMAND_SECURITY_LEVEL = 0x13;
// 5000 polls of 1 ms bound each mailbox wait to about 5 s.
constexpr UINTN ROUTER_POLLS = 5000, ROUTER_POLL_US = 1000;

void Update8(UINTN address, UINT8 clear, UINT8 set) {
  PciConfigWrite8(address, static_cast<UINT8>((PciConfigRead8(address) & ~clear) | set));
}

// Waits for bit 0 of the answer register to read `ready`; all ones ends the wait as failed.
bool WaitAnswer(UINTN answer, bool ready, UINT32* last) {
  for (UINTN i = 0; i < ROUTER_POLLS; ++i) {
    *last = PciConfigRead32(answer);
    // This test must come first: all ones also has bit 0 set and would otherwise pass as a ready
    // answer.
    if (*last == 0xFFFFFFFF) return false;
    if (((*last & 1) != 0) == ready) return true;
    MicroSecondDelay(ROUTER_POLL_US);
  }
  return false;
}

// The root port of HostRouterInfoHob record `record`, or false to skip the record.
bool ResolveRootPort(const ByteReader& data, UINTN record, UINT8* kind, UINT8* device, UINT8* function) {
  UINT8 number = 0;
  if (!data.PeekAt(HostRouterRecordOffset(record) + HOST_ROUTER_PORT_KIND, kind) ||
      !data.PeekAt(HostRouterRecordOffset(record) + HOST_ROUTER_PORT_NUMBER, &number))
    return false;  // a HOB shorter than the record counts as absent
  // Without this check 0 - 1u would wrap to 0xFFFFFFFF.
  if (number == 0) return false;  // numbers count from 1
  const UINTN n = number - 1u;
  if (*kind == HOST_ROUTER_KIND_PROCESSOR) {
    UINT32 eax = 0;
    AsmCpuid(1, 0, &eax, nullptr, nullptr, nullptr);
    // The mask drops the stepping, so 0x000906A3 becomes 0x000906A0 and matches its rows.
    const UINT8 cls = ProcessorClass(eax & SIGNATURE_MASK, PciConfigRead16(PciConfigAddress(0, 0, 0, 2)));
    return ProcessorRootPort(cls, n, device, function);
  }
  if (*kind == HOST_ROUTER_KIND_CHIPSET) return !EFI_ERROR(LocateChipsetRootPort(n, device, function));
  return false;
}

// Brings a disabled processor root-port link up and waits (up to 32 ms) for it to train.
void BringUpLink(UINTN rp) {
  if ((PciConfigRead8(rp + RP_LINK_CONTROL) & 0x10) == 0) return;
  Update8(rp + RP_C20, 0x30, 0);
  Update8(rp + RP_C38, 0x08, 0);
  Update8(rp + RP_LINK_CONTROL, 0x10, 0);
  Update8(rp + RP_508, 0, 0x02);
  // A timeout is not reported; the caller's device poll then decides whether a router is there.
  for (UINTN i = 0; i < LINK_POLLS; ++i) {
    if ((PciConfigRead8(rp + RP_LINK_STATUS_11A) & 0x02) == 0) break;
    gFrame.BootServices->Stall(LINK_POLL_US);
  }
}

}  // namespace

UINT8 ProcessorClass(UINT32 signature, UINT16 hostBridgeId) {
  for (const ClassRow& row : PROCESSOR_CLASSES) {
    // The search goes on after a row without the ID, because signatures repeat: 0x906A0 with
    // 0x4602 misses the class 0 row and matches the class 2 row.
    if (row.Signature != signature) continue;
    for (UINT16 id : row.Ids)
      if (id != 0 && id == hostBridgeId) return row.Class;
  }
  return PROCESSOR_CLASS_OTHER;
}

bool ProcessorRootPort(UINT8 processorClass, UINTN n, UINT8* device, UINT8* function) {
  const UINTN ports = processorClass == 2 ? 1 : 3;
  if (n >= ports) return false;
  constexpr UINT8 DEVICES[3] = {6, 1, 6}, FUNCTIONS[3] = {0, 0, 2};
  *device = DEVICES[n];
  *function = FUNCTIONS[n];
  // Class 1 has its third port at device 1, function 1 instead of 6 and 2.
  if (n == 2 && processorClass == 1) *device = 1, *function = 1;
  return true;
}

bool IsHostRouter(UINT16 deviceId) {
  for (UINT16 id : HOST_ROUTER_IDS)
    if (id == deviceId) return true;
  return false;
}

UINT8 HostRouterSecurityLevel(const UINT8 enables[HOST_ROUTER_RECORDS], BOOLEAN* downgraded) {
  *downgraded = FALSE;
  UINT8 level = SECURITY_LEVEL_NONE;
  const EFI_HOB_GUID_TYPE* hob = GetFirstGuidHob(&HOST_ROUTER_INFO_HOB_GUID);
  const ByteReader data = hob ? ByteReader(static_cast<const UINT8*>(GuidHobData(hob)), GuidHobDataSize(hob)) : ByteReader();
  for (UINTN r = 0; r < HOST_ROUTER_RECORDS; ++r) {
    if (enables[r] != 1) continue;
    UINT8 kind = 0, device = 0, function = 0;
    if (!ResolveRootPort(data, r, &kind, &device, &function)) continue;
    const UINTN rp = PciConfigAddress(0, device, function, 0);
    UINT8 bus = PciConfigRead8(rp + RP_SECONDARY_BUS);
    // Remembered so that only numbers assigned here are undone; a port that already had a bus
    // keeps it.
    const bool temporaryBus = bus == 0;
    if (temporaryBus) {
      PciConfigWrite8(rp + RP_SECONDARY_BUS, RP_TEMPORARY_BUS);
      PciConfigWrite8(rp + RP_SUBORDINATE_BUS, RP_TEMPORARY_BUS);
      bus = RP_TEMPORARY_BUS;
    }
    if (kind == HOST_ROUTER_KIND_PROCESSOR) BringUpLink(rp);
    const UINTN router = PciConfigAddress(bus, 0, 0, 0);
    UINT16 id = 0xFFFF;
    // Reads give 0xFFFF until a device responds. After 500 polls of 1 ms the ID is still 0xFFFF,
    // which is no known router, so the mailbox is skipped but the bus cleanup below still runs.
    for (UINTN i = 0; i < DEVICE_POLLS; ++i) {
      id = PciConfigRead16(router + 2);
      if (id != 0xFFFF) break;
      gFrame.BootServices->Stall(DEVICE_POLL_US);
    }
    if (IsHostRouter(id)) {
      PostCode(POST_CODE_HOST_ROUTER_QUERY);
      PciConfigWrite32(router + ROUTER_COMMAND, ROUTER_COMMAND_SECURITY_LEVEL);
      UINT32 answer = 0;
      // Bit 0 is the ready flag and bits 8 to 15 hold the level: 0x0301 gives 3.
      level = WaitAnswer(router + ROUTER_ANSWER, true, &answer) ? static_cast<UINT8>(answer >> 8) : SECURITY_LEVEL_NONE;
      // Each router is judged on its own answer: a second router at the expected level must not
      // hide a downgraded first one.
      if (level != 0 && level != 5) *downgraded = TRUE;
      // Withdrawing the command lets the router clear its ready bit, so a later query does not
      // take this answer for its own. The wait's result is ignored because the level is already
      // read.
      PciConfigWrite32(router + ROUTER_COMMAND, 0);
      WaitAnswer(router + ROUTER_ANSWER, false, &answer);
      PostCode(POST_CODE_HOST_ROUTER_DONE);
    }
    if (temporaryBus) {
      PciConfigWrite8(rp + RP_SECONDARY_BUS, 0);
      PciConfigWrite8(rp + RP_SUBORDINATE_BUS, 0);
    }
  }
  // Covers the case where no router was queried; a silent one has already set the flag, as 0xFF is
  // neither 0 nor 5.
  if (level == SECURITY_LEVEL_NONE) *downgraded = TRUE;
  return level;
}
