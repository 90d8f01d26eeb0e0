// The PCI bus driver's side of EFI_PCI_HOT_PLUG_INIT_PROTOCOL, as `dxesim boot` and
// `dxesim hotplug` play it: the root hot-plug controller list, InitializeRootHpc for each root
// controller, then GetResourcePadding for every hot-plug controller of both root bridges, root
// ports first, then switch ports.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

#include "hotplug/HotPlugProtocol.h"

namespace sim {

class Platform;
class Machine;

// The report of one enumeration: {"root_controllers": [...], "controllers": [...]} (README).
// Device-path texts come from the drivers' converter, its pool from `platform`.
// Returns: the report; "error" is set when GetRootHpcList fails.
nlohmann::json EnumerateHotPlugControllers(Platform& platform, Machine& machine, EFI_PCI_HOT_PLUG_INIT_PROTOCOL* hpi);

// The report as text.
void HotPlugReportText(const nlohmann::json& report, std::ostream& out);

}  // namespace sim
