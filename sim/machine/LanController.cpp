/*
 * Models the LAN function's register block as seen through memory reads and writes, with the PHY
 * reached through MDIC. No timers run: a write stamps the clock, and a later read compares that
 * stamp with the current time to decide whether a power cycle or MDI operation has finished.
 * Software therefore makes progress by polling. AddLanController() prepares configuration space
 * first, because every register access consults it before touching any state.
 */
#include "sim/machine/LanController.h"

#include "sim/core/Hex.h"
#include "sim/machine/Machine.h"
#include "sim/machine/Pci.h"

namespace sim {

namespace {
constexpr uint16_t PM_CAPABILITY = 0xC8, PMCSR = 0xCC;
constexpr uint8_t CAP_ID_POWER_MANAGEMENT = 0x01;
constexpr uint32_t CTRL_PHY_POWER_OVERRIDE = 1u << 16, CTRL_PHY_POWER_VALUE = 1u << 17;
constexpr uint32_t CTRL_EXT_CYCLE_DONE = 1u << 2, CTRL_EXT_FORCE_SMBUS = 1u << 11;
constexpr uint32_t EXTCNF_SOFTWARE_OWNERSHIP = 1u << 5;
constexpr uint32_t MDIC_READY = 1u << 28;
constexpr unsigned PHY_ADDRESS = 2, PHY_REVISION_REGISTER = 3;
}  // namespace

LanController::LanController(Clock& clock, Trace& trace, PciFunction& function, LanConfig config)
    : clock_(clock),
      trace_(trace),
      function_(function),
      config_(config),
      ctrl_(config.ctrl),
      onSmbus_(config.onSmbus),
      asleep_(config.phyAsleep) {}

bool LanController::Decodes() const {
  // Both fields are read afresh on each access, so a configuration write takes effect on the next
  // one: COMMAND bit 1 must be set and the PMCSR power state must be 0 (D0).
  return (function_.Get(pci::COMMAND, 2) & 0x2) != 0 && (function_.Get(PMCSR, 2) & 0x3) == 0;
}

bool LanController::CycleDone() const { return cycling_ && clock_.Nanoseconds() >= cycleStartNs_ + config_.powerCycleNs; }

bool LanController::PhyAwake() const {
  if (!asleep_) return true;
  // The wake time counts from the end of the cycle: with the defaults the cycle is done at 15 ms
  // and the PHY answers at 18 ms.
  return cycling_ && clock_.Nanoseconds() >= cycleStartNs_ + config_.powerCycleNs + config_.phyWakeNs;
}

uint16_t LanController::PhyRegister(unsigned phy, unsigned reg) const {
  // The configured revision wins over phy_, so an MDI write to this register doesn't change what
  // is read back.
  if (phy == PHY_ADDRESS && reg == PHY_REVISION_REGISTER) return config_.phyRevision;
  auto it = phy_.find((phy << 5) | reg);
  return it == phy_.end() ? 0 : it->second;
}

uint64_t LanController::MmioRead(uint64_t offset, unsigned width) {
  if (!Decodes()) {
    ++undecoded_;
    return AllOnes(width);
  }
  ++accesses_;
  uint32_t value = 0;
  switch (offset) {
    case CTRL:
      value = ctrl_;
      break;
    case CTRL_EXT:
      value = ctrlExt_ | (CycleDone() ? CTRL_EXT_CYCLE_DONE : 0u);
      break;
    case MDIC:
      // The operation completes after the latency unless the PHY is unreachable on SMBus.
      if (mdicPending_ && !onSmbus_ && clock_.Nanoseconds() >= mdicWrittenNs_ + config_.mdiLatencyNs) {
        // Clearing the flag makes completion happen once; later reads return the same mdic_. A
        // write reaches phy_ here, at the poll, not when MDIC was written.
        mdicPending_ = false;
        MdiOperation& op = mdiLog_.back();
        op.completed = true;
        if (op.write) {
          phy_[(op.phy << 5) | op.reg] = op.data;
        } else {
          op.data = PhyAwake() ? PhyRegister(op.phy, op.reg) : 0;
          mdic_ = (mdic_ & ~0xFFFFu) | op.data;
        }
        mdic_ |= MDIC_READY;
      }
      value = mdic_;
      break;
    case EXTCNF_CTRL:
      value = owned_ ? EXTCNF_SOFTWARE_OWNERSHIP : 0u;
      break;
    default: {
      auto it = other_.find(offset);
      value = it == other_.end() ? 0 : it->second;
    }
  }
  return value & AllOnes(width);
}

void LanController::MmioWrite(uint64_t offset, unsigned width, uint64_t value64) {
  if (!Decodes()) {
    ++undecoded_;
    return;
  }
  ++accesses_;
  const uint32_t value = static_cast<uint32_t>(value64 & AllOnes(width));
  switch (offset) {
    case CTRL: {
      const uint32_t both = CTRL_PHY_POWER_OVERRIDE | CTRL_PHY_POWER_VALUE;
      // Only the change to both bits set starts a cycle. Writing 1<<16 and then 3<<16 starts one;
      // repeating 3<<16 leaves the start time alone. The test needs the old ctrl_, so the
      // assignment comes last.
      if ((value & both) == both && (ctrl_ & both) != both) {
        cycling_ = true;
        cycleStartNs_ = clock_.Nanoseconds();
        trace_.Add("lan", "PHY power cycle");
      }
      // Releasing both bits after the wake time latches the PHY awake, so a later cycle, which
      // restarts the timer, doesn't put it back to sleep.
      if ((value & both) == 0 && (ctrl_ & both) != 0 && PhyAwake()) asleep_ = false;
      ctrl_ = value;
      break;
    }
    case CTRL_EXT:
      // The done bit is computed on each read from the clock, so a written value is not kept.
      ctrlExt_ = value & ~CTRL_EXT_CYCLE_DONE;
      if (value & CTRL_EXT_FORCE_SMBUS) onSmbus_ = false;
      break;
    case MDIC: {
      MdiOperation op{};
      // For example, 0x08430000 gives opcode 2 (read), PHY 2, register 3.
      const unsigned opcode = (value >> 26) & 0x3;
      op.write = opcode == 1;
      op.phy = (value >> 21) & 0x1F;
      op.reg = (value >> 16) & 0x1F;
      op.data = op.write ? static_cast<uint16_t>(value & 0xFFFF) : 0;
      // Missing ownership is recorded but doesn't stop the operation.
      if (!owned_) {
        ++unowned_;
        trace_.Add("fault", "LAN MDI operation without software ownership");
      }
      mdic_ = value & ~MDIC_READY;
      mdicWrittenNs_ = clock_.Nanoseconds();
      // Pending implies that the last log entry is the operation in flight, which the completion
      // in MmioRead() relies on.
      mdicPending_ = opcode == 1 || opcode == 2;
      if (mdicPending_) mdiLog_.push_back(op);
      break;
    }
    case EXTCNF_CTRL: {
      const bool want = (value & EXTCNF_SOFTWARE_OWNERSHIP) != 0;
      // A refused request leaves no trace; software finds out by reading the bit back.
      if (want && !owned_ && !config_.ownershipHeld) {
        owned_ = true;
        trace_.Add("lan", "PHY ownership taken");
      } else if (!want && owned_) {
        owned_ = false;
        trace_.Add("lan", "PHY ownership released");
      }
      break;
    }
    default:
      other_[offset] = value;
  }
}

std::shared_ptr<LanController> AddLanController(Machine& machine, LanConfig config) {
  auto fn = std::make_unique<PciFunction>("LAN controller", config.vendorId, config.deviceId, config.classCode, 0);
  fn->AddBar(0, LanController::BLOCK_SIZE, pci::BarKind::Memory32);
  fn->Set(pci::BAR0, 4, static_cast<uint32_t>(config.registerBase));
  // A power-management capability at 0xC8, the only one.
  fn->Set(pci::CAPABILITIES_PTR, 1, PM_CAPABILITY);
  // The existing status bits are kept; this one tells software that the capabilities pointer is
  // valid.
  fn->Set(pci::STATUS, 2, fn->Get(pci::STATUS, 2) | pci::STATUS_CAPABILITIES);
  fn->Set(PM_CAPABILITY, 1, CAP_ID_POWER_MANAGEMENT);
  fn->Set(PM_CAPABILITY + 1, 1, 0);
  fn->Set(PM_CAPABILITY + 2, 2, 0xC823);  // PMC: version 3, PME from D0 and D3hot
  fn->Set(PMCSR, 2, config.pmcsr);
  fn->SetWritable(PMCSR, 2, 0x0103);         // power state, PME enable
  fn->SetWriteOneToClear(PMCSR, 2, 0x8000);  // PME status
  // Ownership of fn moves to the segment, so the controller is given the returned reference.
  PciFunction& function = machine.Pcie(0).Add(0x1F, 6, std::move(fn));
  auto block = std::make_shared<LanController>(machine.GetClock(), machine.GetTrace(), function, config);
  if (config.registerBase != 0) machine.Mmio().Map(config.registerBase, LanController::BLOCK_SIZE, block, "LAN registers");
  return block;
}

}  // namespace sim
