/*
 * Splits the board's TOUUD over two 32-bit registers of host bridge 0:0.0, doing nothing if that
 * function is absent, and hands out the MP services interface of one function-local static object.
 */
#include "sim/board/MemoryTypesBoard.h"

#include "sim/board/BoardMemory.h"
#include "sim/services/MpServices.h"

namespace sim {

void BuildMemoryTypesMachine(Machine& m) {
  PciFunction* hostBridge = m.Pcie(0).Find(0, 0, 0);
  if (!hostBridge) return;
  hostBridge->Set(0xA8, 4, static_cast<uint32_t>(board_memory::TOUUD) | 1);  // locked
  hostBridge->Set(0xAC, 4, static_cast<uint32_t>(board_memory::TOUUD >> 32));
}

BoardProtocol MpServicesBoardProtocol() {
  static MpServices mp;  // on whichever machine the boot has bound
  return {"EFI_MP_SERVICES_PROTOCOL (processor driver)", EFI_MP_SERVICES_PROTOCOL_GUID, mp.Protocol(), ""};
}

}  // namespace sim
