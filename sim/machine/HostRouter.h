// Discrete host routers and the processor root ports in front of them. A host router is a PCIe
// endpoint with a command mailbox in its configuration space: a command written at 0x54C is
// answered at 0x548 (bit 0 ready, bits 8-15 the security level) after a few reads; command 0
// clears the answer. A processor root port may leave its link disabled (byte 0xB0 bit 4) until
// firmware brings it up; the router behind it is not visible (all ones) until then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/machine/Pci.h"

namespace sim {

namespace host_router {
constexpr uint16_t ANSWER = 0x548, COMMAND = 0x54C;
constexpr uint32_t COMMAND_SECURITY_LEVEL = 0x13;
// Processor root-port registers of the link bring-up.
constexpr uint16_t LINK_CONTROL = 0xB0, LINK_C20 = 0xC20, LINK_C38 = 0xC38, LINK_508 = 0x508, LINK_STATUS = 0x11A;
constexpr uint8_t LINK_DISABLED = 0x10, LINK_ENABLE_508 = 0x02, LINK_TRAINING = 0x02;
}  // namespace host_router

struct HostRouterConfig {
  uint16_t deviceId = 0x1136;
  // The answer register once the security-level command completes: ready bit and level.
  uint32_t answer = 0x00000001;   // level 0
  bool answers = true;            // false: the ready bit never sets
  bool allOnes = false;           // the answer register reads all ones
  unsigned readsBeforeAnswer = 3;
};

// The link state a processor root port shares with the devices behind it.
struct RootPortLink {
  bool up = true;
  unsigned trainingReads = 2;  // reads of 0x11A showing link training once brought up
};

std::unique_ptr<PciFunction> MakeHostRouter(std::string name, const HostRouterConfig& config,
                                            std::shared_ptr<RootPortLink> link = nullptr);
// Gives an existing function (a switch upstream port that is the router, say) the router's
// mailbox; hooks it already has keep running. config.deviceId is not applied.
void AttachHostRouterMailbox(PciFunction& function, const HostRouterConfig& config,
                             std::shared_ptr<RootPortLink> link = nullptr);

// A processor root port; with `link->up` false its link starts disabled and comes up when
// firmware clears byte 0xB0 bit 4 and sets byte 0x508 bit 1.
std::unique_ptr<PciFunction> MakeProcessorRootPort(std::string name, uint16_t deviceId,
                                                   std::shared_ptr<RootPortLink> link);

}  // namespace sim
