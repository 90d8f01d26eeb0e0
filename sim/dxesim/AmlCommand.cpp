// dxesim aml walk FILE
// dxesim aml find FILE PATH...
// dxesim aml set FILE OFFSET INDEX HEX --out FILE
//
// Each starts the emulated platform, runs AcpiTableDriver.efi (the efi build's image), installs
// the table in FILE through EFI_ACPI_TABLE_PROTOCOL and works on the stored copy through the
// driver's own EFI_ACPI_SDT_PROTOCOL:
//   walk  the object tree (OpenSdt, GetChild, GetOption): per object its offset in the table,
//         its opcode's name and each operand's type and bytes, indented by depth; AML the
//         driver cannot parse cuts the walk short (exit status 3) with where it stands: the
//         table offset, the bytes found there and the path of the enclosing named object;
//   find  for each path (FindPath from the table body) the offset and opcode of the object that
//         defines it, or "none";
//   set   SetOption on operand INDEX of the object at OFFSET (Open), then Close, which fixes the
//         checksum; the patched table is written to --out.
// Offsets are from the start of the table, as in FILE: the stored copy has the same layout (only
// its OEM fields and checksum are the driver's).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "acpitable/AcpiProtocols.h"
#include "acpitable/aml/Aml.h"
#include "sim/dxesim/HexBytes.h"
#include "sim/board/acpi/BoardAcpi.h"
#include "sim/dxesim/Commands.h"
#include "sim/dxesim/ImageRunner.h"

namespace {

namespace fs = std::filesystem;
using sim::StatusText;

// Opcode names as ACPI's AML grammar names them, by (lead byte, second byte).
const std::map<std::pair<int, int>, const char*>& OpcodeNames() {
  static const std::map<std::pair<int, int>, const char*> names = {
      {{0x00, 0}, "ZeroOp"}, {{0x01, 0}, "OneOp"}, {{0x06, 0}, "AliasOp"}, {{0x08, 0}, "NameOp"},
      {{0x0A, 0}, "BytePrefix"}, {{0x0B, 0}, "WordPrefix"}, {{0x0C, 0}, "DWordPrefix"},
      {{0x0D, 0}, "StringPrefix"}, {{0x0E, 0}, "QWordPrefix"}, {{0x10, 0}, "ScopeOp"}, {{0x11, 0}, "BufferOp"},
      {{0x12, 0}, "PackageOp"}, {{0x13, 0}, "VarPackageOp"}, {{0x14, 0}, "MethodOp"}, {{0x15, 0}, "ExternalOp"},
      {{0x5B, 0x01}, "MutexOp"}, {{0x5B, 0x02}, "EventOp"}, {{0x5B, 0x12}, "CondRefOfOp"},
      {{0x5B, 0x13}, "CreateFieldOp"}, {{0x5B, 0x1F}, "LoadTableOp"}, {{0x5B, 0x20}, "LoadOp"},
      {{0x5B, 0x21}, "StallOp"}, {{0x5B, 0x22}, "SleepOp"}, {{0x5B, 0x23}, "AcquireOp"},
      {{0x5B, 0x24}, "SignalOp"}, {{0x5B, 0x25}, "WaitOp"}, {{0x5B, 0x26}, "ResetOp"},
      {{0x5B, 0x27}, "ReleaseOp"}, {{0x5B, 0x28}, "FromBCDOp"}, {{0x5B, 0x29}, "ToBCDOp"},
      {{0x5B, 0x2A}, "UnloadOp"}, {{0x5B, 0x30}, "RevisionOp"}, {{0x5B, 0x31}, "DebugOp"},
      {{0x5B, 0x32}, "FatalOp"}, {{0x5B, 0x33}, "TimerOp"}, {{0x5B, 0x80}, "OpRegionOp"},
      {{0x5B, 0x81}, "FieldOp"}, {{0x5B, 0x82}, "DeviceOp"}, {{0x5B, 0x83}, "ProcessorOp"},
      {{0x5B, 0x84}, "PowerResOp"}, {{0x5B, 0x85}, "ThermalZoneOp"}, {{0x5B, 0x86}, "IndexFieldOp"},
      {{0x5B, 0x87}, "BankFieldOp"}, {{0x5B, 0x88}, "DataRegionOp"}, {{0x60, 0}, "Local0Op"},
      {{0x61, 0}, "Local1Op"}, {{0x62, 0}, "Local2Op"}, {{0x63, 0}, "Local3Op"}, {{0x64, 0}, "Local4Op"},
      {{0x65, 0}, "Local5Op"}, {{0x66, 0}, "Local6Op"}, {{0x67, 0}, "Local7Op"}, {{0x68, 0}, "Arg0Op"},
      {{0x69, 0}, "Arg1Op"}, {{0x6A, 0}, "Arg2Op"}, {{0x6B, 0}, "Arg3Op"}, {{0x6C, 0}, "Arg4Op"},
      {{0x6D, 0}, "Arg5Op"}, {{0x6E, 0}, "Arg6Op"}, {{0x70, 0}, "StoreOp"}, {{0x71, 0}, "RefOfOp"},
      {{0x72, 0}, "AddOp"}, {{0x73, 0}, "ConcatOp"}, {{0x74, 0}, "SubtractOp"}, {{0x75, 0}, "IncrementOp"},
      {{0x76, 0}, "DecrementOp"}, {{0x77, 0}, "MultiplyOp"}, {{0x78, 0}, "DivideOp"},
      {{0x79, 0}, "ShiftLeftOp"}, {{0x7A, 0}, "ShiftRightOp"}, {{0x7B, 0}, "AndOp"}, {{0x7C, 0}, "NandOp"},
      {{0x7D, 0}, "OrOp"}, {{0x7E, 0}, "NorOp"}, {{0x7F, 0}, "XorOp"}, {{0x80, 0}, "NotOp"},
      {{0x81, 0}, "FindSetLeftBitOp"}, {{0x82, 0}, "FindSetRightBitOp"}, {{0x83, 0}, "DerefOfOp"},
      {{0x84, 0}, "ConcatResOp"}, {{0x85, 0}, "ModOp"}, {{0x86, 0}, "NotifyOp"}, {{0x87, 0}, "SizeOfOp"},
      {{0x88, 0}, "IndexOp"}, {{0x89, 0}, "MatchOp"}, {{0x8A, 0}, "CreateDWordFieldOp"},
      {{0x8B, 0}, "CreateWordFieldOp"}, {{0x8C, 0}, "CreateByteFieldOp"}, {{0x8D, 0}, "CreateBitFieldOp"},
      {{0x8E, 0}, "ObjectTypeOp"}, {{0x8F, 0}, "CreateQWordFieldOp"}, {{0x90, 0}, "LandOp"},
      {{0x91, 0}, "LorOp"}, {{0x92, 0}, "LnotOp"}, {{0x93, 0}, "LEqualOp"}, {{0x94, 0}, "LGreaterOp"},
      {{0x95, 0}, "LLessOp"}, {{0x96, 0}, "ToBufferOp"}, {{0x97, 0}, "ToDecimalStringOp"},
      {{0x98, 0}, "ToHexStringOp"}, {{0x99, 0}, "ToIntegerOp"}, {{0x9C, 0}, "ToStringOp"},
      {{0x9D, 0}, "CopyObjectOp"}, {{0x9E, 0}, "MidOp"}, {{0x9F, 0}, "ContinueOp"}, {{0xA0, 0}, "IfOp"},
      {{0xA1, 0}, "ElseOp"}, {{0xA2, 0}, "WhileOp"}, {{0xA3, 0}, "NoopOp"}, {{0xA4, 0}, "ReturnOp"},
      {{0xA5, 0}, "BreakOp"}, {{0xCC, 0}, "BreakPointOp"}, {{0xFF, 0}, "OnesOp"},
  };
  return names;
}

std::string OpcodeName(const uint8_t* op, size_t size) {
  int lead = op[0], second = size > 1 ? op[1] : 0;
  auto it = OpcodeNames().find({lead, second});
  if (it != OpcodeNames().end()) return it->second;
  char text[16];
  std::snprintf(text, sizeof text, size > 1 ? "Op%02X%02X" : "Op%02X", lead, second);
  return text;
}

const char* TypeName(EFI_ACPI_DATA_TYPE type) {
  switch (type) {
    case EFI_ACPI_DATA_TYPE_NONE: return "NONE";
    case EFI_ACPI_DATA_TYPE_OPCODE: return "OPCODE";
    case EFI_ACPI_DATA_TYPE_NAME_STRING: return "NAME_STRING";
    case EFI_ACPI_DATA_TYPE_OP: return "OP";
    case EFI_ACPI_DATA_TYPE_UINT: return "UINT";
    case EFI_ACPI_DATA_TYPE_STRING: return "STRING";
    case EFI_ACPI_DATA_TYPE_CHILD: return "CHILD";
    default: return "?";
  }
}

std::string Hex(const uint8_t* p, size_t n, size_t max = 16) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n && i < max; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    out += b;
  }
  if (n > max) out += " ... (" + std::to_string(n) + " bytes)";
  return out;
}

std::string Offset(size_t off) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%04zX", off);
  return b;
}

struct AmlOptions {
  std::string file;
  std::vector<std::string> paths;
  std::string offset, index, hex;
  std::string out;
  std::string images;
};

// The platform with the driver started and FILE installed.
struct AmlSession {
  sim::ImageRunner runner;
  EFI_ACPI_SDT_PROTOCOL* sdt = nullptr;
  uint8_t* table = nullptr;  // the stored copy
  uint32_t length = 0;
  UINTN key = 0;
  EFI_ACPI_HANDLE body = nullptr;

  // Returns 0, or the exit code after printing why it failed.
  int Start(const AmlOptions& o, const char* what) {
    std::ifstream in(o.file, std::ios::binary);
    if (!in) {
      std::cerr << "aml " << what << ": cannot read " << o.file << "\n";
      return 2;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sim::SetBoardAcpiPcds(runner.platform());
    const std::string image = (fs::path(sim::FindImagesDir(o.images, nullptr)) / "AcpiTableDriver.efi").string();
    sim::ImageRun& run = runner.Run(image);
    if (!run.image) {
      std::cerr << "aml " << what << ": " << run.error << "\n";
      return 1;
    }
    auto* tp = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(runner.platform().FindProtocol(EFI_ACPI_TABLE_PROTOCOL_GUID));
    sdt = static_cast<EFI_ACPI_SDT_PROTOCOL*>(runner.platform().FindProtocol(EFI_ACPI_SDT_PROTOCOL_GUID));
    if (EFI_ERROR(run.status) || !tp || !sdt) {
      std::cerr << "aml " << what << ": AcpiTableDriver.efi did not start (" << StatusText(run.status) << ")\n";
      return 1;
    }
    EFI_STATUS s = tp->InstallAcpiTable(tp, bytes.data(), bytes.size(), &key);
    if (EFI_ERROR(s)) {
      std::cerr << "aml " << what << ": InstallAcpiTable: " << StatusText(s) << "\n";
      return 3;
    }
    EFI_ACPI_SDT_HEADER* stored = nullptr;
    EFI_ACPI_TABLE_VERSION version;
    UINTN k;
    for (UINTN i = 0; sdt->GetAcpiTable(i, &stored, &version, &k) == EFI_SUCCESS; ++i) {
      if (k == key) break;
    }
    table = reinterpret_cast<uint8_t*>(stored);
    length = stored->Length;
    s = sdt->OpenSdt(key, &body);
    if (EFI_ERROR(s)) {
      std::cerr << "aml " << what << ": OpenSdt: " << StatusText(s) << "\n";
      return 3;
    }
    return 0;
  }

  size_t OffsetOf(const void* p) const { return static_cast<size_t>(static_cast<const uint8_t*>(p) - table); }
};

// The offset of an object handle's first byte: its opcode (GetOption index 0).
bool ObjectStart(EFI_ACPI_SDT_PROTOCOL* sdt, EFI_ACPI_HANDLE h, const uint8_t** op, UINTN* size) {
  EFI_ACPI_DATA_TYPE type;
  const void* data;
  if (sdt->GetOption(h, 0, &type, &data, size) != EFI_SUCCESS || type != EFI_ACPI_DATA_TYPE_OPCODE) return false;
  *op = static_cast<const uint8_t*>(data);
  return true;
}

// The ASL text of an AML NameString: "\\" for the root, "^" per parent prefix, segments
// joined by '.' (trailing '_' padding kept, as the namespace has it).
std::string NameText(const uint8_t* p, size_t n) {
  std::string out;
  size_t i = 0;
  while (i < n && (p[i] == 0x5C || p[i] == 0x5E)) out += p[i++] == 0x5C ? '\\' : '^';
  size_t segments = 1;
  if (i < n && p[i] == 0x2E) {
    segments = 2, ++i;
  } else if (i + 1 < n && p[i] == 0x2F) {
    segments = p[i + 1], i += 2;
  } else if (i < n && p[i] == 0x00) {
    return out;
  }
  for (size_t k = 0; k < segments && i + 4 <= n; ++k, i += 4) {
    if (k) out += '.';
    out.append(reinterpret_cast<const char*>(p + i), 4);
  }
  return out;
}

// A name relative to the scope `scope` ("\\_SB_.PCI0"), as a path from the root.
std::string JoinPath(const std::string& scope, const std::string& name) {
  if (!name.empty() && name[0] == '\\') return name;
  std::string base = scope, rest = name;
  while (!rest.empty() && rest[0] == '^') {
    size_t dot = base.rfind('.');
    base = dot == std::string::npos ? "\\" : base.substr(0, dot);
    rest.erase(0, 1);
  }
  if (base == "\\") return base + rest;
  return base + "." + rest;
}

int RunWalk(const AmlOptions& o) {
  AmlSession session;
  if (int rc = session.Start(o, "walk")) return rc;
  EFI_ACPI_SDT_PROTOCOL* sdt = session.sdt;
  std::cout << std::string(reinterpret_cast<const char*>(session.table), 4) << ", " << session.length
            << " bytes, key " << session.key << "\n";
  // The handles the driver returns are its AmlHandle records: their Start and Extent say where
  // each object lies, so a walk cut short can name the offset it stopped at.
  struct Level {
    EFI_ACPI_HANDLE parent, child;
    std::string scope;  // path of the innermost named object enclosing this level's children
  };
  std::vector<Level> stack{{session.body, nullptr, "\\"}};
  size_t objects = 0;
  while (!stack.empty()) {
    EFI_ACPI_HANDLE previous = stack.back().child;
    // Where the next child should begin: after the previous one, else in the parent itself.
    const AmlHandle* parentHandle = AsAmlHandle(stack.back().parent);
    size_t at = previous ? session.OffsetOf(AsAmlHandle(previous)->Start) + AsAmlHandle(previous)->Extent
                         : session.OffsetOf(parentHandle->Start);
    EFI_STATUS s = sdt->GetChild(stack.back().parent, &stack.back().child);
    if (previous) sdt->Close(previous);
    if (EFI_ERROR(s)) {
      std::cout << std::string(2 * stack.size(), ' ') << "GetChild: " << StatusText(s) << "\n";
      size_t end = session.OffsetOf(parentHandle->Start) + parentHandle->Extent;
      std::cerr << "aml walk: cut short at malformed AML at " << Offset(at)
                << (previous ? " (after the object ending there)" : " (in the children of the object starting there)")
                << ": bytes " << (at < end ? Hex(session.table + at, end - at, 8) : std::string("(none)"))
                << ", inside " << stack.back().scope << "; " << objects << " objects walked before it\n";
      return 3;
    }
    EFI_ACPI_HANDLE child = stack.back().child;
    if (!child) {
      stack.pop_back();
      continue;
    }
    ++objects;
    const uint8_t* op;
    UINTN opSize;
    if (!ObjectStart(sdt, child, &op, &opSize)) return 3;
    std::string line = std::string(2 * (stack.size() - 1), ' ') + Offset(session.OffsetOf(op)) + " " +
                       OpcodeName(op, opSize);
    const AmlOpcodeInfo* row = AsAmlHandle(child)->OpcodeRow;
    UINTN nameIndex = 0;
    for (UINTN i = 1; row && (row->Flags & OPC_NAMED) && i <= row->OperandCount; ++i)
      if (row->OperandFormat[i - 1] == ARG_NAME) nameIndex = i;
    std::string scope = stack.back().scope;
    for (UINTN i = 1;; ++i) {
      EFI_ACPI_DATA_TYPE type;
      const void* data = nullptr;
      UINTN size = 0;
      s = sdt->GetOption(child, i, &type, &data, &size);
      if (EFI_ERROR(s)) {
        line += "  [" + std::to_string(i) + "] " + StatusText(s);
        break;
      }
      if (type == EFI_ACPI_DATA_TYPE_NONE) break;
      if (i == nameIndex && type == EFI_ACPI_DATA_TYPE_NAME_STRING)
        scope = JoinPath(scope, NameText(static_cast<const uint8_t*>(data), size));
      line += "  [" + std::to_string(i) + "] " + TypeName(type) + " " + Hex(static_cast<const uint8_t*>(data), size);
    }
    std::cout << line << "\n";
    stack.push_back({child, nullptr, scope});
  }
  std::cout << objects << " objects\n";
  return 0;
}

int RunFind(const AmlOptions& o) {
  AmlSession session;
  if (int rc = session.Start(o, "find")) return rc;
  int failures = 0;
  for (const std::string& path : o.paths) {
    EFI_ACPI_HANDLE found = nullptr;
    std::vector<char> text(path.begin(), path.end());
    text.push_back(0);
    EFI_STATUS s = session.sdt->FindPath(session.body, text.data(), &found);
    if (EFI_ERROR(s)) {
      std::cout << path << ": " << StatusText(s) << "\n";
      ++failures;
      continue;
    }
    if (!found) {
      std::cout << path << ": none\n";
      continue;
    }
    const uint8_t* op;
    UINTN opSize;
    if (ObjectStart(session.sdt, found, &op, &opSize)) {
      std::cout << path << ": " << Offset(session.OffsetOf(op)) << " " << OpcodeName(op, opSize) << "\n";
    }
    session.sdt->Close(found);
  }
  return failures ? 3 : 0;
}

int RunSet(const AmlOptions& o) {
  char* end = nullptr;
  unsigned long long offset = std::strtoull(o.offset.c_str(), &end, 0);
  if (o.offset.empty() || *end) {
    std::cerr << "aml set: OFFSET must be a number (0x... for hexadecimal)\n";
    return 2;
  }
  unsigned long long index = std::strtoull(o.index.c_str(), &end, 0);
  if (o.index.empty() || *end) {
    std::cerr << "aml set: INDEX must be a number\n";
    return 2;
  }
  std::vector<uint8_t> value;
  std::string error;
  if (!sim::ParseHexBytes({o.hex}, &value, &error)) {
    std::cerr << "aml set: HEX must be hexadecimal bytes: " << error << "\n";
    return 2;
  }
  AmlSession session;
  if (int rc = session.Start(o, "set")) return rc;
  if (offset < 36 || offset >= session.length) {
    std::cerr << "aml set: OFFSET " << o.offset << " lies outside the table body (36 to " << session.length - 1
              << ")\n";
    return 2;
  }
  EFI_ACPI_HANDLE h = nullptr;
  EFI_STATUS s = session.sdt->Open(session.table + offset, &h);
  std::cout << "Open " << Offset(offset) << ": " << StatusText(s) << "\n";
  if (EFI_ERROR(s)) return 3;
  s = session.sdt->SetOption(h, index, value.data(), value.size());
  std::cout << "SetOption " << index << " (" << value.size() << " bytes): " << StatusText(s) << "\n";
  EFI_STATUS closed = session.sdt->Close(h);
  std::cout << "Close: " << StatusText(closed) << "\n";
  if (EFI_ERROR(s) || EFI_ERROR(closed)) return 3;
  std::ofstream out(o.out, std::ios::binary);
  out.write(reinterpret_cast<const char*>(session.table), session.length);
  if (!out) {
    std::cerr << "aml set: cannot write " << o.out << "\n";
    return 1;
  }
  std::cout << "wrote " << o.out << " (" << session.length << " bytes)\n";
  return 0;
}

void AddFileAndImages(CLI::App* cmd, AmlOptions& o) {
  cmd->add_option("FILE", o.file, "an ACPI table holding AML (DSDT or SSDT), binary")->required();
  cmd->add_option("--images", o.images, "folder of the .efi images (default $DXE_EFI_DIR, build/efi)");
}

template <typename F>
void Callback(CLI::App* cmd, std::shared_ptr<AmlOptions> o, F run) {
  cmd->callback([o, run] {
    const int rc = run(*o);
    if (rc != 0) throw CLI::RuntimeError(rc);
  });
}

}  // namespace

namespace sim {

void AddAmlCommand(CLI::App& app) {
  CLI::App* aml = app.add_subcommand("aml", "AML of a table through the ACPI table driver's SDT protocol");
  aml->require_subcommand(1);

  auto walk = std::make_shared<AmlOptions>();
  CLI::App* w = aml->add_subcommand("walk", "the object tree: offset, opcode, each operand's type and bytes");
  AddFileAndImages(w, *walk);
  Callback(w, walk, RunWalk);

  auto find = std::make_shared<AmlOptions>();
  CLI::App* f = aml->add_subcommand("find", "for each path, the offset and opcode of the object defining it");
  AddFileAndImages(f, *find);
  f->add_option("PATH", find->paths, "ACPI paths such as \\_SB.PCI0._HID")->required();
  Callback(f, find, RunFind);

  auto set = std::make_shared<AmlOptions>();
  CLI::App* s = aml->add_subcommand("set", "overwrite an operand of the object at OFFSET and write the table");
  AddFileAndImages(s, *set);
  s->add_option("OFFSET", set->offset, "offset of the object in the table (0x... for hexadecimal)")->required();
  s->add_option("INDEX", set->index, "operand index (1 is the first operand after the opcode)")->required();
  s->add_option("HEX", set->hex, "the new bytes, hexadecimal")->required();
  s->add_option("--out", set->out, "file for the patched table, its checksum fixed")->required();
  Callback(s, set, RunSet);
}

}  // namespace sim
