// `dxesim hotplug [--topology FILE] [--json] [--images DIR]`: HotPlugPolicyDriver.efi on the
// default board, or on a PCI Express topology described in a JSON file (README: "dxesim
// hotplug"), with dxesim playing the PCI bus driver: the root hot-plug controllers as device-path
// text, then the padding every hot-plug controller gets, decoded from its descriptors.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "hotplug/HotPlugProtocol.h"
#include "hotplug/chipset/BoardPolicy.h"
#include "sim/board/PcieBoard.h"
#include "sim/dxesim/Commands.h"
#include "sim/dxesim/ImageRunner.h"
#include "sim/dxesim/sections/HotPlugSection.h"

namespace sim {
namespace {

using nlohmann::json;

// Every object key must be one of `known`, so that a misspelt field is an error, not a default.
void Keys(const json& j, std::initializer_list<const char*> known, const std::string& where) {
  // Checked first because items() on an array would walk its indices as keys and give a misleading
  // message.
  if (!j.is_object()) throw std::invalid_argument(where + ": an object is expected");
  for (const auto& [k, v] : j.items()) {
    bool ok = false;
    for (const char* n : known) ok |= k == n;
    if (!ok) throw std::invalid_argument(where + ": unknown field \"" + k + "\"");
  }
}

// An unsigned number, as a JSON integer or a string in decimal or 0x-hexadecimal.
uint64_t Number(const json& j, uint64_t max, const std::string& where) {
  // The JSON type is tested from narrow to wide: unsigned first, then signed, then text. A
  // fraction, boolean, null, array or object falls through to the last branch.
  uint64_t v = 0;
  if (j.is_number_unsigned()) {
    v = j.get<uint64_t>();
  } else if (j.is_number_integer()) {
    // is_number_integer is true for unsigned values too, so only a number parsed with a minus sign
    // gets here.
    throw std::invalid_argument(where + ": negative");
  } else if (j.is_string()) {
    const std::string s = j.get<std::string>();
    size_t used = 0;
    try {
      // Base 0 takes the base from the prefix: "0x12" gives 18 and "18" gives 18, while a leading
      // 0 alone means octal, so "010" gives 8.
      v = std::stoull(s, &used, 0);
    } catch (const std::exception&) {
      // Text that is no number and a value beyond 64 bits both throw; a count of 0 makes the
      // length test below fail for them.
      used = 0;
    }
    // stoull stops quietly at the first character it cannot use, so the count must reach the end
    // of the text. It also accepts a minus sign and wraps, turning "-1" into the largest 64-bit
    // value, hence the sign test. The empty text needs its own test because its length equals the
    // count of 0.
    if (s.empty() || used != s.size() || s[0] == '-' || s[0] == '+')
      throw std::invalid_argument(where + ": \"" + s + "\" is not a number");
  } else {
    throw std::invalid_argument(where + ": a number is expected");
  }
  // The limit is inclusive, and callers rely on it when they narrow the result to a smaller type.
  if (v > max) throw std::invalid_argument(where + ": " + std::to_string(v) + " is above " + std::to_string(max));
  return v;
}
// Reads an optional number. The cast loses nothing as long as the caller's max fits T, so keep the
// two in step when adding a field; the fallback is used as it is, without a range check.
template <typename T>
T Field(const json& j, const char* key, T fallback, uint64_t max, const std::string& where) {
  return j.contains(key) ? static_cast<T>(Number(j[key], max, where + "." + key)) : fallback;
}
bool Flag(const json& j, const char* key, bool fallback, const std::string& where) {
  // Only a JSON true or false is accepted: 0, 1 and "true" are errors, not conversions.
  if (!j.contains(key)) return fallback;
  if (!j[key].is_boolean()) throw std::invalid_argument(where + "." + key + ": true or false is expected");
  return j[key].get<bool>();
}

// Reads one device and, by calling itself, the devices behind it. Problems are thrown as
// exceptions whose text carries the JSON path in `where`, which grows by ".children[i]" at each
// level.
PcieNode Node(const json& j, const std::string& where, unsigned depth) {
  // Bounds the recursion. Root-bridge entries start at depth 0, so 17 levels are accepted and the
  // 18th is refused.
  if (depth > 16) throw std::invalid_argument(where + ": nested too deeply");
  Keys(j, {"type", "name", "device", "function", "vendor_id", "device_id", "class_code", "port_number", "max_link_speed",
           "max_link_width", "link_active_reporting", "slot", "slot_number", "hot_plug", "hot_plug_surprise", "presence",
           "prefetchable_64", "io_32", "secondary_bus", "subordinate_bus", "extra_buses", "children"},
       where);
  PcieNode n;
  // A missing type becomes empty text and fails the chain below; a type that is not a string makes
  // the JSON library throw, which the command's handler reports as well.
  std::string type = j.value("type", "");
  if (type == "root_port") n.kind = PcieNode::Kind::RootPort;
  else if (type == "switch_upstream") n.kind = PcieNode::Kind::SwitchUpstream;
  else if (type == "switch_downstream") n.kind = PcieNode::Kind::SwitchDownstream;
  else if (type == "endpoint") n.kind = PcieNode::Kind::Endpoint;
  else throw std::invalid_argument(where + ".type: root_port, switch_upstream, switch_downstream or endpoint");
  // An unnamed device is called by its place in the file, such as root_bridges[0][1]; a name that
  // is not a string is treated as absent.
  n.name = j.contains("name") && j["name"].is_string() ? j["name"].get<std::string>() : where;
  n.device = Field<uint8_t>(j, "device", 0, 31, where);
  n.function = Field<uint8_t>(j, "function", 0, 7, where);
  // 0xFFFF is left out because that is what a read of the vendor ID returns where no PCI function
  // answers.
  n.vendorId = Field<uint16_t>(j, "vendor_id", 0x8086, 0xFFFE, where);
  n.deviceId = Field<uint16_t>(j, "device_id", 0x0001, 0xFFFE, where);
  n.classCode = Field<uint32_t>(j, "class_code", 0x000000, 0xFFFFFF, where);
  // A reference, so the lines below write into the node itself. Where p's own member is passed as
  // the fallback, an omitted field keeps PortConfig's default.
  pci::PortConfig& p = n.port;
  p.portNumber = Field<uint8_t>(j, "port_number", 0, 255, where);
  // The limits of 15, 63 and 0x1FFF for speed, width and slot number are the widths of their PCI
  // Express register fields: 4, 6 and 13 bits.
  p.maxLinkSpeed = Field<uint8_t>(j, "max_link_speed", p.maxLinkSpeed, 15, where);
  p.maxLinkWidth = Field<uint8_t>(j, "max_link_width", p.maxLinkWidth, 63, where);
  p.linkActiveReporting = Flag(j, "link_active_reporting", p.linkActiveReporting, where);
  p.slot = Flag(j, "slot", p.slot, where);
  p.slotNumber = Field<uint16_t>(j, "slot_number", 0, 0x1FFF, where);
  p.hotPlug = Flag(j, "hot_plug", false, where);
  p.hotPlugSurprise = Flag(j, "hot_plug_surprise", p.hotPlugSurprise, where);
  std::string presence = j.value("presence", "auto");
  if (presence == "auto") p.presence = pci::PortConfig::Presence::Auto;
  else if (presence == "present") p.presence = pci::PortConfig::Presence::Present;
  else if (presence == "empty") p.presence = pci::PortConfig::Presence::Empty;
  else throw std::invalid_argument(where + ".presence: auto, present or empty");
  p.prefetchable64 = Flag(j, "prefetchable_64", p.prefetchable64, where);
  p.io32 = Flag(j, "io_32", p.io32, where);
  n.secondaryBus = Field<uint8_t>(j, "secondary_bus", 0, 255, where);
  // Must follow the line above: an omitted subordinate bus defaults to the secondary bus just
  // read, which describes a bridge with a single bus behind it.
  n.subordinateBus = Field<uint8_t>(j, "subordinate_bus", n.secondaryBus, 255, where);
  n.extraBuses = Field<uint8_t>(j, "extra_buses", 0, 255, where);
  // The order of the two is only checked when a non-zero secondary bus was given.
  if (n.secondaryBus && n.subordinateBus < n.secondaryBus)
    throw std::invalid_argument(where + ": subordinate_bus below secondary_bus");
  if (j.contains("children")) {
    if (!j["children"].is_array()) throw std::invalid_argument(where + ".children: an array is expected");
    // The children keep their order from the file, and one bad child abandons the whole topology
    // through its exception.
    for (size_t i = 0; i < j["children"].size(); ++i)
      n.children.push_back(Node(j["children"][i], where + ".children[" + std::to_string(i) + "]", depth + 1));
  }
  return n;
}

// {"size": N, "bytes": {"OFFSET": [b, ...] or b, ...}}
std::vector<uint8_t> Variable(const json& j, size_t defaultSize, const std::string& where) {
  // Builds a variable's contents: `size` zero bytes, with the listed bytes laid over them. Bytes
  // not listed are therefore zero, not the default board's values.
  Keys(j, {"size", "bytes"}, where);
  size_t size = Field<size_t>(j, "size", defaultSize, 65536, where);
  std::vector<uint8_t> v(size, 0);
  if (!j.contains("bytes")) return v;
  if (!j["bytes"].is_object()) throw std::invalid_argument(where + ".bytes: an object of offsets is expected");
  for (const auto& [k, data] : j["bytes"].items()) {
    // The key is text, so it goes through Number and may be decimal or 0x-hexadecimal. Limiting it
    // to `size` keeps the subtraction below from wrapping; an offset equal to `size` leaves room
    // for an empty list only.
    size_t offset = Number(json(k), size, where + ".bytes");
    // A lone value is wrapped into a list of one, so that both spellings share the loop below.
    json list = data.is_array() ? data : json::array({data});
    // With size 10 and offset 9 one byte is left, so [1, 2] is refused because 2 > 1.
    if (list.size() > size - offset) throw std::invalid_argument(where + ".bytes." + k + ": past the variable's size");
    // Where two entries overlap, the later key wins, and keys come in text order: "10" is applied
    // before "9".
    for (size_t i = 0; i < list.size(); ++i) v[offset + i] = static_cast<uint8_t>(Number(list[i], 255, where + ".bytes." + k));
  }
  return v;
}

// The initialisers are positional and follow PaddingRecordValues' member order, in which pmem_size
// comes before pmem_align although mem_align comes before mem_size. Omitted fields are 0.
PaddingRecordValues Record(const json& j, const std::string& where) {
  Keys(j, {"bus_count", "mem_align", "mem_size", "pmem_size", "pmem_align"}, where);
  return {Field<uint8_t>(j, "bus_count", 0, 255, where), Field<uint8_t>(j, "mem_align", 0, 255, where),
          Field<uint16_t>(j, "mem_size", 0, 0xFFFF, where), Field<uint16_t>(j, "pmem_size", 0, 0xFFFF, where),
          Field<uint8_t>(j, "pmem_align", 0, 255, where)};
}
// N is fixed by the table being filled. A shorter array is accepted and leaves the remaining
// records value-initialised; a longer one is an error.
template <size_t N>
std::array<PaddingRecordValues, N> Records(const json& j, const std::string& where) {
  if (!j.is_array() || j.size() > N) throw std::invalid_argument(where + ": an array of at most " + std::to_string(N) + " records");
  std::array<PaddingRecordValues, N> out{};
  for (size_t i = 0; i < j.size(); ++i) out[i] = Record(j[i], where + "[" + std::to_string(i) + "]");
  return out;
}

// Turns the whole JSON file into a board layout. A member that is absent leaves the layout's own
// default in place, while one that is present replaces it completely. The helpers above throw on
// the first problem, so a layout is returned only when the file was read to its end.
PcieBoardLayout TopologyFromJson(const json& j) {
  Keys(j, {"lpc_device_id", "sideband", "root_bridges", "setup", "sa_setup", "pch_setup", "host_router_info_hob",
           "additional_root_port_hob", "sa_policy", "host_router_policy", "discrete_host_router_policy"},
       "topology");
  PcieBoardLayout s;
  s.lpcDeviceId = Field<uint16_t>(j, "lpc_device_id", 0x7A83, 0xFFFF, "topology");
  if (j.contains("sideband")) {
    if (!j["sideband"].is_object()) throw std::invalid_argument("topology.sideband: an object of offsets is expected");
    // The offset limit leaves room for a 32-bit value at the last allowed position. Giving this
    // member, even as an empty object, replaces the default board's list instead of adding to it.
    for (const auto& [k, v] : j["sideband"].items())
      s.sideband.push_back({Number(json(k), Machine::SIDEBAND_SIZE - 4, "topology.sideband"),
                            static_cast<uint32_t>(Number(v, 0xFFFFFFFF, "topology.sideband." + k))});
  } else {
    s.sideband = DefaultPcieBoard().sideband;  // the board's root-port function maps
  }
  if (j.contains("root_bridges")) {
    const json& rb = j["root_bridges"];
    if (!rb.is_array() || rb.size() > 2) throw std::invalid_argument("topology.root_bridges: an array of at most two");
    // The position in the outer array is the root bridge's number, so an empty first array is how
    // a file describes devices on bridge 1 alone.
    for (size_t r = 0; r < rb.size(); ++r) {
      if (!rb[r].is_array()) throw std::invalid_argument("topology.root_bridges[" + std::to_string(r) + "]: an array");
      for (size_t i = 0; i < rb[r].size(); ++i)
        s.rootBridges[r].push_back(Node(rb[r][i], "root_bridges[" + std::to_string(r) + "][" + std::to_string(i) + "]", 0));
    }
  }
  if (j.contains("setup")) s.setup = Variable(j["setup"], SETUP_VARIABLE_SIZE, "topology.setup");
  if (j.contains("sa_setup")) s.saSetup = Variable(j["sa_setup"], SA_SETUP_VARIABLE_SIZE, "topology.sa_setup");
  if (j.contains("pch_setup")) s.pchSetup = Variable(j["pch_setup"], PCH_SETUP_VARIABLE_SIZE, "topology.pch_setup");
  if (j.contains("host_router_info_hob")) {
    const json& h = j["host_router_info_hob"];
    if (!h.is_array() || h.size() > 2) throw std::invalid_argument("topology.host_router_info_hob: at most two records");
    // Starts value-initialised, so a list with one record still produces both.
    std::array<HostRouterRecord, 2> records{};
    for (size_t r = 0; r < h.size(); ++r) {
      std::string where = "topology.host_router_info_hob[" + std::to_string(r) + "]";
      Keys(h[r], {"present", "kind", "root_port"}, where);
      records[r] = {Flag(h[r], "present", false, where), Field<uint8_t>(h[r], "kind", 0, 255, where),
                    Field<uint8_t>(h[r], "root_port", 0, 255, where)};
    }
    s.hostRouterInfoHob = HostRouterInfoHobData(records);
  }
  if (j.contains("additional_root_port_hob")) {
    const json& h = j["additional_root_port_hob"];
    if (!h.is_array() || h.size() > 4) throw std::invalid_argument("topology.additional_root_port_hob: at most four entries");
    std::vector<std::array<uint8_t, 4>> entries;
    for (size_t i = 0; i < h.size(); ++i) {
      std::string where = "topology.additional_root_port_hob[" + std::to_string(i) + "]";
      Keys(h[i], {"enabled", "device", "function"}, where);
      // Listing an entry enables it unless it says otherwise, unlike the host router records
      // above, whose `present` defaults to false. The fourth byte of each entry is written as 0.
      entries.push_back({static_cast<uint8_t>(Flag(h[i], "enabled", true, where)), Field<uint8_t>(h[i], "device", 0, 255, where),
                         Field<uint8_t>(h[i], "function", 0, 255, where), 0});
    }
    s.additionalRootPortHob = AdditionalRootPortHobData(entries);
  }
  if (j.contains("sa_policy")) {
    Keys(j["sa_policy"], {"hot_plug"}, "topology.sa_policy");
    // value() returns a new object, which the const reference keeps alive to the end of the block.
    // Without hot_plug the list is empty, and the table is still built, with four zero enables.
    const json& hp = j["sa_policy"].value("hot_plug", json::array());
    if (!hp.is_array() || hp.size() > 4) throw std::invalid_argument("topology.sa_policy.hot_plug: at most four bytes");
    std::array<uint8_t, 4> enables{};
    for (size_t i = 0; i < hp.size(); ++i) enables[i] = static_cast<uint8_t>(Number(hp[i], 255, "topology.sa_policy.hot_plug"));
    s.saPolicyTable = SaPolicyTableBytes(enables);
  }
  if (j.contains("host_router_policy"))
    s.hostRouterPolicyTable = HostRouterPolicyTableBytes(Records<4>(j["host_router_policy"], "topology.host_router_policy"));
  if (j.contains("discrete_host_router_policy"))
    s.discreteHostRouterPolicy =
        DiscreteHostRouterPolicyBytes(Records<2>(j["discrete_host_router_policy"], "topology.discrete_host_router_policy"));
  return s;
}

}  // namespace

// Registers the subcommand; its work happens in the callback, which runs after the options are
// parsed. Failures leave through CLI::RuntimeError with the exit status: 2 when the topology or
// the images cannot be used, 1 when the driver or the enumeration fails.
void AddHotplugCommand(CLI::App& app) {
  struct Args {
    std::string topology, images;
    bool json = false;
  };
  // The options write into this object after this function has returned, so it lives on the heap
  // and the callback's captured pointer keeps it alive.
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand("hotplug", "the hot-plug driver's root controllers and padding, as the PCI bus driver asks");
  cmd->add_option("--topology", args->topology, "a PCI Express topology in JSON (default: the default board)");
  cmd->add_flag("--json", args->json, "print the report as JSON");
  cmd->add_option("--images", args->images, "folder of the .efi images (default: $DXE_EFI_DIR or build/efi)");
  cmd->callback([args] {
    PcieBoardLayout topology;
    if (!args->topology.empty()) {
      std::ifstream in(args->topology);
      if (!in) {
        std::cerr << "hotplug: cannot open " << args->topology << "\n";
        throw CLI::RuntimeError(2);
      }
      try {
        // Syntax errors from the parser and the checks above both derive from std::exception, so
        // they are reported the same way.
        topology = TopologyFromJson(json::parse(in));
      } catch (const std::exception& e) {
        std::cerr << "hotplug: " << args->topology << ": " << e.what() << "\n";
        throw CLI::RuntimeError(2);
      }
    }
    std::string images = FindImagesDir(args->images, nullptr);
    std::string driver = (std::filesystem::path(images) / "HotPlugPolicyDriver.efi").string();
    if (!std::filesystem::is_regular_file(driver)) {
      std::cerr << "hotplug: no " << driver << " (./x build makes build/efi)\n";
      throw CLI::RuntimeError(2);
    }
    ImageRunner runner;
    // Declared outside the try block because the board data is still needed when its protocols are
    // installed, and must last while the driver runs.
    std::unique_ptr<PcieBoardData> data;
    try {
      // The default board has its own machine and platform set-up; a topology from a file builds
      // both from the layout, and its data object configures the platform.
      if (args->topology.empty()) {
        BuildDefaultMachine(runner.machine());
        ConfigureDefaultPlatform(runner.platform());
        data = std::make_unique<PcieBoardData>(DefaultPcieBoard());
      } else {
        // Conflicts that the JSON checks do not look for, such as two root ports in one slot,
        // surface in this block and also exit with 2.
        BuildPcieMachine(runner.machine(), topology);
        data = std::make_unique<PcieBoardData>(topology);
        data->Configure(runner.platform());
      }
    } catch (const std::exception& e) {
      std::cerr << "hotplug: " << args->topology << ": " << e.what() << "\n";
      throw CLI::RuntimeError(2);
    }
    // Has to come before the driver is run, so that the protocols are there when its entry point
    // looks for them.
    data->InstallProtocols(runner.platform());
    ImageRun& run = runner.Run(driver);
    // A driver that was never entered and one that returned an error are both failures; the
    // runner's own message, when there is one, is preferred to the status text.
    if (!run.entered || EFI_ERROR(run.status)) {
      std::cerr << "hotplug: HotPlugPolicyDriver did not start: " << (run.error.empty() ? StatusText(run.status) : run.error)
                << "\n";
      throw CLI::RuntimeError(1);
    }
    // The driver's only result used here is the protocol it installed; a successful start without
    // it leaves nothing to ask.
    auto* hpi = static_cast<EFI_PCI_HOT_PLUG_INIT_PROTOCOL*>(runner.platform().FindProtocol(EFI_PCI_HOT_PLUG_INIT_PROTOCOL_GUID));
    if (!hpi) {
      std::cerr << "hotplug: HotPlugPolicyDriver installed no EFI_PCI_HOT_PLUG_INIT_PROTOCOL\n";
      throw CLI::RuntimeError(1);
    }
    json report;
    // The enumeration calls into the driver, so it runs guarded: if the boot stops inside it, the
    // reason comes back here and the report is not printed.
    std::optional<std::string> stop =
        runner.Guarded([&] { report = EnumerateHotPlugControllers(runner.platform(), runner.machine(), hpi); });
    if (stop) {
      std::cerr << "hotplug: the boot stopped: " << *stop << "\n";
      throw CLI::RuntimeError(1);
    }
    if (args->json)
      std::cout << report.dump(2) << "\n";
    else
      HotPlugReportText(report, std::cout);
    // An error recorded in the report is printed with it first, so the user sees how far the
    // enumeration got before the exit status of 1.
    if (report.contains("error")) throw CLI::RuntimeError(1);
  });
}

}  // namespace sim
