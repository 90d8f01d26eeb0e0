// What the operating system is left with for runtime services: the runtime ranges of the memory
// map with the virtual address SetVirtualAddressMap gave each, every ConvertPointer the drivers
// made during the virtual address change (a refused one points into no runtime range), and the
// calls the platform allows but warns about (variable and time services above TPL_CALLBACK).
#include "sim/core/Hex.h"
#include "sim/dxesim/HtmlReport.h"
#include "sim/dxesim/sections/Sections.h"
#include "sim/dxesim/ImageRunner.h"
#include "sim/platform/Platform.h"

namespace sim {

namespace {

using nlohmann::json;

const char* MemoryTypeName(uint32_t type) {
  switch (type) {
    case EfiRuntimeServicesCode: return "EfiRuntimeServicesCode";
    case EfiRuntimeServicesData: return "EfiRuntimeServicesData";
    case EfiMemoryMappedIO: return "EfiMemoryMappedIO";
    case EfiMemoryMappedIOPortSpace: return "EfiMemoryMappedIOPortSpace";
    default: return "other";
  }
}

}  // namespace

ReportSection RuntimeSection() {
  ReportSection s;
  s.key = "runtime";
  s.collect = [](BootContext& boot) {
    json j;
    json ranges = json::array();
    for (const auto& d : boot.platform.VirtualMap())
      ranges.push_back({{"type", MemoryTypeName(d.Type)}, {"physical", Hex(d.PhysicalStart)},
                        {"pages", d.NumberOfPages}, {"virtual", Hex(d.VirtualStart)}});
    j["virtual_map"] = ranges;
    json conversions = json::array();
    for (const auto& c : boot.platform.Conversions())
      conversions.push_back({{"before", Hex(c.before)}, {"after", Hex(c.after)}, {"status", StatusText(c.status)}});
    j["pointer_conversions"] = conversions;
    j["warnings"] = boot.platform.Warnings();
    return j;
  };
  s.text = [](const json& j, std::ostream& o) {
    o << "\nRuntime services after the virtual address change\n";
    const json ranges = j.value("virtual_map", json::array());
    if (ranges.empty()) o << "  (no virtual address map set)\n";
    for (const auto& r : ranges)
      o << "  " << r.value("physical", "") << " x " << r.value("pages", 0u) << " pages -> " << r.value("virtual", "")
        << "  " << r.value("type", "") << "\n";
    for (const auto& c : j.value("pointer_conversions", json::array()))
      o << "  ConvertPointer " << c.value("before", "") << " -> " << c.value("after", "") << "  " << c.value("status", "")
        << "\n";
    for (const auto& w : j.value("warnings", json::array())) o << "  warning: " << w.get<std::string>() << "\n";
  };
  s.htmlTitle = "Runtime services";
  s.html = [](const json& j, std::ostream& o) {
    html::Table(o, j.value("virtual_map", json::array()), {"type", "physical", "pages", "virtual"});
    html::Table(o, j.value("pointer_conversions", json::array()), {"before", "after", "status"});
    html::Value(o, j.value("warnings", json::array()));
  };
  return s;
}

}  // namespace sim
