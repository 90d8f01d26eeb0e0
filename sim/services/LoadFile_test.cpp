/*
 * Walks the size handshake of a four-byte file: query, short buffer, full read, then a missing
 * path.
 */
#include "sim/services/LoadFile.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(LoadFileModel, TheSizeHandshakeThenTheBytes) {
  Platform p;
  LoadFile pxe(p, DevicePathBuilder().PciRoot().Pci(0x1C, 4).Mac({1, 2, 3, 4, 5, 6}).End(), {'M', 'Z', 0x90, 0});
  EFI_LOAD_FILE_PROTOCOL* lf = pxe.Protocol();
  auto path = DevicePathBuilder().Ipv4().End();
  auto* file = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  UINTN size = 0;
  EXPECT_EQ(lf->LoadFile(lf, file, TRUE, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  uint8_t buffer[4] = {};
  // Two bytes cannot hold the four-byte file, so the call must fail without a partial copy; the
  // zeroed buffer shows that nothing was written.
  size = 2;
  EXPECT_EQ(lf->LoadFile(lf, file, TRUE, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], 0);
  size = sizeof buffer;
  EXPECT_EQ(lf->LoadFile(lf, file, TRUE, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[2], 0x90);
  EXPECT_EQ(lf->LoadFile(lf, nullptr, TRUE, &size, buffer), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace sim
