/*
 * Builds PCI functions whose hooks make a command mailbox and a link bring-up play out over
 * configuration accesses. Write hooks look at the function's stored registers to start a command
 * or raise the link; read hooks count down and put the result into the register being read.
 * Progress is thus measured in reads, not in time. A shared RootPortLink ties the two together:
 * raising it in the root port makes the router behind it visible.
 */
#include "sim/machine/HostRouter.h"

namespace sim {

using namespace host_router;

namespace {

// True when the access includes the first byte of reg: a 4-byte access at 0x54A covers 0x54C, a
// byte access at 0x54D does not.
bool Covers(uint16_t offset, unsigned width, uint16_t reg) { return offset <= reg && reg < offset + width; }

}  // namespace

std::unique_ptr<PciFunction> MakeHostRouter(std::string name, const HostRouterConfig& config,
                                            std::shared_ptr<RootPortLink> link) {
  auto f = MakeEndpoint(std::move(name), 0x8086, config.deviceId, 0x0C0340);
  AttachHostRouterMailbox(*f, config, std::move(link));
  return f;
}

void AttachHostRouterMailbox(PciFunction& f, const HostRouterConfig& config, std::shared_ptr<RootPortLink> link) {
  f.SetWritable(COMMAND, 4, 0xFFFFFFFF);
  struct State {
    uint32_t ids;
    int pendingReads = -1;  // answer register reads until the pending command completes
    uint32_t pendingValue = 0;
  };
  // Both hooks hold this one State, so a command seen by the write hook starts the countdown that
  // the read hook runs down.
  auto state = std::make_shared<State>();
  // The real IDs are kept because the read hook overwrites them with all ones while the link is
  // down and must restore them afterwards.
  state->ids = f.Get(pci::VENDOR_ID, 4);
  f.Set(ANSWER, 4, config.allOnes ? 0xFFFFFFFF : 0);
  auto visible = [link] { return !link || link->up; };
  f.onWrite = [config, state, visible, before = f.onWrite](PciFunction& fn, uint16_t offset, unsigned width,
                                                           uint32_t value) {
    if (before) before(fn, offset, width, value);
    if (!Covers(offset, width, COMMAND) || !visible()) return;
    const uint32_t command = fn.Get(COMMAND, 4);
    if (command == COMMAND_SECURITY_LEVEL && config.answers) {
      state->pendingReads = static_cast<int>(config.readsBeforeAnswer);
      state->pendingValue = config.answer | 1u;
    } else if (command == 0) {
      state->pendingReads = static_cast<int>(config.readsBeforeAnswer);
      // Clears only the ready bit; the level bits of the previous answer remain.
      state->pendingValue = fn.Get(ANSWER, 4) & ~1u;
    }
  };
  f.onRead = [config, state, visible, before = f.onRead](PciFunction& fn, uint16_t offset, unsigned width) {
    if (before) before(fn, offset, width);
    // Behind a link that is down the function does not answer at all.
    fn.Set(pci::VENDOR_ID, 4, visible() ? state->ids : 0xFFFFFFFF);
    if (!Covers(offset, width, ANSWER) || config.allOnes) return;
    if (state->pendingReads > 0) --state->pendingReads;
    // With readsBeforeAnswer 3 the third read stores the answer; 0 and 1 both store it on the
    // first. The -1 then marks the mailbox idle, so later reads leave the register alone.
    if (state->pendingReads == 0) {
      fn.Set(ANSWER, 4, state->pendingValue);
      state->pendingReads = -1;
    }
  };
}

std::unique_ptr<PciFunction> MakeProcessorRootPort(std::string name, uint16_t deviceId,
                                                   std::shared_ptr<RootPortLink> link) {
  auto f = MakeRootPort(std::move(name), 0x8086, deviceId, false, 0);
  for (uint16_t reg : {LINK_CONTROL, LINK_C20, LINK_C38, LINK_508}) f->SetWritable(reg, 1, 0xFF);
  // The link must not be null here, unlike for the mailbox, where null means visible.
  f->Set(LINK_CONTROL, 1, link->up ? 0 : LINK_DISABLED);
  f->Set(LINK_C20, 1, link->up ? 0 : 0x30);
  f->Set(LINK_C38, 1, link->up ? 0 : 0x08);
  auto training = std::make_shared<unsigned>(0);
  f->onWrite = [link, training](PciFunction& fn, uint16_t, unsigned, uint32_t) {
    if (link->up) return;
    // Both conditions are checked on every write, so firmware may meet them in either order. Once
    // up, the link is not taken down again here.
    if ((fn.Get(LINK_CONTROL, 1) & LINK_DISABLED) == 0 && (fn.Get(LINK_508, 1) & LINK_ENABLE_508) != 0) {
      link->up = true;
      *training = link->trainingReads;
    }
  };
  f->onRead = [training](PciFunction& fn, uint16_t offset, unsigned width) {
    if (!Covers(offset, width, LINK_STATUS)) return;
    // The status is set before the count drops: with trainingReads 2, two reads show training and
    // the third shows 0.
    fn.Set(LINK_STATUS, 1, *training > 0 ? LINK_TRAINING : 0);
    if (*training > 0) --*training;
  };
  return f;
}

}  // namespace sim
