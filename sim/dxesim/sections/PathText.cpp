// Device-path text for the report sections, through the drivers' own converter.
#include "sim/dxesim/sections/Sections.h"
#include "sim/platform/Platform.h"
#include "support/devpath/DevicePathText.h"
#include "support/frame/Frame.h"

namespace sim {

std::string PathText(Platform& platform, const std::vector<uint8_t>& path, bool displayOnly) {
  if (path.empty()) return "";
  // The converter allocates through the frame: point it at the boot's platform.
  FrameInit(platform.SystemTable());
  CHAR16* text = DevicePathTextBounded(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), path.size(),
                                       displayOnly, true);
  if (!text) return "(no text: out of pool)";
  std::string s = Utf8(reinterpret_cast<const char16_t*>(text));
  PoolFree(text);
  return s;
}

}  // namespace sim
