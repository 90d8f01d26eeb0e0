// What the MTRR engine's tests share: a machine model bound as the hardware table, images with a
// given default type, and the effective memory-type map of a processor's registers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "board/mtrr/Mtrr.h"
#include "sim/machine/Machine.h"

namespace mtrrtest {

struct Segment {
  uint64_t base, length;
  uint32_t type;
  bool operator==(const Segment&) const = default;
};

// A machine with the given variable MTRR count and address width, bound as the hardware table
// for the test's life.
class MachineFixture : public ::testing::Test {
 protected:
  void Build(unsigned vcnt = 10, unsigned width = 39, unsigned cpus = 1) {
    sim::MachineConfig config;
    config.cpuCount = cpus;
    config.variableMtrrs = vcnt;
    config.physicalAddressBits = width;
    machine_.reset();
    machine_ = std::make_unique<sim::Machine>(clock_, trace_, config);
    HwBind(machine_->Table());
  }
  void SetUp() override { Build(); }
  void TearDown() override { HwBind(&gNativeHwAccess); }

  sim::Machine& machine() { return *machine_; }
  uint64_t Top() const { return 1ULL << machine_->Config().physicalAddressBits; }

  static MtrrImage Image(uint32_t defaultType) {
    MtrrImage image{};
    image.DefaultType = defaultType;
    return image;
  }
  static unsigned ValidSlots(const MtrrImage& image) {
    unsigned n = 0;
    for (const auto& pair : image.Variables) n += (pair.Mask & MTRR_MASK_VALID) ? 1 : 0;
    return n;
  }

  // The effective map of `image` on the current CPU: the image is written to the processor and
  // EffectiveTypeAt asked at every boundary any register makes.
  std::vector<Segment> EffectiveMap(const MtrrImage& image) {
    MtrrImage copy = image;
    ApplyMtrrImage(&copy);
    return EffectiveMapOfProcessor();
  }
  static std::vector<Segment> EffectiveMapOfProcessor() {
    TypeRange ranges[MTRR_MAP_CAPACITY];
    uint32_t n = EffectiveTypeMap(ranges, MTRR_MAP_CAPACITY);
    std::vector<Segment> map;
    for (uint32_t i = 0; i < n; ++i) map.push_back({ranges[i].Base, ranges[i].Length, ranges[i].Type});
    return map;
  }

 private:
  sim::Clock clock_;
  sim::Trace trace_{clock_};
  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace mtrrtest
