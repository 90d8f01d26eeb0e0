/*
 * Checks a PE32+ file, lays it out in memory and finds named exports in the result. Parse fills
 * Headers from the raw file, Map uses them to copy headers and sections to their RVAs and then fix
 * up addresses, and FindExport reads that mapped copy. File offsets and RVAs differ, so FindExport
 * must be given Map's output, not the file. Failures come back as message strings.
 */
#include "sim/loader/PeImage.h"
#include "sim/core/Hex.h"

#include <cstdio>
#include <cstring>

namespace sim::pe {

namespace {

// [offset, offset + length) within a buffer of `size` bytes, without wrap-around.
bool Within(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// These readers assemble little-endian values byte by byte, so the offset may be unaligned. They
// do no bounds check: callers establish the range first.
uint16_t U16(std::span<const uint8_t> b, uint64_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t U32(std::span<const uint8_t> b, uint64_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) | (static_cast<uint32_t>(b[at + 2]) << 16) |
         (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint64_t U64(std::span<const uint8_t> b, uint64_t at) { return U32(b, at) | (static_cast<uint64_t>(U32(b, at + 4)) << 32); }

// A name that fills all 8 bytes has no terminator, hence the count limit. Bytes outside printable
// ASCII become '?' to keep messages readable.
std::string SectionName(std::span<const uint8_t> b, uint64_t at) {
  std::string name;
  for (int i = 0; i < 8 && b[at + i] != 0; ++i) {
    char c = static_cast<char>(b[at + i]);
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return name;
}

}  // namespace

// Returns nullopt on success, otherwise the first failure found; `out` may then be partly filled.
// Checks come before the reads that rely on them, so their order matters.
std::optional<std::string> Parse(std::span<const uint8_t> file, Headers& out) {
  out = Headers{};
  const uint64_t size = file.size();
  if (size < DOS_HEADER_SIZE)
    return "file is too short for a DOS header (" + std::to_string(size) + " bytes, need 64)";
  if (U16(file, 0) != IMAGE_DOS_SIGNATURE) return "bad DOS magic " + Hex(U16(file, 0)) + " (expected \"MZ\")";
  // Held in 64 bits so that offsets derived from this 32-bit field cannot wrap: 0xFFFFFFF0 stays
  // large and fails the range check.
  const uint64_t pe = U32(file, 0x3C);
  if (!Within(pe, 4 + COFF_HEADER_SIZE, size))
    return "PE header at " + Hex(pe) + " lies beyond the end of the file (" + std::to_string(size) + " bytes)";
  if (U32(file, pe) != IMAGE_NT_SIGNATURE) return "bad PE signature " + Hex(U32(file, pe)) + " (expected \"PE\\0\\0\")";
  const uint64_t coff = pe + 4;
  out.Machine = U16(file, coff);
  if (out.Machine != IMAGE_FILE_MACHINE_AMD64)
    return "unsupported machine " + Hex(out.Machine) + " (only x86-64, 0x8664, is supported)";
  const uint16_t sectionCount = U16(file, coff + 2);
  const uint16_t optionalSize = U16(file, coff + 16);
  out.Characteristics = U16(file, coff + 18);
  const uint64_t opt = coff + COFF_HEADER_SIZE;
  if (optionalSize < OPTIONAL_HEADER64_FIXED_SIZE || !Within(opt, optionalSize, size))
    return "optional header (" + std::to_string(optionalSize) + " bytes) is too short or lies beyond the file";
  if (U16(file, opt) != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    return "optional header magic " + Hex(U16(file, opt)) + " is not PE32+ (0x20B)";
  out.AddressOfEntryPoint = U32(file, opt + 16);
  out.ImageBase = U64(file, opt + 24);
  out.SectionAlignment = U32(file, opt + 32);
  out.SizeOfImage = U32(file, opt + 56);
  out.SizeOfHeaders = U32(file, opt + 60);
  out.Subsystem = U16(file, opt + 68);
  if (out.Subsystem < IMAGE_SUBSYSTEM_EFI_APPLICATION || out.Subsystem > IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER)
    return "subsystem " + std::to_string(out.Subsystem) + " is not a UEFI image (10, 11 or 12)";
  const uint32_t dirCount = U32(file, opt + 108);
  // Directories start at offset 112 and take 8 bytes each, so a 240-byte header holds (240 - 112)
  // / 8 = 16.
  if (dirCount > (optionalSize - OPTIONAL_HEADER64_FIXED_SIZE) / 8)
    return std::to_string(dirCount) + " data directories do not fit the optional header";
  if (dirCount > IMAGE_DIRECTORY_ENTRY_EXPORT)
    out.Export = {U32(file, opt + 112), U32(file, opt + 116)};
  if (dirCount > IMAGE_DIRECTORY_ENTRY_BASERELOC)
    out.BaseReloc = {U32(file, opt + 112 + 8 * 5), U32(file, opt + 116 + 8 * 5)};

  if (out.SizeOfImage == 0 || out.SizeOfImage > MAX_IMAGE_SIZE)
    return "SizeOfImage " + Hex(out.SizeOfImage) + " is zero or above the loader's limit";
  if (out.ImageBase % 0x1000 != 0) return "ImageBase " + Hex(out.ImageBase) + " is not page aligned";
  const uint64_t sectionTable = opt + optionalSize;
  if (!Within(sectionTable, uint64_t{sectionCount} * SECTION_HEADER_SIZE, size))
    return "section table (" + std::to_string(sectionCount) + " entries) lies beyond the end of the file";
  const uint64_t headersEnd = sectionTable + uint64_t{sectionCount} * SECTION_HEADER_SIZE;
  if (out.SizeOfHeaders < headersEnd || out.SizeOfHeaders > size || out.SizeOfHeaders > out.SizeOfImage)
    return "SizeOfHeaders " + Hex(out.SizeOfHeaders) + " does not cover the headers or exceeds the file or image";

  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint64_t at = sectionTable + uint64_t{i} * SECTION_HEADER_SIZE;
    Section s;
    s.Name = SectionName(file, at);
    s.VirtualSize = U32(file, at + 8);
    s.VirtualAddress = U32(file, at + 12);
    s.SizeOfRawData = U32(file, at + 16);
    s.PointerToRawData = U32(file, at + 20);
    s.Characteristics = U32(file, at + 36);
    const std::string label = "section " + std::to_string(i) + " (" + s.Name + ")";
    if (s.SizeOfRawData != 0 && !Within(s.PointerToRawData, s.SizeOfRawData, size))
      return label + " raw data [" + Hex(s.PointerToRawData) + ", +" + Hex(s.SizeOfRawData) +
             ") lies beyond the end of the file (" + std::to_string(size) + " bytes)";
    // Either size may be the larger: a bigger VirtualSize asks for a zeroed tail, a bigger
    // SizeOfRawData carries file padding. The larger one serves both the bounds and the overlap
    // check.
    const uint64_t span = s.VirtualSize > s.SizeOfRawData ? s.VirtualSize : s.SizeOfRawData;
    if (s.VirtualAddress < out.SizeOfHeaders || !Within(s.VirtualAddress, span, out.SizeOfImage))
      return label + " at RVA " + Hex(s.VirtualAddress) + " (+" + Hex(span) + ") lies outside the image (SizeOfImage " +
             Hex(out.SizeOfImage) + ")";
    for (const Section& prev : out.Sections) {
      const uint64_t prevSpan = prev.VirtualSize > prev.SizeOfRawData ? prev.VirtualSize : prev.SizeOfRawData;
      // The ranges are half-open, so touching sections pass. With .text at [0x1000, 0x1200) and a
      // second section at [0x1100, 0x1300), 0x1100 < 0x1200 and 0x1000 < 0x1300 both hold, and the
      // file is refused.
      if (s.VirtualAddress < prev.VirtualAddress + prevSpan && prev.VirtualAddress < s.VirtualAddress + span)
        return label + " overlaps section " + prev.Name;
    }
    out.Sections.push_back(std::move(s));
  }
  if (out.AddressOfEntryPoint == 0 || out.AddressOfEntryPoint >= out.SizeOfImage)
    return "entry point RVA " + Hex(out.AddressOfEntryPoint) + " lies outside the image";
  if (out.BaseReloc.Size != 0 && !Within(out.BaseReloc.VirtualAddress, out.BaseReloc.Size, out.SizeOfImage))
    return "relocation directory [" + Hex(out.BaseReloc.VirtualAddress) + ", +" + Hex(out.BaseReloc.Size) +
           ") lies outside the image";
  if (out.Export.Size != 0 && !Within(out.Export.VirtualAddress, out.Export.Size, out.SizeOfImage))
    return "export directory lies outside the image";
  return std::nullopt;
}

// Sections go in before the fix-ups, because the relocation blocks are themselves read from the
// mapped image. On an error the buffer may be half written or half relocated, so the caller must
// discard it.
std::optional<std::string> Map(std::span<const uint8_t> file, const Headers& h, std::span<uint8_t> image,
                               uint64_t loadAddress) {
  if (image.size() != h.SizeOfImage) return "image buffer does not match SizeOfImage";
  if (h.SizeOfHeaders > file.size()) return "headers lie beyond the end of the file";
  // Leaves zeroes in gaps between sections and in the part of a section past its raw data.
  std::memset(image.data(), 0, image.size());
  std::memcpy(image.data(), file.data(), h.SizeOfHeaders);
  for (const Section& s : h.Sections) {
    // Raw data beyond VirtualSize is file alignment padding; copy no more than the section holds.
    uint64_t copy = s.SizeOfRawData;
    if (s.VirtualSize != 0 && s.VirtualSize < copy) copy = s.VirtualSize;
    if (copy == 0) continue;
    if (!Within(s.PointerToRawData, copy, file.size()) || !Within(s.VirtualAddress, copy, image.size()))
      return "section " + s.Name + " lies outside the file or image";
    std::memcpy(image.data() + s.VirtualAddress, file.data() + s.PointerToRawData, copy);
  }

  // For an ImageBase of 0x180000000 loaded at 0x40000000, delta is 0xFFFFFFFEC0000000; adding it
  // to a stored 0x180001000 wraps to 0x40001000.
  const uint64_t delta = loadAddress - h.ImageBase;  // modulo 2^64, as the fix-ups add it
  if (h.BaseReloc.Size == 0) {
    if (delta != 0) return "image has no base relocations and cannot be loaded away from its preferred base";
    return std::nullopt;
  }
  std::span<const uint8_t> img(image.data(), image.size());
  uint64_t at = h.BaseReloc.VirtualAddress;
  const uint64_t end = at + h.BaseReloc.Size;
  while (at < end) {
    if (end - at < 8) return "relocation block header at RVA " + Hex(at) + " is cut short";
    const uint32_t page = U32(img, at);
    const uint32_t blockSize = U32(img, at + 4);
    // blockSize counts its own 8-byte header, so size 12 holds two 2-byte entries. Requiring at
    // least 8 also makes `at` advance; a size of 0 would otherwise loop forever.
    if (blockSize < 8 || blockSize % 2 != 0 || blockSize > end - at)
      return "relocation block at RVA " + Hex(at) + " has a bad size " + Hex(blockSize);
    for (uint64_t e = at + 8; e + 2 <= at + blockSize; e += 2) {
      const uint16_t entry = U16(img, e);
      const uint16_t type = entry >> 12;
      // The top four bits are the type, the low twelve the offset in the page: entry 0xA000 with
      // page 0x2000 is type 10 at RVA 0x2000.
      const uint64_t target = uint64_t{page} + (entry & 0xFFF);
      // Padding entries must be skipped before the width lookup, which would reject them as
      // unsupported.
      if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
      const uint64_t width = type == IMAGE_REL_BASED_DIR64 ? 8 : type == IMAGE_REL_BASED_HIGHLOW ? 4 : 0;
      if (width == 0) return "unsupported relocation type " + std::to_string(type) + " at RVA " + Hex(target);
      if (!Within(target, width, image.size()))
        return "relocation at RVA " + Hex(target) + " lies outside the image (SizeOfImage " + Hex(image.size()) + ")";
      uint8_t* p = image.data() + target;
      if (width == 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        v += delta;
        std::memcpy(p, &v, 8);
      } else {
        uint32_t v;
        std::memcpy(&v, p, 4);
        // A 32-bit field takes the low half of delta, and the sum wraps modulo 2^32.
        v += static_cast<uint32_t>(delta);
        std::memcpy(p, &v, 4);
      }
    }
    at += blockSize;
  }
  return std::nullopt;
}

// Has three outcomes: the RVA, nullopt with `error` untouched when the name is absent, and nullopt
// with a message when the tables are bad. LoadImage tells the last two apart by whether its string
// is empty.
std::optional<uint32_t> FindExport(std::span<const uint8_t> image, const Headers& h, std::string_view name,
                                   std::string* error) {
  auto fail = [&](std::string message) -> std::optional<uint32_t> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  if (h.Export.Size == 0) return std::nullopt;
  const uint64_t dir = h.Export.VirtualAddress;
  if (!Within(dir, 40, image.size())) return fail("export directory lies outside the image");
  const uint32_t functionCount = U32(image, dir + 20);
  const uint32_t nameCount = U32(image, dir + 24);
  const uint64_t functions = U32(image, dir + 28), names = U32(image, dir + 32), ordinals = U32(image, dir + 36);
  if (!Within(functions, uint64_t{functionCount} * 4, image.size()) ||
      !Within(names, uint64_t{nameCount} * 4, image.size()) || !Within(ordinals, uint64_t{nameCount} * 2, image.size()))
    return fail("export tables lie outside the image");
  for (uint32_t i = 0; i < nameCount; ++i) {
    const uint64_t nameRva = U32(image, names + 4 * uint64_t{i});
    // The extra byte is the terminator, which keeps a longer export that merely begins with `name`
    // from matching. An entry too near the end of the image cannot match, so it is skipped and not
    // treated as an error.
    if (!Within(nameRva, name.size() + 1, image.size())) continue;
    if (std::memcmp(image.data() + nameRva, name.data(), name.size()) != 0 || image[nameRva + name.size()] != 0)
      continue;
    // The name and ordinal tables run in parallel; the ordinal is an index into the function
    // table, used without adding a base.
    const uint16_t ordinal = U16(image, ordinals + 2 * uint64_t{i});
    if (ordinal >= functionCount) return fail("export " + std::string(name) + " has an ordinal beyond the table");
    const uint32_t rva = U32(image, functions + 4 * uint64_t{ordinal});
    // Only the start of the export is bounded here; the caller checks that the object it expects
    // fits, as LoadImage does for a pointer.
    if (rva == 0 || rva >= image.size()) return fail("export " + std::string(name) + " lies outside the image");
    return rva;
  }
  return std::nullopt;
}

}  // namespace sim::pe
