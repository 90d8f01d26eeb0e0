// The table store under arbitrary sequences of installs (any signature, length and size, with a
// failing allocation now and then) and uninstalls: after every call the root structures must be
// consistent and every byte of memory accounted for, or the target aborts.
//
// One input is up to 16 operations on a fresh store: one install, a short run of SSDTs, an
// uninstall, or (once an input) a fill: SSDTs until the root tables have room for 0 to 3 more,
// so that the next installs make them grow, with an allocation failing inside the growth when
// the input asks. Every install costs page and pool allocations and re-checksums the root
// tables, so the number of installs is what bounds an input's cost: a run is at most 8 tables,
// and only the fill pays for the 220 members the root tables start with room for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "acpitable/test/AcpiTestTables.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
};

constexpr int kMaxOperations = 16;
constexpr int kRunLength = 8;
const char* const kSignatures[] = {"SSDT", "FACP", "FACS", "DSDT", "UEFI", "APIC", "XSDT", "RSDT"};

void Check(const sim::Platform& env, const char* after) {
  ::testing::AssertionResult r = acpitest::RootsConsistent(env);
  if (!r) {
    std::fprintf(stderr, "inconsistent after %s: %s\n", after, r.message());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::Platform env;
  if (acpitest::StartDriver(env) != EFI_SUCCESS) std::abort();
  EFI_ACPI_TABLE_PROTOCOL* protocol = acpitest::TableProtocol(env);
  Input in{data, size};
  bool filled = false;
  for (int ops = 0; ops < kMaxOperations && in.More(); ++ops) {
    const uint8_t op = in.Byte();
    const uint8_t fail = in.Byte() % 6;  // 1..5: that allocation of the call fails
    if (fail != 0) env.Faults().FailAllocationFromNow(fail);
    switch (op % 4) {
      case 0:
      case 1: {  // one table
        const char* signature = kSignatures[in.Byte() % 8];
        const UINT32 length = 30 + ((in.Byte() | (in.Byte() << 8)) % 9000);
        std::vector<UINT8> table = acpitest::MakeTable(signature, length < 36 ? 36 : length, in.Byte());
        AcpiWrite32(table.data(), 4, length);
        const UINTN size = (op & 0x80) ? table.size() - (in.Byte() % 4) : table.size();
        UINTN key = 0;
        protocol->InstallAcpiTable(protocol, table.data(), size, &key);
        break;
      }
      case 2: {  // a run of SSDTs; with bit 6, the fill
        const std::vector<UINT8> ssdt = acpitest::MakeTable("SSDT", 40);
        const UINT8 count = in.Byte();
        AcpiTableStore* store = gAcpiState.Store;
        if ((op & 0x40) != 0 && !filled) {
          filled = true;
          const UINTN room = count % 4;
          // Each pass installs one root member or fails (an injected failure ends the fill).
          while (store->EntryCount20 + room < gAcpiState.RootTableCapacity) {
            UINTN key = 0;
            if (protocol->InstallAcpiTable(protocol, ssdt.data(), ssdt.size(), &key) != EFI_SUCCESS) break;
          }
          break;
        }
        for (int i = 0; i < 1 + count % kRunLength; ++i) {
          UINTN key = 0;
          protocol->InstallAcpiTable(protocol, ssdt.data(), ssdt.size(), &key);
        }
        break;
      }
      default:
        protocol->UninstallAcpiTable(protocol, in.Byte() % 300);
        break;
    }
    env.Faults().Clear();
    Check(env, "a call");
  }
  return 0;
}
