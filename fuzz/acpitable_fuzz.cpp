// The table store under arbitrary sequences of installs (any signature, length and size, with a
// failing allocation now and then) and uninstalls: after every call the root structures must be
// consistent and every byte of memory accounted for, or the target aborts.
//
// One input is up to 12 operations on a freshly started store: one install, a run of up to 16
// SSDTs, or an uninstall. The platform is built once per process; after each input it is rolled
// back to what it held before the driver started (the checks after each call have accounted for
// every page and pool buffer the store holds by then). Every install costs page and pool
// allocations and re-sums the roots, so the operation count is what bounds an input's cost. The
// fuzz build's root tables start with room for 8 entries and grow by 8 (AcpiTableStore.h), so a
// run or two takes them through a growth and the growth of a grown buffer, with an allocation
// failing inside one when the input asks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "acpitable/test/AcpiTestTables.h"
#include "fuzz/FuzzPlatform.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
};

constexpr int kMaxOperations = 12;
const char* const kSignatures[] = {"SSDT", "FACP", "FACS", "DSDT", "UEFI", "APIC", "XSDT", "RSDT"};

void Check(const sim::Platform& env, const char* after) {
  ::testing::AssertionResult r = acpitest::RootsConsistent(env);
  if (!r) {
    std::fprintf(stderr, "inconsistent after %s: %s\n", after, r.message());
    std::abort();
  }
}

sim::Platform* gEnv;
fuzzplatform::Holdings* gIdle;  // the platform before the driver starts

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gEnv = new sim::Platform;
  gEnv->trace().SetRecording(false);  // millions of inputs would fill it
  gIdle = new fuzzplatform::Holdings(fuzzplatform::HoldingsOf(*gEnv));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::Platform& env = *gEnv;
  if (acpitest::StartDriver(env) != EFI_SUCCESS) std::abort();
  EFI_ACPI_TABLE_PROTOCOL* protocol = acpitest::TableProtocol(env);
  Input in{data, size};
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
      case 2: {  // a run of SSDTs, to reach the root tables' growth
        const int count = 1 + in.Byte() % 16;
        const std::vector<UINT8> ssdt = acpitest::MakeTable("SSDT", 40);
        for (int i = 0; i < count; ++i) {
          UINTN key = 0;
          protocol->InstallAcpiTable(protocol, ssdt.data(), ssdt.size(), &key);
        }
        break;
      }
      default:
        protocol->UninstallAcpiTable(protocol, in.Byte());
        break;
    }
    env.Faults().Clear();
    Check(env, "a call");
  }
  fuzzplatform::RollBack(env, *gIdle);
  return 0;
}
