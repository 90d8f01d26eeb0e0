// The processors' memory-type ranges around Ready to Boot: every CPU's MTRRs just before the
// Ready-to-Boot phase and just after it, whether all CPUs ended with identical registers, and the
// effective memory-type map the boot processor's registers give afterwards.
#include <cmath>
#include <algorithm>
#include "sim/dxesim/sections/MtrrSection.h"

#include "sim/core/Hex.h"
#include "sim/dxesim/HtmlReport.h"
#include "sim/dxesim/sections/Sections.h"
#include "sim/machine/Machine.h"
#include "support/hw/HwAccess.h"

namespace sim {

namespace {

using nlohmann::json;

constexpr const char* kKey = "memory_types";
constexpr const char* kPhase = "Ready to Boot";

// Slots at or above the CPU's variable count keep the zeros of the initialiser, and
// MTRR_VARIABLE_MAX stops a larger count from writing past the array. Each pair takes two
// consecutive MSRs, base then mask: slot 3 is read from MTRR_MSR_PHYS_BASE0 + 6 and + 7. A
// register the CPU model has no entry for makes at() throw.
MtrrImage ImageOf(const Cpu& cpu) {
  MtrrImage image{};
  for (unsigned i = 0; i < MTRR_FIXED_COUNT; ++i) image.Fixed[i] = cpu.msrs.at(MTRR_FIXED_MSRS[i]);
  for (unsigned i = 0; i < cpu.VariableMtrrCount() && i < MTRR_VARIABLE_MAX; ++i)
    image.Variables[i] = {cpu.msrs.at(MTRR_MSR_PHYS_BASE0 + 2 * i), cpu.msrs.at(MTRR_MSR_PHYS_BASE0 + 2 * i + 1)};
  image.DefaultType = cpu.msrs.at(MTRR_MSR_DEF_TYPE);
  return image;
}

// Reads each CPU's MSR store directly, so it neither depends on nor changes the machine's current
// CPU, unlike EffectiveMapJson.
json Snapshot(Machine& m) {
  json cpus = json::array();
  for (size_t i = 0; i < m.Cpus().size(); ++i) {
    const Cpu& cpu = m.Cpus()[i];
    json c = MtrrImageJson(ImageOf(cpu), cpu.VariableMtrrCount(), m.Config().physicalAddressBits);
    c["cpu"] = i;
    c["apic_id"] = cpu.apicId;
    cpus.push_back(c);
  }
  return cpus;
}

// Compares every CPU with the first through the JSON that MtrrImageJson made. Pairs without the
// valid bit are absent from that JSON and do not count, but the same range held in a different
// slot does make a difference. An empty list gives true without touching cpus[0].
bool Identical(const json& cpus) {
  for (const json& c : cpus)
    if (c["variable"] != cpus[0]["variable"] || c["fixed"] != cpus[0]["fixed"] ||
        c["default_type_msr"] != cpus[0]["default_type_msr"])
      return false;
  return true;
}

void CpusText(const json& cpus, std::ostream& out) {
  for (const json& c : cpus) {
    out << "    CPU " << c["cpu"].get<size_t>() << ":\n";
    MtrrImageText(c, out, "      ");
  }
}

}  // namespace

// A type without a name here comes out as its decimal number, so an unexpected encoding stays
// visible in the report.
std::string MtrrTypeName(uint32_t type) {
  switch (type) {
    case MTRR_UC: return "UC";
    case MTRR_WC: return "WC";
    case MTRR_WT: return "WT";
    case MTRR_WP: return "WP";
    case MTRR_WB: return "WB";
    default: return std::to_string(type);
  }
}

json MtrrImageJson(const MtrrImage& image, unsigned vcnt, unsigned width) {
  // With a width of 36, valid is 0xFFFFFFFFF and mask is 0xFFFFFF000, which drops the type and
  // flag bits in the low 12. The width has to be below 64 for the shift to be defined.
  const uint64_t valid = (1ULL << width) - 1, mask = valid & ~0xFFFULL;
  json variable = json::array();
  for (unsigned i = 0; i < vcnt && i < MTRR_VARIABLE_MAX; ++i) {
    const MtrrVariablePair& p = image.Variables[i];
    // Disabled pairs are left out, so a position in the array is not the register number; each
    // entry carries its slot for that reason.
    if (!(p.Mask & MTRR_MASK_VALID)) continue;
    // The length comes from the address bits the mask leaves free. For a width of 36 and a mask
    // register of 0xFC0000800, the address part is 0xFC0000000, the free bits are 0x3FFFFFFF, and
    // adding 1 gives 0x40000000, or 1 GiB. This holds for a mask whose set bits are contiguous.
    variable.push_back({{"slot", i}, {"base", Hex(p.Base)}, {"mask", Hex(p.Mask)}, {"range_base", Hex(p.Base & mask)},
                        {"range_length", Hex((valid & ~(p.Mask & mask)) + 1)},
                        {"type", MtrrTypeName(static_cast<uint32_t>(p.Base & 0xFF))}});
  }
  json fixed = json::array();
  // All fixed registers are kept, in the order of MTRR_FIXED_MSRS, because MtrrImageText finds
  // each MSR number again by index.
  for (uint64_t f : image.Fixed) fixed.push_back(Hex(f));
  return {{"variable", variable}, {"fixed", fixed}, {"default_type_msr", Hex(image.DefaultType)}};
}

// EffectiveTypeMap is given no machine, so this one's access table is bound around the call and
// the previous binding put back afterwards. The caller selects the CPU beforehand, as the
// section's collect step does.
json EffectiveMapJson(Machine& machine) {
  const HW_ACCESS_TABLE* previous = HwAccessBinding;
  HwBind(machine.Table());
  TypeRange ranges[MTRR_MAP_CAPACITY];
  uint32_t n = EffectiveTypeMap(ranges, MTRR_MAP_CAPACITY);
  HwBind(previous);
  json map = json::array();
  // The second bound keeps the loop inside the array should the returned count exceed its
  // capacity.
  for (uint32_t i = 0; i < n && i < MTRR_MAP_CAPACITY; ++i)
    map.push_back({{"base", Hex(ranges[i].Base)}, {"length", Hex(ranges[i].Length)}, {"type", MtrrTypeName(ranges[i].Type)}});
  return map;
}

void MtrrImageText(const json& image, std::ostream& out, const std::string& indent) {
  out << indent << "default type MSR 0x2FF = " << image["default_type_msr"].get<std::string>() << "\n";
  if (image["variable"].empty()) out << indent << "no valid variable MTRR\n";
  for (const json& v : image["variable"])
    out << indent << "variable " << v["slot"].get<unsigned>() << ": base " << v["base"].get<std::string>() << " mask "
        << v["mask"].get<std::string>() << "  [" << v["range_base"].get<std::string>() << " +"
        << v["range_length"].get<std::string>() << ") " << v["type"].get<std::string>() << "\n";
  out << indent << "fixed:";
  for (size_t i = 0; i < image["fixed"].size(); ++i) {
    // Room for a space, up to eight hex digits, the equals sign and the terminator: 11 bytes at
    // most.
    char msr[16];
    std::snprintf(msr, sizeof msr, " %X=", MTRR_FIXED_MSRS[i]);
    // Breaks the list after six registers and indents the rest to line up under the first.
    out << (i == 6 ? "\n" + indent + "      " : "") << msr << image["fixed"][i].get<std::string>();
  }
  out << "\n";
}

void EffectiveMapText(const json& map, std::ostream& out, const std::string& indent) {
  for (const json& r : map)
    out << indent << "[" << r["base"].get<std::string>() << " +" << r["length"].get<std::string>() << ") "
        << r["type"].get<std::string>() << "\n";
}

// The two phase hooks leave snapshots in the boot's state under kKey, collect turns them into the
// section's JSON, and the text and HTML writers work from that JSON alone.
ReportSection MemoryTypesSection() {
  ReportSection s;
  s.key = kKey;
  s.beforePhase = [](BootContext& boot, const std::string& phase) {
    if (phase == kPhase) boot.State(kKey)["before"] = Snapshot(boot.machine);
  };
  s.afterPhase = [](BootContext& boot, const std::string& phase) {
    if (phase == kPhase) boot.State(kKey)["after"] = Snapshot(boot.machine);
  };
  s.collect = [](BootContext& boot) {
    json& state = boot.State(kKey);
    // Without the second snapshot there is nothing to compare, so the result holds only "reached",
    // which both writers test before they touch any other key.
    if (!state.contains("after")) return json{{"reached", false}};
    // The map is wanted for CPU 0, whichever CPU is current now; the selection is restored once
    // the map is built.
    const size_t current = boot.machine.CurrentCpuIndex();
    boot.machine.SetCurrentCpu(0);
    json map = EffectiveMapJson(boot.machine);
    boot.machine.SetCurrentCpu(current);
    return json{{"reached", true},
                {"before_ready_to_boot", state["before"]},
                {"after_ready_to_boot", state["after"]},
                {"identical_after", Identical(state["after"])},
                {"effective_map", map}};
  };
  s.text = [](const json& j, std::ostream& out) {
    out << "Memory-type ranges (MTRRs)\n";
    if (!j.value("reached", false)) {
      out << "  Ready to Boot was not reached\n\n";
      return;
    }
    out << "  before Ready to Boot:\n";
    CpusText(j["before_ready_to_boot"], out);
    out << "  after Ready to Boot ("
        << (j["identical_after"].get<bool>() ? "every CPU holds identical MTRRs" : "the CPUs' MTRRs DIFFER") << "):\n";
    CpusText(j["after_ready_to_boot"], out);
    out << "  effective memory-type map of the boot processor:\n";
    EffectiveMapText(j["effective_map"], out, "    ");
    out << "\n";
  };
  s.htmlTitle = "Memory-type ranges (MTRRs)";
  s.html = [](const json& j, std::ostream& o) {
    if (!j.value("reached", false)) {
      o << "<p class=\"none\">Ready to Boot was not reached</p>\n";
      return;
    }
    for (const char* when : {"before_ready_to_boot", "after_ready_to_boot"}) {
      o << "<h3>" << (when[0] == 'b' ? "Before" : "After") << " Ready to Boot</h3>\n";
      for (const json& c : j[when]) {
        o << "<h4>CPU " << c["cpu"].get<size_t>() << ": default type MSR "
          << html::Escape(c["default_type_msr"].get<std::string>()) << "</h4>\n";
        html::Table(o, c["variable"], {"slot", "base", "mask", "range_base", "range_length", "type"});
      }
    }
    o << "<p>" << (j["identical_after"].get<bool>() ? "Every CPU holds identical MTRRs."
                                                     : "The CPUs' MTRRs differ.")
      << "</p>\n<h3>Effective memory-type map of the boot processor</h3>\n";
    // Bars over the address space on a logarithmic axis (the map runs from bytes to the top of
    // the physical address width), one colour per memory type.
    std::vector<html::Bar> bars;
    // Distinct types in order of first appearance, for the legend.
    std::vector<std::string> types;
    uint64_t top = 1;
    for (const json& r : j["effective_map"]) {
      const uint64_t base = html::HexValue(r["base"]), length = html::HexValue(r["length"]);
      const std::string type = html::Text(r["type"]);
      top = std::max(top, base + length);
      if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
      // Adding 1 puts address 0 at position 0, where a plain logarithm would be minus infinity;
      // 0xFFFFF lands at exactly 20. The ticks and the axis end use the same formula and must
      // change with it.
      auto pos = [](uint64_t a) { return std::log2(static_cast<double>(a) + 1.0); };
      bars.push_back({pos(base), pos(base + length), type, html::ColourFor("mtrr " + type),
                      type + " " + html::Text(r["base"]) + " + " + html::Text(r["length"])});
    }
    std::vector<std::pair<double, std::string>> ticks;
    // One tick per factor of 16 from 1 MiB up to the highest range end. Shift 32 picks index 3, "4
    // GiB", and the last possible shift, 60, picks index 10, the final label. Testing shift < 64
    // first keeps the shift defined.
    for (int shift = 20; shift < 64 && (uint64_t{1} << shift) <= top; shift += 4) {
      static const char* units[] = {"1 MiB", "16 MiB", "256 MiB", "4 GiB", "64 GiB", "1 TiB", "16 TiB", "256 TiB",
                                    "4 PiB", "64 PiB", "1 EiB"};
      ticks.push_back({std::log2(static_cast<double>(uint64_t{1} << shift) + 1.0), units[(shift - 20) / 4]});
    }
    if (!bars.empty()) {
      html::BarChart(o, bars, std::log2(static_cast<double>(top) + 1.0), ticks);
      o << "<p class=\"legend\">";
      // The colour key must match the one used for the bars, "mtrr " plus the type, or the legend
      // would show other colours.
      for (const auto& t : types)
        o << "<span><i style=\"background:" << html::ColourFor("mtrr " + t) << "\"></i>" << html::Escape(t) << "</span>";
      o << "</p>\n";
    }
    html::Table(o, j["effective_map"], {"base", "length", "type"});
  };
  return s;
}

}  // namespace sim
