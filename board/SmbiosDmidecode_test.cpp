// The board's SMBIOS records as dmidecode, an independent decoder, reads them from a table dump:
// the processor and cache records with the values the HOBs carried, and the firmware version
// record with its strings.
#include "board/SmbiosTestSupport.h"
#include "sim/services/Dmidecode.h"
#include "support/frame/Frame.h"
#include "support/uefi/ConsoleReadySignal.h"
#include "support/uefi/GopVersion.h"
#include "support/uefi/PxeBaseCode.h"

namespace smbiostest {
namespace {

// Runs the board's SMBIOS start-up against a simulated machine and checks the resulting table
// through dmidecode's printed text, so an encoding mistake cannot be hidden by the same mistake in
// the test. Each test passes its SMBIOS options and processors to the fixture, which publishes
// HOBs, runs the record builders, raises the protocol signals, dumps the table and returns the
// decoder's output. The tests then pick blocks by structure type and compare fields as strings.
// The HOBs must be in place before the builders walk them, and the dump comes after the last
// signal.
class DmidecodeTest : public SmbiosTest {
 protected:
  // The board's HOBs (with `processors` in place of its processor), its LAN side and components,
  // then the driver's SMBIOS work in start-up order. Returns dmidecode's output.
  std::string BootAndDecode(sim::SmbiosOptions options, const std::vector<sim::ProcessorInfo>& processors,
                            bool entryPoint21 = false) {
    Install(options);
    BuildMachine();
    for (const auto& r : sim::BoardSmbiosRecords()) platform().AddGuidHob(SMBIOS_RECORD_HOB_GUID, r);
    for (const auto& c : sim::BoardCaches()) platform().AddGuidHob(CACHE_INFO_HOB_GUID, sim::CacheInfoHobData(c));
    for (const auto& p : processors) platform().AddGuidHob(PROCESSOR_INFO_HOB_GUID, sim::ProcessorInfoHobData(p));
    sim::SmbiosComponents components(platform());  // the network boot driver loaded

    void* registration = nullptr;
    // The notifications are registered before the components start and the signals are installed,
    // so those later steps can trigger them. The console-ready signal goes last because the
    // version record is made from the entries as they stand at that moment.
    CreateProtocolNotifyEvent(&CONSOLE_READY_SIGNAL_PROTOCOL_GUID, TPL_CALLBACK, FviRecordBuilderNotify, &registration);
    CreateProtocolNotifyEvent(&EFI_PXE_BASE_CODE_PROTOCOL_GUID, TPL_CALLBACK, NetworkVersionNotify, &registration);
    CreateProtocolNotifyEvent(&GOP_VERSION_PROTOCOL_GUID, TPL_CALLBACK, GraphicsVersionNotify, &registration);
    AddSmbiosHobStructures();
    // Cache records must precede processor records: the processor builder copies the cache handles
    // saved in gSmbiosState, and those are filled in only as each cache record is added.
    BuildSmbiosCacheRecords();
    BuildSmbiosProcessorRecords();
    components.undi.Start();
    platform().InstallProtocol(GOP_VERSION_PROTOCOL_GUID, components.gop.Protocol());
    platform().InstallProtocol(CONSOLE_READY_SIGNAL_PROTOCOL_GUID, nullptr);

    sim::DmidecodeRun run = sim::RunDmidecode(smbios().Dump(entryPoint21));
    // Non-fatal checks are required here, since gtest's ASSERT macros cannot be used in a function
    // that returns a value. The callers' block-count assertions stop a test whose output is
    // unusable.
    EXPECT_EQ(run.exitCode, 0) << "dmidecode missing or failing:\n" << run.output;
    EXPECT_EQ(run.output.find("Invalid entry"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("<OUT OF "), std::string::npos) << run.output;  // dmidecode marks values out of range
    return run.output;
  }
};

TEST_F(DmidecodeTest, ProcessorAndCacheRecordsDecodeWithTheHobsValues) {
  const std::string out = BootAndDecode({}, {sim::BoardProcessor()});
  auto caches = sim::DmidecodeBlocks(out, 7);
  // Fatal, because the loops below index three blocks. Blocks are expected in HOB order, L1 to L3.
  ASSERT_EQ(caches.size(), 3u) << out;
  const char* names[3] = {"L1 Cache", "L2 Cache", "L3 Cache"};
  const char* sizes[3] = {"80 kB", "1280 kB", "25 MB"};
  // The configuration field stores the level zero-based in its low three bits, so a stored 1 reads
  // as Level 2.
  const char* levels[3] = {"Enabled, Not Socketed, Level 1", "Enabled, Not Socketed, Level 2",
                           "Enabled, Not Socketed, Level 3"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(caches[i].Field("Socket Designation"), names[i]);
    EXPECT_EQ(caches[i].Field("Configuration"), levels[i]);
    EXPECT_EQ(caches[i].Field("Installed Size"), sizes[i]);
    EXPECT_EQ(caches[i].Field("Maximum Size"), sizes[i]);
    EXPECT_EQ(caches[i].Field("Operational Mode"), "Write Back");
  }
  EXPECT_EQ(caches[0].Field("System Type"), "Data");
  EXPECT_EQ(caches[0].Field("Associativity"), "12-way Set-associative");
  EXPECT_EQ(caches[1].Field("Error Correction Type"), "Single-bit ECC");
  EXPECT_EQ(caches[2].Field("Error Correction Type"), "Multi-bit ECC");

  auto processors = sim::DmidecodeBlocks(out, 4);
  ASSERT_EQ(processors.size(), 1u) << out;
  const sim::DmidecodeBlock& p = processors[0];
  // The socket designation, serial number and part number are fixed texts of the record builder,
  // not HOB data.
  EXPECT_EQ(p.Field("Socket Designation"), "U3E1");
  EXPECT_EQ(p.Field("Type"), "Central Processor");
  EXPECT_EQ(p.Field("Family"), "Core i7");
  EXPECT_EQ(p.Field("Manufacturer"), "Intel(R) Corporation");
  EXPECT_EQ(p.Field("Version"), "12th Gen Intel(R) Core(TM) i7-12700");
  EXPECT_EQ(p.Field("Voltage"), "1.1 V");
  EXPECT_EQ(p.Field("External Clock"), "100 MHz");
  EXPECT_EQ(p.Field("Max Speed"), "4900 MHz");
  EXPECT_EQ(p.Field("Current Speed"), "2100 MHz");
  EXPECT_EQ(p.Field("Status"), "Populated, Enabled");
  EXPECT_EQ(p.Field("Serial Number"), "To Be Filled By O.E.M.");
  EXPECT_EQ(p.Field("Part Number"), "To Be Filled By O.E.M.");
  EXPECT_EQ(p.Field("Core Count"), "12");
  EXPECT_EQ(p.Field("Core Enabled"), "12");
  EXPECT_EQ(p.Field("Thread Count"), "20");
  const char* links[3] = {"L1 Cache Handle", "L2 Cache Handle", "L3 Cache Handle"};
  // Each link must equal the handle assigned to that cache record. For socket 0, level 2 the
  // builder reads slot 0 * 3 + 2 - 1 = 1.
  for (int i = 0; i < 3; ++i) {
    char handle[8];
    std::snprintf(handle, sizeof handle, "0x%04X", caches[i].handle);
    EXPECT_EQ(p.Field(links[i]), handle) << links[i];
  }
}

TEST_F(DmidecodeTest, LargeCountsAndFamiliesDecodeFromTheirWordFields) {
  sim::ProcessorInfo big = sim::BoardProcessor();
  // All three counts exceed 0xFF, so the byte fields hold 0xFF and the word fields the real
  // values. Plain truncation would turn 300 into 44.
  big.coreCount = 300;
  big.coresEnabled = 288;
  big.threadCount = 600;
  big.family = 0x104;  // SH-3, a family that needs Processor Family 2
  big.strings = {"Maker", "Big part"};
  sim::ProcessorInfo noCaches = sim::BoardProcessor();
  // Socket 1 uses handle slots 3 to 5, which no cache HOB fills, so they keep SMBIOS_HANDLE_NONE.
  noCaches.socket = 1;
  const std::string out = BootAndDecode({}, {big, noCaches});
  auto processors = sim::DmidecodeBlocks(out, 4);
  ASSERT_EQ(processors.size(), 2u) << out;
  EXPECT_EQ(processors[0].Field("Core Count"), "300");
  EXPECT_EQ(processors[0].Field("Core Enabled"), "288");
  EXPECT_EQ(processors[0].Field("Thread Count"), "600");
  EXPECT_EQ(processors[0].Field("Family"), "SH-3");
  // Socket 1 has no cache records.
  EXPECT_EQ(processors[1].Field("L1 Cache Handle"), "Not Provided");
  EXPECT_EQ(processors[1].Field("L3 Cache Handle"), "Not Provided");
}

TEST_F(DmidecodeTest, SmbiosThreeZeroCacheRecordsAndThe32BitEntryPointDecodeToo) {
  const std::string out = BootAndDecode({3, 0}, {sim::BoardProcessor()}, true);
  EXPECT_NE(out.find("SMBIOS 3.0 present."), std::string::npos) << out;
  auto caches = sim::DmidecodeBlocks(out, 7);
  ASSERT_EQ(caches.size(), 3u) << out;
  // 400 units of 64 KiB make 25600 KiB, which is 25 MB.
  EXPECT_EQ(caches[2].Field("Installed Size"), "25 MB");  // from the 16-bit field in 64 KiB units
  // Below 3.1 the record is 0x13 = 19 bytes long, without the two Cache Size 2 fields; from 3.1 it
  // is 0x1B = 27.
  EXPECT_NE(out.find("DMI type 7, 19 bytes"), std::string::npos) << out;
}

TEST_F(DmidecodeTest, TheFirmwareVersionRecordShowsItsStrings) {
  const std::string out = BootAndDecode({}, {sim::BoardProcessor()});
  auto fvi = sim::DmidecodeBlocks(out, 221);
  ASSERT_EQ(fvi.size(), 1u) << out;
  std::vector<std::string> strings;
  bool inStrings = false;
  // The strings follow the "Strings" heading as entries whose text is the key, so everything
  // before that heading is skipped.
  for (const auto& [key, value] : fvi[0].fields) {
    if (key == "Strings") {
      inStrings = true;
      continue;
    }
    if (inStrings) strings.push_back(key);
  }
  // Eleven component names in FviComponent order, plus a "Disabled" after each of the three mode
  // entries. The vector comparison also catches missing, extra or reordered strings.
  const std::vector<std::string> expected = {
      "Lan Phy Version", "Sensor Firmware Version", "Debug Mode Status", "Disabled", "Performance Mode Status",
      "Disabled", "Debug Use USB(Disabled:Serial)", "Disabled", "ICC Overclocking Version", "UNDI Version",
      "EC FW Version", "GOP Version", "Quorvane Version", "Platform Version"};
  EXPECT_EQ(strings, expected) << out;
  // The length covers the formatted area only: a 4-byte header, the count byte and 11 entries of 7
  // bytes, 4 + 1 + 77 = 82.
  EXPECT_NE(out.find("DMI type 221, 82 bytes"), std::string::npos) << out;
}

}  // namespace
}  // namespace smbiostest
