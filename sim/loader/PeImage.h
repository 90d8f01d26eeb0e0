// The PE32+ image format as the loader reads it (Microsoft PE/COFF: DOS stub, COFF file header,
// PE32+ optional header, section table, export directory, base relocations), and the three
// loader steps that never execute anything: parse and validate the headers, map the file into
// an image buffer with its relocations applied, find a named export. Every failure is a
// refusal with a message that names the fault; nothing reads or writes outside its buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::pe {

constexpr uint16_t IMAGE_DOS_SIGNATURE = 0x5A4D;   // "MZ"
constexpr uint32_t IMAGE_NT_SIGNATURE = 0x00004550;  // "PE\0\0"
constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
// The subsystems of UEFI images: application, boot service driver, runtime driver.
constexpr uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10, IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_EXPORT = 0, IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
constexpr uint16_t IMAGE_REL_BASED_ABSOLUTE = 0, IMAGE_REL_BASED_HIGHLOW = 3, IMAGE_REL_BASED_DIR64 = 10;
constexpr size_t DOS_HEADER_SIZE = 64, COFF_HEADER_SIZE = 20, SECTION_HEADER_SIZE = 40;
constexpr size_t OPTIONAL_HEADER64_FIXED_SIZE = 112;  // up to the data directories
// Images larger than this are refused rather than mapped.
constexpr uint32_t MAX_IMAGE_SIZE = 256u << 20;

struct DataDirectory {
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;
};

struct Section {
  std::string Name;
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t Characteristics = 0;
};

struct Headers {
  uint16_t Machine = 0;
  uint16_t Characteristics = 0;
  uint16_t Subsystem = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  DataDirectory Export;
  DataDirectory BaseReloc;
  std::vector<Section> Sections;
};

// Parses and validates the headers of `file`. Returns the refusal message, or nullopt.
std::optional<std::string> Parse(std::span<const uint8_t> file, Headers& out);

// Copies headers and sections of a parsed file into `image` (SizeOfImage bytes, zero-filled
// here) and applies the base relocations for an image placed at `loadAddress`.
// Returns the refusal message, or nullopt.
std::optional<std::string> Map(std::span<const uint8_t> file, const Headers& headers, std::span<uint8_t> image,
                               uint64_t loadAddress);

// The RVA of the export named `name` in a mapped image, or nullopt (with *error set when the
// export directory itself is malformed).
std::optional<uint32_t> FindExport(std::span<const uint8_t> image, const Headers& headers, std::string_view name,
                                   std::string* error = nullptr);

}  // namespace sim::pe
