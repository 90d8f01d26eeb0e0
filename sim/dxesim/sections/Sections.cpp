// The boot report's sections, in the order the report shows them.
#include "sim/dxesim/sections/Sections.h"

namespace sim {

const std::vector<ReportSection>& ReportSections() {
  static const std::vector<ReportSection> sections = {
      AcpiTablesSection(),
      HotPlugSection(),
      ImageAuthSection(),
      SecureBootSection(),
      BoardInitSection(),
      PlatformHealthSection(),
      SmbiosSection(),
      RuntimeSection(),
      MemoryTypesSection(),
  };
  return sections;
}

}  // namespace sim
