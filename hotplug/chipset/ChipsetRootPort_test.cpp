#include "hotplug/chipset/ChipsetRootPort.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/machine/Machine.h"
#include "support/hw/HwAccess.h"

namespace {

using sim::Machine;

struct ChipsetTest : ::testing::Test {
  sim::Clock clock;
  sim::Trace trace{clock};
  Machine machine{clock, trace};
  sim::PciFunction* lpc = nullptr;
  void SetUp() override {
    HwBind(machine.Table());
    ChipsetStateInit();
  }
  void TearDown() override { HwBind(&gNativeHwAccess); }
  void Lpc(uint16_t deviceId) {
    if (!lpc) lpc = &machine.Pcie().Add(31, 0, sim::MakeEndpoint("LPC/eSPI bridge", 0x8086, deviceId, 0x060100));
    lpc->Set(sim::pci::DEVICE_ID, 2, deviceId);
  }
  void Map(uint8_t portId, uint32_t offset, uint32_t value) { machine.Sideband().Set32((uint64_t{portId} << 16) + offset, value); }
};

TEST_F(ChipsetTest, VariantFromTheMaskedLpcDeviceId) {
  struct Case {
    uint16_t id;
    uint8_t variant;
    size_t ports;
  };
  const Case cases[] = {
      {0x7A80, 4, 28}, {0x7A83, 4, 28}, {0x7A9F, 4, 28}, {0x7AA0, 0xFF, 0}, {0x7A60, 0xFF, 0},
      {0x5180, 5, 12}, {0x5181, 5, 12}, {0x519F, 5, 12}, {0x51A0, 0xFF, 0}, {0x0000, 0xFF, 0},
  };
  for (const Case& c : cases) {
    ChipsetStateInit();
    Lpc(c.id);
    EXPECT_EQ(ChipsetVariant(), c.variant) << std::hex << c.id;
    EXPECT_EQ(ChipsetRootPortCount(ChipsetVariant()), c.ports) << std::hex << c.id;
  }
}

TEST_F(ChipsetTest, NoLpcBridgeIsAnUnknownVariant) {
  EXPECT_EQ(ChipsetVariant(), CHIPSET_VARIANT_UNKNOWN);  // the device ID reads all ones
  uint8_t d = 0xAA, f = 0xBB;
  EXPECT_EQ(LocateChipsetRootPort(0, &d, &f), EFI_INVALID_PARAMETER);
  EXPECT_EQ(d, 0xAA);
  EXPECT_EQ(f, 0xBB);
}

TEST_F(ChipsetTest, VariantIsReadOnceAndKept) {
  Lpc(0x5183);
  EXPECT_EQ(ChipsetVariant(), 5);
  Lpc(0x7A83);  // the device changes; the answer does not
  EXPECT_EQ(ChipsetVariant(), 5);
  ChipsetStateInit();  // a fresh image reads it again
  EXPECT_EQ(ChipsetVariant(), 4);
}

TEST_F(ChipsetTest, RootPortsFromTheLocationTableAndTheSidebandFunctionMap) {
  // Each port ID's map gives every field a distinct function, with bit 3 set on some fields to
  // show it is not part of the function.
  for (uint8_t id = 0x80; id <= 0x86; ++id) {
    Map(id, 0x3E00, 0x0000B5C3u + (id - 0x80));  // variant 4's map: fields 3+i, C, 5, B
    Map(id, 0x0000, 0x00006420u);                 // variant 5's map: fields 0, 2, 4, 6
  }
  struct Case {
    uint16_t lpcId;
    unsigned port;
    EFI_STATUS status;
    uint8_t device, function;
  };
  const Case cases[] = {
      {0x7A83, 0, EFI_SUCCESS, 0x1C, 3},       // row 0, k 0: field 3
      {0x7A83, 1, EFI_SUCCESS, 0x1C, 4},       // k 1: field 0xC, bit 3 dropped
      {0x7A83, 5, EFI_SUCCESS, 0x1C, 4},       // row 1 (port ID 0x81), k 1
      {0x7A83, 6, EFI_SUCCESS, 0x1C, 5},       // k 2: field 5
      {0x7A83, 11, EFI_SUCCESS, 0x1D, 3},      // row 2 (0x82), k 3: field 0xB
      {0x7A83, 12, EFI_SUCCESS, 0x1D, 6},      // row 3 (0x83), k 0: field 3 + 3
      {0x7A83, 19, EFI_SUCCESS, 0x1B, 3},      // row 4
      {0x7A83, 24, EFI_SUCCESS, 0x1A, 1},      // row 6 (0x86), k 0: field 9
      {0x7A83, 27, EFI_SUCCESS, 0x1A, 3},      // the last port of variant 4
      {0x7A83, 28, EFI_INVALID_PARAMETER, 0, 0},
      {0x5180, 0, EFI_SUCCESS, 0x1C, 0},       // variant 5 reads the map at offset 0
      {0x5180, 7, EFI_SUCCESS, 0x1C, 6},
      {0x5180, 10, EFI_SUCCESS, 0x1D, 4},
      {0x5180, 11, EFI_SUCCESS, 0x1D, 6},
      {0x5180, 12, EFI_INVALID_PARAMETER, 0, 0},  // beyond the 12 ports
      {0x5180, 14, EFI_INVALID_PARAMETER, 0, 0},
      {0x1234, 0, EFI_INVALID_PARAMETER, 0, 0},
  };
  for (const Case& c : cases) {
    ChipsetStateInit();
    Lpc(c.lpcId);
    uint8_t d = 0xEE, f = 0xEE;
    EXPECT_EQ(LocateChipsetRootPort(c.port, &d, &f), c.status) << std::hex << c.lpcId << " port " << std::dec << c.port;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(d, c.device) << "port " << c.port;
      EXPECT_EQ(f, c.function) << "port " << c.port;
    } else {
      EXPECT_EQ(d, 0xEE);
    }
  }
}

TEST_F(ChipsetTest, RootPortFiveOnVariantFour) {
  Lpc(0x7A80);
  Map(0x81, 0x3E00, 0x00003210);
  Map(0x81, 0x0000, 0x00007777);  // the other variant's map is not read
  uint8_t d = 0, f = 0;
  ASSERT_EQ(LocateChipsetRootPort(5, &d, &f), EFI_SUCCESS);
  EXPECT_EQ(d, 0x1C);
  EXPECT_EQ(f, 1);
}

// A configuration-block table built from its layout: header of 36 bytes, blocks back to back.
struct BlockShape {
  EFI_GUID guid;
  uint16_t size;
};
std::vector<uint8_t> Table(const std::vector<BlockShape>& blocks, int count = -1, int totalSize = -1) {
  std::vector<uint8_t> t(36, 0);
  for (const BlockShape& b : blocks) {
    std::vector<uint8_t> block(b.size < 24 ? 24 : b.size, 0);
    block[2] = static_cast<uint8_t>(b.size);
    block[3] = static_cast<uint8_t>(b.size >> 8);
    std::memcpy(&block[8], &b.guid, 16);
    block.resize(b.size);  // a block declared shorter than its header keeps only what it declares
    t.insert(t.end(), block.begin(), block.end());
  }
  uint16_t total = static_cast<uint16_t>(totalSize < 0 ? t.size() : totalSize);
  uint16_t n = static_cast<uint16_t>(count < 0 ? blocks.size() : count);
  t[2] = static_cast<uint8_t>(total);
  t[3] = static_cast<uint8_t>(total >> 8);
  t[30] = static_cast<uint8_t>(n);
  t[31] = static_cast<uint8_t>(n >> 8);
  return t;
}

// The first block's size field set to 0.
std::vector<uint8_t> ZeroSized(std::vector<uint8_t> t) {
  t[36 + 2] = t[36 + 3] = 0;
  return t;
}

constexpr EFI_GUID A = {0x1ED2D6F1, 0xA9D2, 0x476E, {0x8E, 0x74, 0xAD, 0xD9, 0x5B, 0x05, 0x10, 0x82}};
constexpr EFI_GUID B = {0x196BF9E3, 0x20D7, 0x4B7B, {0x89, 0xF9, 0x31, 0xC2, 0x72, 0x08, 0xC9, 0xB9}};
constexpr EFI_GUID C = {0x00000001, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};

TEST_F(ChipsetTest, FindConfigBlockWalksTheBlocks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> table;
    EFI_GUID wanted;
    EFI_STATUS status;
    size_t offset;  // of the block found
    size_t size;    // its bytes inside the table
  };
  const Case cases[] = {
      {"first block", Table({{A, 40}, {B, 68}}), A, EFI_SUCCESS, 36, 40},
      {"second block after the first's size", Table({{A, 40}, {B, 68}}), B, EFI_SUCCESS, 76, 68},
      {"absent GUID", Table({{A, 40}, {B, 68}}), C, EFI_NOT_FOUND, 0, 0},
      {"count stops the walk", Table({{A, 40}, {B, 68}}, 1), B, EFI_NOT_FOUND, 0, 0},
      {"empty table", Table({}), A, EFI_NOT_FOUND, 0, 0},
      {"total size below the header", Table({{A, 40}}, 1, 30), A, EFI_NOT_FOUND, 0, 0},
      {"block header past the total size", Table({{A, 40}}, 1, 50), A, EFI_NOT_FOUND, 0, 0},
      {"declared size cut at the table's end", Table({{A, 40}, {B, 200}}, 2, 40 + 36 + 30), B, EFI_SUCCESS, 76, 30},
      {"count larger than the blocks", Table({{A, 40}}, 9), B, EFI_NOT_FOUND, 0, 0},
      // A block of size 0 keeps the walk in place; it still ends at the block count.
      {"zero-sized block", ZeroSized(Table({{A, 24}, {B, 40}}, 60000)), B, EFI_NOT_FOUND, 0, 0},
  };
  for (const Case& c : cases) {
    void* block = reinterpret_cast<void*>(1);
    UINTN size = 99;
    EXPECT_EQ(FindConfigBlock(c.table.data(), &c.wanted, &block, &size), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(static_cast<const uint8_t*>(block) - c.table.data(), static_cast<ptrdiff_t>(c.offset)) << c.what;
      EXPECT_EQ(size, c.size) << c.what;
    } else {
      EXPECT_EQ(block, nullptr) << c.what;
      EXPECT_EQ(size, 0u) << c.what;
    }
  }
  void* block = nullptr;
  auto t = Table({{A, 40}});
  EXPECT_EQ(FindConfigBlock(nullptr, &A, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindConfigBlock(t.data(), nullptr, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindConfigBlock(t.data(), &A, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
