// The discrete host-router security level query: each host router HostRouterInfoHob enables
// sits behind a chipset or processor root port and reports its security level through a
// command mailbox in its configuration space.
#pragma once

#include "hotplug/chipset/BoardPolicy.h"
#include "support/uefi/UefiBase.h"

// The bytes of a HostRouterInfoHob record (layout in BoardPolicy.h) that the query reads.
constexpr UINTN HostRouterRecordOffset(UINTN record) {
  return HOST_ROUTER_RECORD_OFFSET + HOST_ROUTER_RECORD_SIZE * record;
}
inline constexpr UINTN HOST_ROUTER_ENABLE = 0;       // 1 = present and enabled
inline constexpr UINTN HOST_ROUTER_PORT_KIND = 1;    // HOST_ROUTER_KIND_CHIPSET or _PROCESSOR
inline constexpr UINTN HOST_ROUTER_PORT_NUMBER = 2;  // counted from 1

inline constexpr UINT8 SECURITY_LEVEL_NONE = 0xFF;  // no host router answered

// The processor class from the signature (CPUID 1 EAX & 0x0FFF0FF0) and the host bridge's
// device ID; it fixes where the processor root ports sit.
UINT8 ProcessorClass(UINT32 signature, UINT16 hostBridgeId);

// Bus-0 device and function of processor root port `n` (counted from 0) for `processorClass`.
// Returns: false when the class has no such port.
bool ProcessorRootPort(UINT8 processorClass, UINTN n, UINT8* device, UINT8* function);

// Whether `deviceId` is one of the known host routers.
bool IsHostRouter(UINT16 deviceId);

// Queries each record whose enable byte in `enables` is 1 (the HOB's records, read again for
// their root ports). Returns the level of the last host router queried (SECURITY_LEVEL_NONE when
// it did not answer), or SECURITY_LEVEL_NONE when no known router was reached; *downgraded is set
// when any queried router answered a level other than 0 and 5 or did not answer, or when no
// known router was reached.
UINT8 HostRouterSecurityLevel(const UINT8 enables[HOST_ROUTER_RECORDS], BOOLEAN* downgraded);
