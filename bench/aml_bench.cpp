// FindPath and a full GetChild walk, side by side, on generated tables: a DSDT of more than
// 500 KB (the system bus with 50 host bridges of 100 devices each, every device with
// identification objects, a region and field, and two methods with bodies: branches, a loop,
// arithmetic, a method call), and flat tables whose one scope holds N names (N = 2,500 ...
// 20,000). A lookup builds the name tree of the whole table, so its cost is compared with one
// full walk of the same table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acpitable/AcpiProtocols.h"
#include "acpitable/AcpiTable.h"
#include "acpitable/aml/Aml.h"
#include "sim/platform/Platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kBridges = 50;
constexpr int kDevices = 100;

void Put(Bytes& out, std::initializer_list<uint8_t> b) { out.insert(out.end(), b); }
void Put(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }
void Put(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// opcode, PkgLength, content: the PkgLength counts its own bytes and the content.
Bytes Pkg(std::initializer_list<uint8_t> opcode, const Bytes& content) {
  size_t n = content.size();
  int bytes = n + 1 < 0x40 ? 1 : n + 2 < 0x1000 ? 2 : n + 3 < 0x100000 ? 3 : 4;
  uint32_t value = static_cast<uint32_t>(n + bytes);
  Bytes out(opcode);
  if (bytes == 1) {
    out.push_back(static_cast<uint8_t>(value));
  } else {
    out.push_back(static_cast<uint8_t>(((bytes - 1) << 6) | (value & 0x0F)));
    for (int i = 1; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (4 + 8 * (i - 1))));
  }
  Put(out, content);
  return out;
}

std::string Seg(char lead, int n) {
  char s[5];
  std::snprintf(s, sizeof s, "%c%03X", lead, n);
  return s;
}

Bytes Device(int bridge, int dev) {
  Bytes body;
  Put(body, Seg('D', dev));
  Put(body, {0x08}), Put(body, "_ADR"), Put(body, {0x0C}), Put(body, {uint8_t(dev), 0x00, uint8_t(bridge), 0x00});
  Put(body, {0x08}), Put(body, "_UID"), Put(body, {0x0B, uint8_t(dev), uint8_t(bridge)});
  Put(body, {0x5B, 0x80}), Put(body, "REGN"), Put(body, {0x02, 0x0A, 0x40, 0x0A, 0x10});  // OperationRegion
  Put(body, Pkg({0x5B, 0x81}, [] {
        Bytes f;
        Put(f, "REGN"), Put(f, {0x03}), Put(f, "VEND"), Put(f, {0x10}), Put(f, "STAT"), Put(f, {0x20});
        return f;
      }()));
  // Method (_STA) { If (LEqual (VEND, 0xFFFF)) { Return (Zero) } Return (0x0F) }
  Put(body, Pkg({0x14}, [] {
        Bytes m;
        Put(m, "_STA"), Put(m, {0x00});
        Bytes ifBody;
        Put(ifBody, {0x93}), Put(ifBody, "VEND"), Put(ifBody, {0x0B, 0xFF, 0xFF}), Put(ifBody, {0xA4, 0x00});
        Put(m, Pkg({0xA0}, ifBody));
        Put(m, {0xA4, 0x0A, 0x0F});
        return m;
      }()));
  // Method (WORK, 2, Serialized) { Store (Zero, Local0) While (LLess (Local0, Arg0)) { Add (Local0,
  // Arg1, Local1) Increment (Local0) } If (Local1) { Return (_STA ()) } Else { Return (Local1) } }
  Put(body, Pkg({0x14}, [] {
        Bytes m;
        Put(m, "WORK"), Put(m, {0x0A});
        Put(m, {0x70, 0x00, 0x60});
        Bytes loop;
        Put(loop, {0x95, 0x60, 0x68}), Put(loop, {0x72, 0x60, 0x69, 0x61}), Put(loop, {0x75, 0x60});
        Put(m, Pkg({0xA2}, loop));
        Bytes ifBody;
        Put(ifBody, {0x61}), Put(ifBody, {0xA4}), Put(ifBody, "_STA");
        Put(m, Pkg({0xA0}, ifBody));
        Put(m, Pkg({0xA1}, Bytes{0xA4, 0x61}));
        return m;
      }()));
  return Pkg({0x5B, 0x82}, body);
}

Bytes GenerateDsdt() {
  Bytes sb;
  Put(sb, {0x5C}), Put(sb, "_SB_");
  for (int b = 0; b < kBridges; ++b) {
    Bytes bridge;
    Put(bridge, Seg('P', b));
    Put(bridge, {0x08}), Put(bridge, "_HID"), Put(bridge, {0x0C, 0x41, 0xD0, 0x0A, 0x08});
    for (int d = 0; d < kDevices; ++d) Put(bridge, Device(b, d));
    Put(sb, Pkg({0x5B, 0x82}, bridge));
  }
  Bytes table(36, 0);
  std::memcpy(table.data(), "DSDT", 4);
  Put(table, Pkg({0x10}, sb));
  uint32_t length = static_cast<uint32_t>(table.size());
  std::memcpy(table.data() + 4, &length, 4);
  table[8] = 2;
  return table;
}

// A table of N names in one scope: Scope (\_SB) { Name (N0000, 0) ... }.
Bytes GenerateFlat(int n) {
  Bytes sb;
  Put(sb, {0x5C}), Put(sb, "_SB_");
  for (int i = 0; i < n; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "N%03X", i & 0xFFF);
    name[0] = static_cast<char>('A' + i / 0x1000);  // distinct 4-character names up to 26 * 4096
    Put(sb, {0x08}), Put(sb, std::string(name, 4)), Put(sb, {0x00});
  }
  Bytes table(36, 0);
  std::memcpy(table.data(), "SSDT", 4);
  Put(table, Pkg({0x10}, sb));
  uint32_t length = static_cast<uint32_t>(table.size());
  std::memcpy(table.data() + 4, &length, 4);
  table[8] = 2;
  return table;
}

std::string FlatName(int i) {
  char name[8];
  std::snprintf(name, sizeof name, "N%03X", i & 0xFFF);
  name[0] = static_cast<char>('A' + i / 0x1000);
  return std::string("\\_SB.") + std::string(name, 4);
}

struct Driver {
  sim::Platform env;
  EFI_ACPI_SDT_PROTOCOL* sdt = nullptr;
  EFI_ACPI_TABLE_PROTOCOL* tables = nullptr;
  Driver() {
    if (AcpiTableDriverEntry(env.CoreImageHandle(), env.SystemTable()) != EFI_SUCCESS) std::abort();
    sdt = static_cast<EFI_ACPI_SDT_PROTOCOL*>(env.FindProtocol(EFI_ACPI_SDT_PROTOCOL_GUID));
    tables = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(env.FindProtocol(EFI_ACPI_TABLE_PROTOCOL_GUID));
  }
  // Installs the table and opens its body.
  EFI_ACPI_HANDLE Open(Bytes table) {
    UINTN key = 0;
    if (tables->InstallAcpiTable(tables, table.data(), table.size(), &key) != EFI_SUCCESS) {
      std::fprintf(stderr, "InstallAcpiTable failed\n");
      std::abort();
    }
    EFI_ACPI_HANDLE body = nullptr;
    if (sdt->OpenSdt(key, &body) != EFI_SUCCESS) std::abort();
    return body;
  }
};

Driver& TheDriver() {
  static Driver d;
  return d;
}

struct Table {
  EFI_ACPI_HANDLE body;
  size_t size;
};

const Table& BridgesDsdt() {
  static const Table t = [] {
    Bytes dsdt = GenerateDsdt();
    if (dsdt.size() < 500 * 1024) {
      std::fprintf(stderr, "generated DSDT is only %zu bytes\n", dsdt.size());
      std::abort();
    }
    return Table{TheDriver().Open(dsdt), dsdt.size()};
  }();
  return t;
}

const Table& FlatTable(int n) {
  static std::vector<std::pair<int, Table>> made;
  for (const auto& m : made)
    if (m.first == n) return m.second;
  Bytes t = GenerateFlat(n);
  made.push_back({n, Table{TheDriver().Open(t), t.size()}});
  return made.back().second;
}

size_t WalkAll(EFI_ACPI_SDT_PROTOCOL* sdt, EFI_ACPI_HANDLE body, bool everyOperand = false) {
  size_t objects = 0;
  struct Level {
    EFI_ACPI_HANDLE parent, child;
  };
  std::vector<Level> stack{{body, nullptr}};
  while (!stack.empty()) {
    EFI_ACPI_HANDLE previous = stack.back().child;
    if (sdt->GetChild(stack.back().parent, &stack.back().child) != EFI_SUCCESS) std::abort();
    if (previous) sdt->Close(previous);
    EFI_ACPI_HANDLE child = stack.back().child;
    if (!child) {
      stack.pop_back();
      continue;
    }
    ++objects;
    EFI_ACPI_DATA_TYPE type;
    const void* data;
    UINTN size;
    if (sdt->GetOption(child, 0, &type, &data, &size) != EFI_SUCCESS) std::abort();
    // With every operand: each index from 1 to the last one the object has.
    for (UINTN i = 1; everyOperand && i <= AsAmlHandle(child)->OpcodeRow->OperandCount; ++i) {
      if (sdt->GetOption(child, i, &type, &data, &size) != EFI_SUCCESS || type == EFI_ACPI_DATA_TYPE_NONE) {
        std::abort();
      }
    }
    stack.push_back({child, nullptr});
  }
  return objects;
}

// Path lookups from the table body: the first device, one in the middle, the last device's
// method, and a name that does not exist (the whole tree is built and searched).
void BM_FindPath(benchmark::State& state) {
  Driver& d = TheDriver();
  const Table& t = BridgesDsdt();
  static const std::string paths[] = {
      "\\_SB.P000.D000", "\\_SB.P018.D030._STA", "\\_SB.P031.D063.WORK", "\\_SB.P031.NONE"};
  const std::string& path = paths[state.range(0)];
  for (auto _ : state) {
    EFI_ACPI_HANDLE out = nullptr;
    if (d.sdt->FindPath(t.body, const_cast<char*>(path.c_str()), &out) != EFI_SUCCESS) std::abort();
    if ((out != nullptr) != (state.range(0) != 3)) std::abort();
    if (out) d.sdt->Close(out);
  }
  state.SetLabel(path + ", table " + std::to_string(t.size / 1024) + " KB");
}
BENCHMARK(BM_FindPath)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// A full GetChild walk of every object in the table (depth first), GetOption on each opcode.
void BM_FullWalk(benchmark::State& state) {
  Driver& d = TheDriver();
  const Table& t = BridgesDsdt();
  size_t objects = 0;
  for (auto _ : state) objects = WalkAll(d.sdt, t.body);
  state.counters["objects"] = static_cast<double>(objects);
  state.SetLabel("table " + std::to_string(t.size / 1024) + " KB");
}
BENCHMARK(BM_FullWalk)->Unit(benchmark::kMillisecond);

// One scope of N names: the lookup of the last name against a full walk of the same table.
void BM_FindPathFlat(benchmark::State& state) {
  Driver& d = TheDriver();
  const int n = static_cast<int>(state.range(0));
  const Table& t = FlatTable(n);
  const std::string path = FlatName(n - 1);
  for (auto _ : state) {
    EFI_ACPI_HANDLE out = nullptr;
    if (d.sdt->FindPath(t.body, const_cast<char*>(path.c_str()), &out) != EFI_SUCCESS || !out) std::abort();
    d.sdt->Close(out);
  }
  state.SetLabel(std::to_string(n) + " names in one scope, table " + std::to_string(t.size / 1024) + " KB");
}
BENCHMARK(BM_FindPathFlat)->Arg(2500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_FullWalkFlat(benchmark::State& state) {
  Driver& d = TheDriver();
  const int n = static_cast<int>(state.range(0));
  const Table& t = FlatTable(n);
  size_t objects = 0;
  for (auto _ : state) objects = WalkAll(d.sdt, t.body);
  state.counters["objects"] = static_cast<double>(objects);
  state.SetLabel(std::to_string(n) + " names in one scope");
}
BENCHMARK(BM_FullWalkFlat)->Arg(2500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The walk the aml fuzz target makes: GetOption on every operand of every object. Its inputs
// stay small, so a cost that grows worse than the table shows here, not there.
void BM_FullWalkEveryOperand(benchmark::State& state) {
  Driver& d = TheDriver();
  const int n = static_cast<int>(state.range(0));
  const Table& t = n ? FlatTable(n) : BridgesDsdt();
  size_t objects = 0;
  for (auto _ : state) objects = WalkAll(d.sdt, t.body, true);
  state.counters["objects"] = static_cast<double>(objects);
  state.SetLabel(n ? std::to_string(n) + " names in one scope" : "table " + std::to_string(t.size / 1024) + " KB");
}
BENCHMARK(BM_FullWalkEveryOperand)->Arg(0)->Arg(2500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

// FindPath from an object handle (the scope \_SB) rather than the body: the name tree of that
// object, and the lookup of a relative path in it (the last name of the flat scope, a method
// deep in the large DSDT).
void BM_FindPathFromObject(benchmark::State& state) {
  Driver& d = TheDriver();
  const int n = static_cast<int>(state.range(0));
  const Table& t = n ? FlatTable(n) : BridgesDsdt();
  EFI_ACPI_HANDLE scope = nullptr;  // the table's one root object, Scope (\_SB)
  if (d.sdt->GetChild(t.body, &scope) != EFI_SUCCESS || !scope) std::abort();
  const std::string path = n ? FlatName(n - 1).substr(5) : "P031.D063.WORK";
  for (auto _ : state) {
    EFI_ACPI_HANDLE out = nullptr;
    if (d.sdt->FindPath(scope, const_cast<char*>(path.c_str()), &out) != EFI_SUCCESS || !out) std::abort();
    d.sdt->Close(out);
  }
  d.sdt->Close(scope);
  state.SetLabel(path + (n ? ", " + std::to_string(n) + " names in one scope" : ", table " + std::to_string(t.size / 1024) + " KB"));
}
BENCHMARK(BM_FindPathFromObject)->Arg(0)->Arg(2500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
