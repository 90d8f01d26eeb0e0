// `dxesim verify IMAGE [--db FILE]... [--dbx FILE]... [--dbt FILE]... [--secure-boot 0|1]
// [--audit-mode 0|1] [--device-path HEX] [--json]`: would this image boot? ImageAuthDriver.efi is
// loaded into the emulated platform with the OpenSSL signature verification service, "db",
// "dbx" and "dbt" (each the given EFI_SIGNATURE_LIST files concatenated in order; a variable
// without a flag is absent), SecureBoot 1 and AuditMode 0 unless told otherwise; once the
// verification service is signalled ready the image is handed to Security2 FileAuthentication
// with a file path on a USB stick (or --device-path). Printed: the status, the reason in words,
// the image execution information records, the DbAuthorityRecord, the image's Authenticode
// digests and the regions the driver hashed.
//
// Exit status 0 whenever the verification ran, whatever it decided; 2 for a usage error or an
// unreadable file; 1 when the driver image cannot be run.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "imageauth/PublishedTables.h"
#include "imageauth/SecurityProtocols.h"
#include "imageauth/VerifyState.h"
#include "sim/dxesim/Commands.h"
#include "sim/dxesim/HexBytes.h"
#include "sim/dxesim/ImageRunner.h"
#include "sim/dxesim/sections/Sections.h"
#include "sim/services/BlockIo.h"
#include "sim/services/ExecutionInfoTable.h"
#include "sim/services/SignatureVerification.h"
#include "sim/services/VerificationReady.h"
#include "support/uefi/Guids.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;

struct VerifyArgs {
  std::string image;
  std::vector<std::string> db, dbx, dbt;
  int secureBoot = 1;
  int auditMode = 0;
  std::vector<std::string> devicePath;
  bool json = false;
};

bool ReadAll(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

uint32_t U32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// One entry of a signature database as the files gave it.
struct DbEntry {
  size_t list;    // index of its list
  size_t index;   // within the list
  size_t offset;  // of its EFI_SIGNATURE_DATA from the start of the variable
  EFI_GUID type;
  Bytes data;
};

// The entries of a database; *wellFormed is false when a list header is cut short or inconsistent.
std::vector<DbEntry> Entries(const Bytes& db, bool* wellFormed) {
  std::vector<DbEntry> out;
  *wellFormed = true;
  size_t at = 0;
  for (size_t list = 0; at < db.size(); ++list) {
    if (db.size() - at < 28) return *wellFormed = false, out;
    EFI_GUID type;
    std::memcpy(&type, &db[at], 16);
    uint64_t listSize = U32(db, at + 16), headerSize = U32(db, at + 20), entrySize = U32(db, at + 24);
    if (listSize < 28 + headerSize || listSize > db.size() - at || entrySize < 16) return *wellFormed = false, out;
    size_t first = at + 28 + headerSize;
    for (size_t i = 0; i < (listSize - 28 - headerSize) / entrySize; ++i) {
      size_t e = first + i * entrySize;
      out.push_back({list, i, e, type, Bytes(db.begin() + e + 16, db.begin() + e + entrySize)});
    }
    at += listSize;
  }
  return out;
}

std::string Where(const char* name, const DbEntry& e) {
  std::ostringstream s;
  s << "\"" << name << "\" list " << e.list << " (" << SignatureTypeName(e.type) << ") entry " << e.index << " at offset 0x"
    << std::hex << std::uppercase << e.offset;
  return s.str();
}

// True when every walk of `path` ends inside its bytes: at an end-of-entire-path node, or at a
// node shorter than its 4-byte header, which ends every walk of the driver. A path that runs off
// its bytes before either would have the driver read beyond what was given.
bool PathEndsInside(const Bytes& path) {
  for (size_t at = 0;;) {
    if (path.size() - at < 4) return false;
    const size_t length = path[at + 2] | (path[at + 3] << 8);
    if (length < 4) return true;
    if (length > path.size() - at) return false;
    if (path[at] == END_DEVICE_PATH_TYPE && path[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return true;
    at += length;
  }
}

const char* CheckWords(ImageCheck check) {
  switch (check) {
    case ImageCheck::Headers: return "the DOS or PE header lies outside the file";
    case ImageCheck::Signature: return "no PE or TE signature, or an unknown optional header magic";
    case ImageCheck::DataDirectories: return "NumberOfRvaAndSizes does not fit SizeOfOptionalHeader";
    case ImageCheck::ImageSize: return "SizeOfImage or SizeOfHeaders does not fit the section table";
    case ImageCheck::SecurityDirectory: return "the certificate table lies outside the file";
    case ImageCheck::Machine: return "an unsupported machine type";
    case ImageCheck::Sections: return "a section's raw data lies outside the file or inside the headers";
    case ImageCheck::DebugDirectory: return "a debug directory entry lies outside the file";
    case ImageCheck::TeHeader: return "the TE header's sizes are inconsistent";
    case ImageCheck::None: return "";
  }
  return "";
}

struct Outcome {
  EFI_STATUS status = EFI_NOT_STARTED;
  std::string reason;
  json records = json::array();
  json authority = nullptr;
  json authenticode = nullptr;
  json regions = json::array();
};

const EFI_GUID* kDigestAlgorithms[] = {&EFI_HASH_ALGORITHM_SHA1_GUID, &EFI_HASH_ALGORITHM_SHA256_GUID,
                                       &EFI_HASH_ALGORITHM_SHA384_GUID, &EFI_HASH_ALGORITHM_SHA512_GUID};
const char* kDigestNames[] = {"sha1", "sha256", "sha384", "sha512"};
const EFI_GUID* kDigestTypes[] = {&EFI_CERT_SHA1_GUID, &EFI_CERT_SHA256_GUID, &EFI_CERT_SHA384_GUID,
                                  &EFI_CERT_SHA512_GUID};

// One decision of the driver image on `image`: a fresh platform with the variables, the
// service, the readiness signal and the image's path (a file on a USB stick when none is given).
struct Judgement {
  std::string error;  // the driver could not be run
  EFI_STATUS status = EFI_NOT_STARTED;
  std::vector<ExecutionRecord> records;
  std::optional<std::pair<uint32_t, uint32_t>> authority;
  std::vector<std::pair<uint64_t, uint64_t>> regions;  // of the first digest, as image offsets
  std::vector<Pkcs7Call> pkcs7;
};

Judgement Judge(const Bytes& image, const Bytes vars[3], const bool present[3], int secureBoot, int auditMode,
                Bytes path) {
  Judgement j;
  ImageRunner runner;
  Platform& platform = runner.platform();
  constexpr uint32_t kDbAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                     EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  const char16_t* names[3] = {u"db", u"dbx", u"dbt"};
  for (int v = 0; v < 3; ++v)
    if (present[v]) platform.SetVariable(names[v], EFI_IMAGE_SECURITY_DATABASE_GUID, kDbAttributes, vars[v]);
  const uint32_t kGlobal = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, kGlobal, {static_cast<uint8_t>(secureBoot)});
  platform.SetVariable(u"AuditMode", EFI_GLOBAL_VARIABLE_GUID, kGlobal, {static_cast<uint8_t>(auditMode)});

  const std::string driver = (fs::path(FindImagesDir("", nullptr)) / "ImageAuthDriver.efi").string();
  ImageRun& run = runner.Run(driver);
  auto* security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(platform.FindProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  if (!run.image || EFI_ERROR(run.status) || security2 == nullptr) {
    j.error = run.image ? "ImageAuthDriver.efi did not produce Security2" : run.error;
    return j;
  }
  // Images loaded before End of DXE would be deferred, not judged.
  platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  std::unique_ptr<BlockIo> stick;
  if (path.empty()) {
    stick = std::make_unique<BlockIo>(
        platform, BlockIoOptions{.path = DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(3, 0).End(), .removable = true});
    path = DevicePathBuilder(stick->Path()).HardDrive(1, 2048, 0x100000).File(u"\\EFI\\BOOT\\BOOTX64.EFI").End();
  }
  SignatureVerificationService service(platform);
  service.Install();
  VerificationReady ready(platform);
  ready.Install();

  Bytes buffer = image;
  auto stopped = runner.Guarded([&] {
    j.status = security2->FileAuthentication(security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                             buffer.data(), buffer.size(), FALSE);
  });
  if (stopped) {
    j.error = "the verification stopped: " + *stopped;
    return j;
  }
  j.records = ReadExecutionInfoTable(platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  if (const auto* record = static_cast<const uint32_t*>(platform.FindConfigurationTable(DB_AUTHORITY_RECORD_GUID)))
    j.authority = std::make_pair(record[0], record[1]);
  if (!service.HashCalls().empty()) {
    const HashRegionsCall& call = service.HashCalls().front();
    for (size_t i = 0; i < call.addresses.size(); ++i)
      j.regions.emplace_back(call.addresses[i] - reinterpret_cast<uint64_t>(buffer.data()), call.lengths[i]);
  }
  j.pkcs7 = service.Pkcs7Calls();
  return j;
}

int RunVerify(const VerifyArgs& args) {
  Bytes image;
  if (!ReadAll(args.image, &image)) {
    std::cerr << "verify: cannot read " << args.image << "\n";
    return 2;
  }
  Bytes vars[3];
  bool present[3] = {!args.db.empty(), !args.dbx.empty(), !args.dbt.empty()};
  const std::vector<std::string>* files[3] = {&args.db, &args.dbx, &args.dbt};
  for (int v = 0; v < 3; ++v)
    for (const std::string& f : *files[v]) {
      Bytes part;
      if (!ReadAll(f, &part)) {
        std::cerr << "verify: cannot read " << f << "\n";
        return 2;
      }
      vars[v].insert(vars[v].end(), part.begin(), part.end());
    }
  Bytes path;
  if (!args.devicePath.empty()) {
    std::string error;
    if (!ParseHexBytes(args.devicePath, &path, &error)) {
      std::cerr << "verify: --device-path wants hexadecimal bytes: " << error << "\n";
      return 2;
    }
    if (!PathEndsInside(path)) {
      std::cerr << "verify: --device-path runs past its bytes before an end node (7FFF0400)\n";
      return 2;
    }
  }

  for (int v = 0; v < 3; ++v)
    if (present[v] && vars[v].empty()) {
      std::cerr << "verify: the --" << (v == 0 ? "db" : v == 1 ? "dbx" : "dbt") << " files are empty\n";
      return 2;
    }

  Judgement j = Judge(image, vars, present, args.secureBoot, args.auditMode, path);
  if (!j.error.empty()) {
    std::cerr << "verify: " << j.error << "\n";
    return 1;
  }
  Outcome out;
  out.status = j.status;
  bool auditPassed = false;
  for (const ExecutionRecord& r : j.records) {
    json record = {{"action", r.action}, {"signature_type", nullptr}, {"data", nullptr}};
    if (r.hasSignature) {
      record["signature_type"] = SignatureTypeName(r.signatureType);
      record["data"] = LowerHexBytes(r.data);
    }
    auditPassed |= r.action == 10;
    out.records.push_back(record);
  }
  if (j.authority) out.authority = json::array({j.authority->first, j.authority->second});

  // The image's digests over the regions the driver hashed. When the decision hashed nothing
  // (Secure Boot off), the driver is asked once more, in audit mode with no databases, only for
  // its regions.
  ImageInfo info{};
  const EFI_STATUS valid = ValidateImage(image.data(), image.size(), &info);
  std::vector<std::pair<uint64_t, uint64_t>> regions = j.regions;
  if (regions.empty() && !EFI_ERROR(valid) && !info.IsTe) {
    const Bytes none[3];
    const bool absent[3] = {false, false, false};
    Judgement digestsOnly = Judge(image, none, absent, 1, 1, path);
    regions = digestsOnly.regions;
  }
  std::vector<std::span<const uint8_t>> ranges;
  for (const auto& [offset, length] : regions) {
    out.regions.push_back(json::array({offset, length}));
    ranges.emplace_back(image.data() + offset, length);
  }
  Bytes digests[4];
  if (!regions.empty()) {
    out.authenticode = json::object();
    for (int a = 0; a < 4; ++a) {
      digests[a] = HashRanges(*kDigestAlgorithms[a], ranges).value_or(Bytes{});
      out.authenticode[kDigestNames[a]] = LowerHexBytes(digests[a]);
    }
  }

  // The reason in words.
  bool dbOk = true, dbxOk = true;
  std::vector<DbEntry> db = Entries(vars[0], &dbOk), dbx = Entries(vars[1], &dbxOk);
  auto digestIn = [&](const std::vector<DbEntry>& entries, const char* name) -> std::string {
    for (int a = 1; a < 4; ++a)
      for (const DbEntry& e : entries)
        if (!digests[a].empty() && CompareGuid(&e.type, kDigestTypes[a]) && e.data == digests[a])
          return std::string("its ") + kDigestNames[a] + " digest is in " + Where(name, e);
    return "";
  };
  std::string revokedBy;
  for (const Pkcs7Call& c : j.pkcs7)
    if (c.operation == static_cast<uint8_t>(Pkcs7Op::MatchDbx) && c.status == EFI_SUCCESS)
      for (const DbEntry& e : dbx)
        if (e.data == c.cert && revokedBy.empty()) revokedBy = "its signature is revoked by " + Where("dbx", e);
  if (revokedBy.empty()) {
    std::string d = digestIn(dbx, "dbx");
    if (!d.empty()) revokedBy = d + " (revoked)";
  }
  if (revokedBy.empty() && present[1] && !dbxOk) revokedBy = "\"dbx\" is malformed, which counts as revoking";

  if (args.secureBoot == 0 && args.auditMode != 1) {
    out.reason = "Secure Boot is off and audit mode is off: the image is not verified";
  } else if (EFI_ERROR(valid)) {
    out.reason = std::string("malformed image: ") + CheckWords(info.Failed) + " (" + StatusText(valid) + ")";
  } else if (info.IsTe) {
    out.reason = "a TE image carries no signature and cannot be verified";
  } else if (!revokedBy.empty()) {
    out.reason = revokedBy;
  } else if (!out.authority.is_null() && out.authority[0] != 0 && out.status == EFI_SUCCESS && args.auditMode != 1) {
    uint32_t offset = out.authority[0];
    out.reason = "authorised by a \"db\" certificate";
    for (const DbEntry& e : db)
      if (e.offset == offset) out.reason = "its signature is authorised by " + Where("db", e);
  } else if (std::string d = digestIn(db, "db"); !d.empty() && (out.status == EFI_SUCCESS || args.auditMode == 1)) {
    out.reason = d;
  } else if (!d.empty()) {
    // Listed in "db", not revoked, and still refused: the signature walk found the certificate
    // table malformed.
    out.reason = d + ", but the certificate table is malformed (its entries do not end exactly where it ends), "
                     "which refuses the image";
  } else if (j.regions.empty()) {
    out.reason = "refused before any digest was computed: the certificate table does not end the file, or the image "
                 "has too many sections to hash";
  } else {
    out.reason = auditPassed ? "its signature is authorised by \"db\"" : "no \"db\" entry authorises it";
  }
  if (args.auditMode == 1) out.reason = "audit mode, every image is accepted; " + out.reason;

  if (args.json) {
    json j = {{"status", StatusText(out.status)},    {"reason", out.reason},
              {"records", out.records},              {"db_authority_record", out.authority},
              {"authenticode", out.authenticode},    {"regions", out.regions}};
    std::cout << j.dump(2) << "\n";
    return 0;
  }
  std::cout << "status: " << StatusText(out.status) << "\n";
  std::cout << "reason: " << out.reason << "\n";
  std::cout << "execution information records: " << out.records.size() << "\n";
  for (const json& r : out.records)
    std::cout << "  action " << r["action"].get<uint32_t>() << "  "
              << (r["signature_type"].is_null() ? std::string("(no signature)") : r["signature_type"].get<std::string>())
              << (r["data"].is_null() ? std::string() : "  " + r["data"].get<std::string>()) << "\n";
  if (out.authority.is_null())
    std::cout << "DbAuthorityRecord: none\n";
  else
    std::cout << "DbAuthorityRecord: offset " << out.authority[0] << ", size " << out.authority[1] << "\n";
  if (out.authenticode.is_null()) {
    std::cout << "Authenticode digests: none (the driver hashed nothing)\n";
  } else {
    std::cout << "Authenticode digests:\n";
    for (const char* n : kDigestNames) std::cout << "  " << n << "  " << out.authenticode[n].get<std::string>() << "\n";
    std::cout << "hashed regions:";
    for (const json& r : out.regions) std::cout << " [" << r[0] << ", " << r[1] << "]";
    std::cout << "\n";
  }
  return 0;
}

}  // namespace

void AddVerifyCommand(CLI::App& app) {
  auto args = std::make_shared<VerifyArgs>();
  CLI::App* cmd = app.add_subcommand("verify", "the Secure Boot decision of ImageAuthDriver.efi on an image");
  cmd->add_option("IMAGE", args->image, "the PE/COFF image")->required();
  cmd->add_option("--db", args->db, "EFI_SIGNATURE_LIST file for \"db\" (repeatable, concatenated in order)");
  cmd->add_option("--dbx", args->dbx, "EFI_SIGNATURE_LIST file for \"dbx\" (repeatable)");
  cmd->add_option("--dbt", args->dbt, "EFI_SIGNATURE_LIST file for \"dbt\" (repeatable)");
  cmd->add_option("--secure-boot", args->secureBoot, "the SecureBoot variable (default 1)")->check(CLI::Range(0, 1));
  cmd->add_option("--audit-mode", args->auditMode, "the AuditMode variable (default 0)")->check(CLI::Range(0, 1));
  cmd->add_option("--device-path", args->devicePath, "the image's device path in hexadecimal (default: a USB stick)");
  cmd->add_flag("--json", args->json, "one JSON object");
  cmd->callback([args] {
    int rc = RunVerify(*args);
    if (rc != 0) throw CLI::RuntimeError(rc);
  });
}

}  // namespace sim
