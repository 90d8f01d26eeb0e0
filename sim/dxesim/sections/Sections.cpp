// The boot report's sections, in the order the report shows them.
#include "sim/dxesim/sections/Sections.h"

namespace sim {

const std::vector<ReportSection>& ReportSections() {
  static const std::vector<ReportSection> sections = {
      MemoryTypesSection(),
      HotPlugSection(),
      AcpiTablesSection(),
      PlatformHealthSection(),
      ImageAuthSection(),
      SecureBootSection(),
      SmbiosSection(),
      BoardInitSection(),
      RuntimeSection(),
  };
  return sections;
}

}  // namespace sim
