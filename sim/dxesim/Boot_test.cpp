#include "sim/dxesim/Boot.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/board/DefaultBoard.h"
#include "hotplug/HotPlugProtocol.h"
#include "imageauth/SecurityProtocols.h"
#include "sim/dxesim/DxesimRun.h"
#include "sim/dxesim/ImageRunner.h"
#include "support/uefi/Guids.h"

namespace sim {
namespace {

using nlohmann::json;

std::string EfiDir() {
  const char* dir = std::getenv("DXE_EFI_DIR");
  return dir ? dir : "";
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char pattern[] = "/tmp/dxesim-boot-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

json ReadJson(const std::filesystem::path& p) {
  std::ifstream in(p);
  return json::parse(in);  // throws on invalid JSON
}

std::vector<std::string> Events(const json& report) {
  std::vector<std::string> out;
  for (const auto& s : report["steps"]) out.push_back(s["event"].get<std::string>());
  return out;
}

size_t IndexOf(const std::vector<std::string>& list, const std::string& prefix) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].rfind(prefix, 0) == 0) return i;
  return list.size();
}

TEST(BootTest, AMissingImagesFolderIsAnErrorNotABoot) {
  TempDir tmp;
  const std::string missing = (tmp.path / "no-such-folder").string();
  const std::string cmd = std::string(DXESIM_BINARY) + " boot --images " + missing + " > " +
                          (tmp.path / "stdout.txt").string() + " 2> " + (tmp.path / "stderr.txt").string();
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc)) << cmd;
  EXPECT_EQ(WEXITSTATUS(rc), 2) << cmd;
  std::ifstream err(tmp.path / "stderr.txt");
  const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("no images folder"), std::string::npos) << text;
}

// Files and folders the command is given that it cannot read or write: exit status 1 with the
// reason on stderr, never an abort, and never a silent success.
TEST(BootTest, UnusableFilesAndFoldersEndTheCommandWithTheirReason) {
  ASSERT_FALSE(EfiDir().empty()) << "DXE_EFI_DIR is not set";
  TempDir tmp;
  const std::string file = (tmp.path / "a-file").string(), bad = (tmp.path / "bad.json").string();
  std::ofstream(file) << "x";
  std::ofstream(bad) << "{not json";
  const std::string missing = (tmp.path / "no-such-folder").string();
  // A folder where one of the files --out writes cannot be made: a folder stands in its place.
  const std::filesystem::path blocked = tmp.path / "blocked";
  std::filesystem::create_directories(blocked / "smbios.bin");
  struct Case {
    std::string args, says;
  };
  const Case cases[] = {
      {"--out " + file + "/out", "cannot create directories"},
      {"--out " + blocked.string(), "cannot write " + (blocked / "smbios.bin").string()},
      {"--nvram " + bad, "malformed variable file"},
      {"--report " + missing + "/r.json", "cannot write " + missing + "/r.json"},
      {"--html " + missing + "/r.html", "cannot write " + missing + "/r.html"},
  };
  for (const Case& c : cases) {
    DxesimResult r = RunDxesim("boot --images " + EfiDir() + " " + c.args, true);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
  }
}

TEST(BootTest, DxesimBootWritesAJsonReportOfTheWholeBoot) {
  ASSERT_FALSE(EfiDir().empty()) << "DXE_EFI_DIR is not set";
  TempDir tmp;
  std::string cmd = std::string(DXESIM_BINARY) + " boot --images " + EfiDir() + " --report " +
                    (tmp.path / "r.json").string() + " --out " + (tmp.path / "tables").string() + " > " +
                    (tmp.path / "stdout.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  json r = ReadJson(tmp.path / "r.json");

  ASSERT_EQ(r["images"].size(), 4u);
  const char* order[] = {"AcpiTableDriver", "BoardInitDriver", "ImageAuthDriver", "HotPlugPolicyDriver"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r["images"][i]["name"], order[i]);
    EXPECT_TRUE(r["images"][i]["entered"].get<bool>()) << order[i];
    EXPECT_EQ(r["images"][i]["status"], "EFI_SUCCESS") << order[i];
    EXPECT_NE(r["images"][i]["base"], r["images"][i]["preferred_base"]) << order[i];
  }
  // The boot's events in boot order.
  auto events = Events(r);
  size_t pciDone = IndexOf(events, "install EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL"),
         console = IndexOf(events, "console ready"), eod = IndexOf(events, "End of DXE"),
         lock = IndexOf(events, "DXE SMM ready to lock"), load = IndexOf(events, "image load through"),
         rtb = IndexOf(events, "Ready to Boot"), ebs = IndexOf(events, "ExitBootServices"),
         vac = IndexOf(events, "virtual address change");
  EXPECT_LT(IndexOf(events, "install GopVersionProtocol"), pciDone);
  EXPECT_LT(pciDone, console);
  EXPECT_LT(console, eod);
  EXPECT_LT(eod, lock);
  EXPECT_LT(lock, load);
  EXPECT_LT(load, rtb);
  EXPECT_LT(rtb, IndexOf(events, "after Ready to Boot"));
  EXPECT_LT(IndexOf(events, "after Ready to Boot"), ebs);
  EXPECT_LT(rtb, ebs);
  EXPECT_LT(ebs, vac);
  ASSERT_LT(vac, events.size());
  // The configuration window the board driver marked for runtime use got a virtual address of its
  // own at the virtual address change, beside the runtime pool pages.
  bool window = false;
  for (const auto& range : r["produced"]["runtime"]["virtual_map"])
    window |= range["type"] == "EfiMemoryMappedIO" && range["physical"] == "0xC0000000" &&
              range["virtual"].get<std::string>().rfind("0xFFFFFFEF", 0) == 0;
  EXPECT_TRUE(window) << r["produced"]["runtime"].dump();
  // The tables' OEM identity as text: the six-byte "VORAX" field's NUL padding is not part of it.
  size_t identified = 0;
  for (const auto& t : r["produced"]["acpi_tables"])
    if (t.contains("oem_id")) {
      EXPECT_EQ(t["oem_id"], "VORAX") << t.dump();
      EXPECT_EQ(t["oem_table_id"].get<std::string>().find('\0'), std::string::npos) << t.dump();
      ++identified;
    }
  EXPECT_GE(identified, 5u);
  for (const auto& s : r["steps"]) {
    std::string outcome = s["outcome"];
    EXPECT_TRUE(outcome == "done" || outcome == "skipped") << s.dump();
    if (outcome == "skipped") EXPECT_FALSE(s["detail"].get<std::string>().empty()) << s.dump();
  }
  EXPECT_TRUE(r["stopped"].is_null());
  EXPECT_EQ(r["steps"][ebs]["detail"], "returned EFI_SUCCESS");
  size_t code = IndexOf(events, "exit-boot-services progress code"), refresh = IndexOf(events, "PHAT refresh");
  EXPECT_LT(rtb, refresh);
  EXPECT_LT(refresh, code);
  EXPECT_LT(code, ebs);
  EXPECT_EQ(r["steps"][code]["outcome"], "done");

  // The trace holds the image loads and the events the platform saw.
  size_t images = 0, groups = 0, statusCodes = 0;
  for (const auto& e : r["trace"]) {
    images += e["kind"] == "image";
    groups += e["kind"] == "event";
    statusCodes += e["kind"] == "status" && e["text"].get<std::string>().find("0x03101019") != std::string::npos;
  }
  EXPECT_EQ(statusCodes, 1u);
  EXPECT_GE(images, 8u);  // a load and a return per image
  EXPECT_GE(groups, 2u);  // End of DXE and Ready to Boot at least
  EXPECT_TRUE(r["produced"]["configuration_tables"].is_array());
  EXPECT_EQ(r["machine"]["cpus"].size(), 4u);

  // The tables the boot published, written by --out, are real tables to an independent reader.
  const json& acpi = r["produced"]["acpi_tables"];
  ASSERT_FALSE(acpi.empty());
  size_t tablesWritten = 0;
  // (phat.dat is the platform-health section's copy of the PHAT.)
  for (const auto& f : r["produced"]["files_written"])
    tablesWritten += std::filesystem::path(f.get<std::string>()).extension() == ".dat" &&
                     std::filesystem::path(f.get<std::string>()).filename() != "phat.dat";
  EXPECT_EQ(tablesWritten, acpi.size());
  for (const auto& t : acpi)
    if (t.contains("checksum_ok")) EXPECT_TRUE(t["checksum_ok"].get<bool>()) << t.dump();
  for (const char* table : {"DSDT", "FACP"}) {
    std::filesystem::path dat = tmp.path / "tables" / (std::string(table) + ".dat");
    ASSERT_TRUE(std::filesystem::exists(dat)) << dat;
    std::string iasl = "cd " + (tmp.path / "tables").string() + " && iasl -d " + dat.string() + " > iasl.log 2>&1";
    ASSERT_EQ(std::system(iasl.c_str()), 0) << "iasl (acpica-tools) is required: " << iasl;
    std::ifstream dsl(tmp.path / "tables" / (std::string(table) + ".dsl"));
    std::string text((std::istreambuf_iterator<char>(dsl)), std::istreambuf_iterator<char>());
    if (std::string(table) == "DSDT")
      EXPECT_NE(text.find("DefinitionBlock"), std::string::npos);
    else
      EXPECT_NE(text.find("Signature : \"FACP\""), std::string::npos);
  }

  // The readable report on stdout names every image and event.
  std::ifstream in(tmp.path / "stdout.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* name : order) EXPECT_NE(text.find(name), std::string::npos) << name;
  // Plain lines: the trace-hub messages' own CR LF endings do not reach it.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("\n\n      "), std::string::npos);
  EXPECT_NE(text.find("[done] Ready to Boot"), std::string::npos);
}

TEST(BootTest, TheVariableStoreSurvivesBetweenTwoBoots) {
  ASSERT_FALSE(EfiDir().empty()) << "DXE_EFI_DIR is not set";
  TempDir tmp;
  BootOptions options{EfiDir(), (tmp.path / "nvram.json").string(), ""};
  // In the first boot a firmware component stores a non-volatile and a volatile variable.
  static constexpr EFI_GUID kVendor = {0x3C1D2E4F, 0x1A2B, 0x4C3D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};
  options.prepare = [](ImageRunner& runner) {
    UINT32 count = 7;
    EFI_RUNTIME_SERVICES* rt = runner.platform().RuntimeServices();
    ASSERT_EQ(rt->SetVariable(u"BootCount", &kVendor, 0x7, sizeof count, &count), EFI_SUCCESS);  // NV, BS, RT
    ASSERT_EQ(rt->SetVariable(u"Scratch", &kVendor, 0x6, sizeof count, &count), EFI_SUCCESS);    // BS, RT
  };
  json first = RunBoot(options);
  ASSERT_TRUE(std::filesystem::exists(options.nvramFile));
  options.prepare = nullptr;
  json second = RunBoot(options);
  auto find = [&](const json& report, const std::string& name) -> const json* {
    for (const auto& v : report["produced"]["variables"])
      if (v["name"] == name && v["guid"] == "3C1D2E4F-1A2B-4C3D-8E9F-102132435465") return &v;
    return nullptr;
  };
  ASSERT_NE(find(first, "Scratch"), nullptr);
  const json* kept = find(second, "BootCount");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ((*kept)["data"], "07000000");
  EXPECT_EQ(find(second, "Scratch"), nullptr);  // volatile: gone at the second boot
  // Every non-volatile variable the first boot left, the drivers' included, is there at the second.
  for (const auto& v : first["produced"]["variables"]) {
    if ((std::stoul(v["attributes"].get<std::string>(), nullptr, 16) & 1) == 0) continue;
    bool found = false;
    for (const auto& w : second["produced"]["variables"]) found |= w["name"] == v["name"] && w["guid"] == v["guid"];
    EXPECT_TRUE(found) << v.dump();
  }
}

TEST(BootTest, MissingImagesAreReportedAndTheBootGoesOn) {
  TempDir tmp;
  json r = RunBoot({tmp.path.string(), "", ""});
  ASSERT_EQ(r["images"].size(), 4u);
  for (const auto& i : r["images"]) {
    EXPECT_FALSE(i["entered"].get<bool>());
    EXPECT_NE(i["error"].get<std::string>().find("cannot open"), std::string::npos);
  }
  auto events = Events(r);
  size_t hp = IndexOf(events, "PCI enumeration: hot-plug");
  ASSERT_LT(hp, events.size());
  EXPECT_EQ(r["steps"][hp]["outcome"], "skipped");
  EXPECT_NE(r["steps"][hp]["detail"].get<std::string>().find("EFI_PCI_HOT_PLUG_INIT_PROTOCOL"), std::string::npos);
  size_t load = IndexOf(events, "image load through");
  EXPECT_EQ(r["steps"][load]["outcome"], "skipped");
  EXPECT_EQ(r["steps"][IndexOf(events, "ExitBootServices")]["outcome"], "done");
  EXPECT_TRUE(r["produced"]["acpi_tables"].empty());
}

TEST(BootTest, AnImagesFolderNameThatIsNotUtf8StillGivesAReport) {
  TempDir tmp;
  std::string dir = (tmp.path / "imgs\xFF\xC3").string();
  json r = RunBoot({dir, "", ""});
  std::string text;
  ASSERT_NO_THROW(text = r.dump());
  EXPECT_NE(r["images_dir"].get<std::string>().find("imgs\xEF\xBF\xBD"), std::string::npos);
  EXPECT_NE(r["images"][0]["error"].get<std::string>().find("cannot open"), std::string::npos);
  EXPECT_NO_THROW(BootReportText(r));
}

// ---- Stand-ins for the protocols the hot-plug and image authorisation drivers produce, to see
// the PCI bus driver's and the core's side of the boot use them.

std::vector<uint8_t> PciPath(std::initializer_list<std::pair<uint8_t, uint8_t>> devFn) {
  std::vector<uint8_t> p = {0x02, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
  for (auto [dev, fn] : devFn) p.insert(p.end(), {0x01, 0x01, 6, 0, fn, dev});
  p.insert(p.end(), {0x7F, 0xFF, 4, 0});
  return p;
}

struct Fakes {
  std::vector<uint8_t> rootPath = PciPath({{0x1C, 0}});
  std::vector<uint8_t> nestedPath = PciPath({{0x1C, 0}, {0, 0}, {1, 0}});
  EFI_HPC_LOCATION locations[2] = {};
  std::vector<uint64_t> paddingAddresses;
  std::vector<uint8_t> padding;
  std::vector<std::pair<std::vector<uint8_t>, BOOLEAN>> authentications;
  std::vector<uint8_t> denied;  // the device path Security2 refuses at dispatch
  EFI_PCI_HOT_PLUG_INIT_PROTOCOL hotPlug{};
  EFI_SECURITY2_ARCH_PROTOCOL security2{};
} gFakes;

EFI_STATUS EFIAPI FakeGetRootHpcList(EFI_PCI_HOT_PLUG_INIT_PROTOCOL*, UINTN* count, EFI_HPC_LOCATION** list) {
  gFakes.locations[0] = {reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(gFakes.rootPath.data()),
                         reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(gFakes.rootPath.data())};
  gFakes.locations[1] = {reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(gFakes.nestedPath.data()),
                         reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(gFakes.nestedPath.data())};
  *count = 2;
  *list = gFakes.locations;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeInitializeRootHpc(EFI_PCI_HOT_PLUG_INIT_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, UINT64, EFI_EVENT,
                                        EFI_HPC_STATE* state) {
  *state = 1;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeGetResourcePadding(EFI_PCI_HOT_PLUG_INIT_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, UINT64 address,
                                         EFI_HPC_STATE* state, void** padding, EFI_HPC_PADDING_ATTRIBUTES* attributes) {
  gFakes.paddingAddresses.push_back(address);
  // Two QWORD address-space descriptors (bus numbers, 1 MB of memory), then the end tag.
  gFakes.padding.assign(2 * 46 + 2, 0);
  for (int i = 0; i < 2; ++i) {
    uint8_t* d = gFakes.padding.data() + 46 * i;
    d[0] = 0x8A;
    d[1] = 43;
    d[3] = i == 0 ? 2 : 0;
    uint64_t length = i == 0 ? 8 : 0x100000;
    std::memcpy(d + 38, &length, 8);
  }
  gFakes.padding[92] = 0x79;
  *padding = gFakes.padding.data();
  *state = 1;
  *attributes = EfiPaddingPciBus;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeFileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL* file,
                                         void* buffer, UINTN size, BOOLEAN bootPolicy) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(file);
  size_t length = 0;
  while (p[length] != 0x7F) length += static_cast<size_t>(p[length + 2] | (p[length + 3] << 8));
  std::vector<uint8_t> path(p, p + length + 4);
  gFakes.authentications.push_back({path, bootPolicy});
  if (!buffer || size < 64) return EFI_INVALID_PARAMETER;
  if (bootPolicy) return EFI_ACCESS_DENIED;  // the OS loader from disk
  return path == gFakes.denied ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

TEST(BootTest, PciBusDriverAndCoreCallTheInstalledProtocols) {
  ASSERT_FALSE(EfiDir().empty()) << "DXE_EFI_DIR is not set";
  gFakes = Fakes{};
  gFakes.hotPlug = {FakeGetRootHpcList, FakeInitializeRootHpc, FakeGetResourcePadding};
  gFakes.security2 = {FakeFileAuthentication};
  gFakes.denied = ImageRunner::FirmwareFilePath("HotPlugPolicyDriver");
  BootOptions options{EfiDir(), "", ""};
  options.prepare = [](ImageRunner& runner) {
    runner.platform().InstallProtocol(board_guid::PCI_HOT_PLUG_INIT, &gFakes.hotPlug);
    runner.platform().InstallProtocol(board_guid::SECURITY2_ARCH, &gFakes.security2);
  };
  json r = RunBoot(options);

  // Every dispatched image was put to Security2 with its firmware file path; the refused one
  // was not started.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r["images"][i]["authentication"], "EFI_SUCCESS") << i;
    EXPECT_TRUE(r["images"][i]["entered"].get<bool>()) << i;
  }
  EXPECT_EQ(r["images"][3]["authentication"], "EFI_SECURITY_VIOLATION");
  EXPECT_FALSE(r["images"][3]["entered"].get<bool>());
  // Four dispatches, the board's image loads, and the OS loader last.
  ASSERT_EQ(gFakes.authentications.size(), 5u + r["image_loads"].size());
  EXPECT_EQ(gFakes.authentications[1].first, ImageRunner::FirmwareFilePath("BoardInitDriver"));
  EXPECT_TRUE(gFakes.authentications.back().second);
  auto events = Events(r);
  EXPECT_EQ(r["steps"][IndexOf(events, "image load through")]["detail"], "FileAuthentication returned EFI_ACCESS_DENIED");

  // The bus driver located each root controller by its path, bridge by bridge, and asked for
  // their padding first; then for the board's other hot-plug ports, root ports before switch
  // ports.
  const json& hp = r["produced"]["hot_plug_controllers"];
  ASSERT_EQ(hp["root_controllers"].size(), 2u);
  EXPECT_EQ(hp["root_controllers"][0]["location"], "0/00:1C.0");
  EXPECT_EQ(hp["root_controllers"][1]["location"], "0/03:01.0");
  EXPECT_EQ(hp["root_controllers"][1]["path"], "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/Pci(0x1,0x0)");
  ASSERT_GE(gFakes.paddingAddresses.size(), 3u);
  EXPECT_EQ(gFakes.paddingAddresses[0], 0x001C0000u);
  EXPECT_EQ(gFakes.paddingAddresses[1], 0x03010000u);
  EXPECT_EQ(gFakes.paddingAddresses[2] >> 24, 0u);  // a root port
  EXPECT_EQ(gFakes.paddingAddresses.back() >> 24, 2u);  // a switch port, last
  EXPECT_EQ(hp["controllers"][1]["padding"]["bus_count"], 9);
  EXPECT_EQ(hp["controllers"][1]["padding"]["memory"]["size"], "0x100000");
  EXPECT_EQ(r["steps"][IndexOf(events, "PCI enumeration: hot-plug")]["outcome"], "done");
}

void EFIAPI SpinForever(EFI_EVENT, void*) {
  // A boot halted on purpose: the processor spins in a pause loop.
  const HW_ACCESS_TABLE* hw = Machine::Active()->Table();
  for (;;) hw->Pause();
}

void EFIAPI ResetNow(EFI_EVENT, void*) {
  // With reset data: the stop jumps out of ResetSystem, which must leave nothing of it unfreed.
  static const CHAR16 kReason[] = u"operator reset";
  Platform::Current()->RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, sizeof kReason,
                                                      const_cast<CHAR16*>(kReason));
}

// A boot that ends inside a step (a processor halted on purpose, a reset) stops there; the
// steps after it are reported as not reached.
TEST(BootTest, AStoppedBootEndsAtItsStepAndReportsTheRestAsNotReached) {
  struct Case {
    const char* what;
    EFI_EVENT_NOTIFY notify;
    const EFI_GUID* protocol;  // notify on this protocol's install, else on End of DXE
    const char* stepStopped;
    const char* reason;
  };
  const Case cases[] = {
      {"pause loop at ready to lock", SpinForever, &board_guid::DXE_SMM_READY_TO_LOCK, "DXE SMM ready to lock",
       "CPU 0 spins in a dead loop"},
      {"reset at End of DXE", ResetNow, nullptr, "End of DXE", "ResetSystem (type 0, status EFI_SUCCESS)"},
  };
  for (const Case& c : cases) {
    BootOptions options{EfiDir(), "", ""};
    options.prepare = [&](ImageRunner& runner) {
      EFI_BOOT_SERVICES* bs = runner.platform().BootServices();
      EFI_EVENT event = nullptr;
      if (c.protocol) {
        ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, c.notify, nullptr, &event), EFI_SUCCESS);
        void* registration = nullptr;
        ASSERT_EQ(bs->RegisterProtocolNotify(c.protocol, event, &registration), EFI_SUCCESS);
      } else {
        ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, c.notify, nullptr, &EFI_END_OF_DXE_EVENT_GROUP_GUID,
                                    &event),
                  EFI_SUCCESS);
      }
    };
    json r = RunBoot(options);
    ASSERT_TRUE(r["stopped"].is_string()) << c.what;
    EXPECT_NE(r["stopped"].get<std::string>().find(c.reason), std::string::npos) << c.what << ": " << r["stopped"];
    auto events = Events(r);
    size_t at = IndexOf(events, c.stepStopped);
    ASSERT_LT(at, events.size()) << c.what;
    EXPECT_EQ(r["steps"][at]["outcome"], "stopped") << c.what;
    EXPECT_EQ(r["steps"][IndexOf(events, "console ready")]["outcome"], "done") << c.what;
    for (const char* later : {"Ready to Boot", "exit-boot-services progress code", "ExitBootServices", "virtual address change"})
      EXPECT_EQ(r["steps"][IndexOf(events, later)]["outcome"], "not reached") << c.what << ": " << later;
    EXPECT_NE(BootReportText(r).find(std::string("the boot stopped: ") + c.reason), std::string::npos) << c.what;
    if (c.notify == ResetNow) EXPECT_TRUE(r["produced"].contains("reset")) << c.what;
  }
}

}  // namespace
}  // namespace sim
