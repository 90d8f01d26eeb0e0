// PE/COFF and TE header validation, and the Authenticode digest of a PE/COFF image: the regions
// are laid out here and hashed in one HashRegions call of the signature verification service.
// Every value taken from the image is checked in 64-bit arithmetic before it is used as an offset.
#include "imageauth/VerifyState.h"
#include "support/base/BaseLib.h"
#include "support/base/ByteReader.h"
#include "support/frame/Frame.h"

// The position in this table is the algorithm index that HashImage takes and stores in the digest,
// so reordering the rows changes the meaning of each index. A row holds the digest size in bytes,
// the GUID handed to the hash service and the signature type recorded with the result.
const HashAlgorithm kHashAlgorithms[HASH_ALGORITHM_COUNT] = {
    {20, &EFI_HASH_ALGORITHM_SHA1_GUID, &EFI_CERT_SHA1_GUID},
    {32, &EFI_HASH_ALGORITHM_SHA256_GUID, &EFI_CERT_SHA256_GUID},
    {48, &EFI_HASH_ALGORITHM_SHA384_GUID, &EFI_CERT_SHA384_GUID},
    {64, &EFI_HASH_ALGORITHM_SHA512_GUID, &EFI_CERT_SHA512_GUID},
};

namespace {

// Bounds the reader's window as well as the exclusive end of a section or certificate table, so
// accepted ends fit in 32 bits.
constexpr UINT64 MAX_IMAGE_OFFSET = 0xFFFFFFFF;
constexpr UINT16 IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr UINT16 IMAGE_FILE_MACHINE_X64 = 0x8664;
constexpr UINT16 IMAGE_FILE_MACHINE_EBC = 0x0EBC;
constexpr UINT16 IMAGE_FILE_MACHINE_ARM64 = 0xAA64;
constexpr UINT32 IMAGE_DEBUG_TYPE_CODEVIEW = 2;
constexpr UINTN DEBUG_DIRECTORY_ENTRY_SIZE = 28;
constexpr UINTN MAX_DATA_DIRECTORIES = 16;

// Reads of the image: [offset, offset + n) must lie inside the image and below 4 GiB.
class ImageReader {
 public:
  // A buffer larger than the limit is cut to 0xFFFFFFFF bytes, and reads past that fail even
  // though the buffer goes on.
  ImageReader(const void* buffer, UINTN size)
      : reader_(static_cast<const UINT8*>(buffer), size < MAX_IMAGE_OFFSET ? size : MAX_IMAGE_OFFSET) {}
  template <typename T>
  [[nodiscard]] bool At(UINT64 offset, T* out) const {
    return reader_.PeekAt(offset, out);
  }
  // An empty range is refused. Callers that hold an exclusive end test its last byte with
  // Readable(end - 1, 1), so they must make sure that end is at least 1.
  [[nodiscard]] bool Readable(UINT64 offset, UINT64 length) const { return length != 0 && reader_.Covers(offset, length); }
  [[nodiscard]] bool Copy(UINT64 offset, void* out, UINTN length) const {
    ByteReader sub = reader_.Sub(offset, length);
    // The size comparison turns a range that came back shorter than requested into a failure
    // instead of a partial copy.
    return sub.Size() == length && sub.Bytes(out, length);
  }

 private:
  ByteReader reader_;
};

// The four fields of the 40-byte section header that the checks and the digest need.
struct SectionHeader {
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
};

// `at` is the file offset of the header, whose first 8 bytes are the section name. On failure some
// fields of `s` may be unset.
bool ReadSection(const ImageReader& r, UINT64 at, SectionHeader* s) {
  return r.At(at + 8, &s->VirtualSize) && r.At(at + 12, &s->VirtualAddress) && r.At(at + 16, &s->SizeOfRawData) &&
         r.At(at + 20, &s->PointerToRawData);
}

// The debug directory's entries, up to and including the first CodeView entry, must all be
// readable. `adjust` is what a TE image stripped from its file positions.
EFI_STATUS CheckDebugDirectory(const ImageReader& r, UINT64 sectionTable, UINT32 sections, UINT32 dirVa, UINT32 dirSize,
                               UINT64 adjust) {
  if (dirSize == 0 && dirVa == 0) return EFI_SUCCESS;
  for (UINT32 i = 0; i < sections; ++i) {
    SectionHeader s;
    if (!ReadSection(r, sectionTable + static_cast<UINT64>(i) * IMAGE_SECTION_HEADER_SIZE, &s))
      return EFI_INVALID_PARAMETER;
    // Held in 64 bits so that adding VirtualSize below cannot wrap. A section whose VirtualSize is
    // 0 contains no address and is passed over.
    UINT64 start = s.VirtualAddress;
    if (dirVa < start || dirVa >= start + s.VirtualSize) continue;
    // Turns the directory's virtual address into a position in the buffer. For a section at
    // address 0x1000 with raw data at 0x200, address 0x11E4 gives 0x200 - 0x1000 + 0x11E4 = 0x3E4.
    // The sum is signed because the raw position may be smaller than the address and the stripped
    // bytes may exceed the rest.
    INT64 position = static_cast<INT64>(s.PointerToRawData) - static_cast<INT64>(s.VirtualAddress) +
                     static_cast<INT64>(dirVa) - static_cast<INT64>(adjust);
    // A position of 0 ends the check with success and no entry is read.
    if (position == 0) return EFI_SUCCESS;
    if (position < 0) return EFI_INVALID_PARAMETER;
    // Each step needs a whole entry, even when dirSize is not a multiple of 28: a size of 30 makes
    // the loop read two entries, 56 bytes in all.
    for (UINT64 at = 0; at < dirSize; at += DEBUG_DIRECTORY_ENTRY_SIZE) {
      UINT8 entry[DEBUG_DIRECTORY_ENTRY_SIZE];
      if (!r.Copy(static_cast<UINT64>(position) + at, entry, sizeof entry)) return EFI_INVALID_PARAMETER;
      // The entry's type is the little-endian 32-bit value at offset 12.
      UINT32 type = static_cast<UINT32>(entry[12]) | (static_cast<UINT32>(entry[13]) << 8) |
                    (static_cast<UINT32>(entry[14]) << 16) | (static_cast<UINT32>(entry[15]) << 24);
      if (type == IMAGE_DEBUG_TYPE_CODEVIEW) break;
    }
    // The first section that contains the address decides the result; later sections are not
    // tried.
    return EFI_SUCCESS;
  }
  // A directory address that lies in no section is accepted without reading any entry.
  return EFI_SUCCESS;
}

// Requires each section with raw data to start after the headers, both in memory and in the file,
// and to end inside the image. For a TE image the stored values still count the stripped bytes, so
// `adjust` is taken off first; PE images pass 0.
EFI_STATUS CheckSections(const ImageReader& r, UINT64 sectionTable, UINT32 sections, UINT64 sizeOfHeaders,
                         UINT64 adjust) {
  for (UINT32 i = 0; i < sections; ++i) {
    SectionHeader s;
    if (!ReadSection(r, sectionTable + static_cast<UINT64>(i) * IMAGE_SECTION_HEADER_SIZE, &s))
      return EFI_INVALID_PARAMETER;
    // Without raw data there is nothing to read, so the section's file pointer may hold any value.
    if (s.SizeOfRawData == 0) continue;
    // Must come before the subtractions, which are unsigned and would otherwise wrap to huge
    // values.
    if (s.VirtualAddress < adjust || s.PointerToRawData < adjust) return EFI_UNSUPPORTED;
    UINT64 va = s.VirtualAddress - adjust;
    UINT64 raw = s.PointerToRawData - adjust;
    if (va < sizeOfHeaders || raw < sizeOfHeaders) return EFI_UNSUPPORTED;
    // The sum is taken in 64 bits: raw 0xFFFFFFF8 plus size 0x10 gives 0x100000008 and is refused
    // below, where a 32-bit sum would wrap to 8. The size is not 0 here, so end - 1 is a valid
    // offset and testing the last byte covers the whole section.
    UINT64 end = raw + s.SizeOfRawData;
    if (end > MAX_IMAGE_OFFSET) return EFI_UNSUPPORTED;
    if (!r.Readable(end - 1, 1)) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Compares with a fixed set, not with the processor the driver runs on.
bool MachineSupported(UINT16 machine) {
  return machine == IMAGE_FILE_MACHINE_I386 || machine == IMAGE_FILE_MACHINE_X64 ||
         machine == IMAGE_FILE_MACHINE_EBC || machine == IMAGE_FILE_MACHINE_ARM64;
}

// Failed always names the stage being checked, so an early return leaves it at the stage that
// refused the image; it becomes None only on success. The other fields of `info` are filled once
// the header and machine checks have passed.
EFI_STATUS ValidateTe(const ImageReader& r, ImageInfo* info) {
  info->Failed = ImageCheck::TeHeader;
  UINT16 machine, strippedSize;
  UINT8 sections, subsystem;
  UINT32 baseOfCode, relocVa, relocSize, debugVa, debugSize;
  UINT64 imageBase;
  if (!r.At(2, &machine) || !r.At(4, &sections) || !r.At(5, &subsystem) || !r.At(6, &strippedSize) ||
      !r.At(12, &baseOfCode) || !r.At(16, &imageBase) || !r.At(24, &relocVa) || !r.At(28, &relocSize) ||
      !r.At(32, &debugVa) || !r.At(36, &debugSize))
    return EFI_INVALID_PARAMETER;
  // These two bounds keep the subtractions below from wrapping: adjust is at least 1 and
  // sizeOfHeaders at least 41.
  if (strippedSize <= TE_HEADER_SIZE || baseOfCode <= strippedSize) return EFI_UNSUPPORTED;
  // With 0x1C0 stripped bytes and code at 0x1000, adjust is 0x1C0 - 0x28 = 0x198 and sizeOfHeaders
  // is 0x1000 - 0x1C0 + 0x28 = 0xE68.
  UINT64 adjust = strippedSize - TE_HEADER_SIZE;
  UINT64 sizeOfHeaders = static_cast<UINT64>(baseOfCode) - strippedSize + TE_HEADER_SIZE;
  if (!r.Readable(sizeOfHeaders - 1, 1)) return EFI_INVALID_PARAMETER;
  if ((relocSize != 0 && relocVa == 0) || (debugSize != 0 && debugVa == 0)) return EFI_UNSUPPORTED;
  info->Failed = ImageCheck::Machine;
  if (!MachineSupported(machine)) return EFI_UNSUPPORTED;
  info->PeOffset = 0;
  info->IsTe = true;
  info->Machine = machine;
  info->ImageType = subsystem;
  // Byte p of the buffer was byte p + adjust before stripping, so the buffer's start belongs at
  // the image base plus adjust.
  info->ImageAddress = imageBase + adjust;
  info->SizeOfHeaders = static_cast<UINT32>(sizeOfHeaders);
  // A TE header has no fields for the image size or the section alignment, so both are reported as
  // 0.
  info->SizeOfImage = 0;
  info->SectionAlignment = 0;
  info->Failed = ImageCheck::Sections;
  EFI_STATUS status = CheckSections(r, TE_HEADER_SIZE, sections, sizeOfHeaders, adjust);
  if (EFI_ERROR(status)) return status;
  info->Failed = ImageCheck::DebugDirectory;
  if (debugSize != 0) status = CheckDebugDirectory(r, TE_HEADER_SIZE, sections, debugVa, debugSize, adjust);
  if (!EFI_ERROR(status)) info->Failed = ImageCheck::None;
  return status;
}

}  // namespace

// Checks run from the headers outward, because each stage relies on values bounded by the one
// before. Failed is set ahead of each stage and reset to None only at the end. For a PE image the
// other fields are filled before the machine, section and debug checks, so they may be set
// although the image is refused; callers must go by the status.
EFI_STATUS ValidateImage(const void* buffer, UINTN size, ImageInfo* info) {
  ImageReader r(buffer, size);
  info->Failed = ImageCheck::Headers;
  // These 64 bytes must exist even when the image has no DOS header.
  UINT8 dos[64];
  if (!r.Copy(0, dos, sizeof dos)) return EFI_INVALID_PARAMETER;
  // Stays 0 when there is no DOS signature, which means the PE or TE header is expected at the
  // start. Otherwise it comes from the four bytes at offset 60; the top byte is widened before its
  // shift, since shifting it as an int could reach the sign bit.
  UINT64 o = 0;
  if ((dos[0] | (dos[1] << 8)) == IMAGE_DOS_SIGNATURE)
    o = static_cast<UINT32>(dos[60] | (dos[61] << 8) | (dos[62] << 16)) | (static_cast<UINT32>(dos[63]) << 24);
  // Covers each header field read below at a fixed distance from `o`, the data directory entries
  // included. A shorter file is refused even if its own headers would fit.
  if (!r.Readable(o, 264)) return EFI_INVALID_PARAMETER;
  UINT16 sig16;
  UINT32 sig32;
  // The TE signature is 2 bytes long and the PE signature 4, so the same place is read in both
  // widths.
  if (!r.At(o, &sig16) || !r.At(o, &sig32)) return EFI_INVALID_PARAMETER;
  info->Failed = ImageCheck::Signature;
  if (sig16 == IMAGE_TE_SIGNATURE) return ValidateTe(r, info);
  if (sig32 != IMAGE_NT_SIGNATURE) return EFI_UNSUPPORTED;

  UINT16 magic, optionalHeaderSize, sections, machine, subsystem;
  UINT32 rvaCount, sizeOfImage, sizeOfHeaders, sectionAlignment;
  if (!r.At(o + 24, &magic) || !r.At(o + 20, &optionalHeaderSize) || !r.At(o + 6, &sections) ||
      !r.At(o + 4, &machine) || !r.At(o + 80, &sizeOfImage) || !r.At(o + 84, &sizeOfHeaders) ||
      !r.At(o + 56, &sectionAlignment) || !r.At(o + 92, &subsystem))
    return EFI_INVALID_PARAMETER;
  // fixedOptional is the size of the optional header up to the data directories. Its last four
  // bytes hold the directory count, hence the offsets 24 + 96 - 4 = 116 and 24 + 112 - 4 = 132.
  UINT64 fixedOptional, securityDir;
  if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    fixedOptional = 96;
    securityDir = o + PE32_SECURITY_DIRECTORY;
    if (!r.At(o + 116, &rvaCount)) return EFI_INVALID_PARAMETER;
  } else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    fixedOptional = 112;
    securityDir = o + PE32PLUS_SECURITY_DIRECTORY;
    if (!r.At(o + 132, &rvaCount)) return EFI_INVALID_PARAMETER;
  } else {
    return EFI_UNSUPPORTED;
  }
  info->Failed = ImageCheck::DataDirectories;
  if (rvaCount > MAX_DATA_DIRECTORIES) return EFI_UNSUPPORTED;
  // The optional header must end exactly after its directories: a PE32+ image with 16 of them
  // needs 112 + 128 = 240 bytes. The first comparison keeps the subtraction from wrapping.
  if (optionalHeaderSize < fixedOptional || optionalHeaderSize - fixedOptional != 8ULL * rvaCount)
    return EFI_UNSUPPORTED;

  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header.
  UINT64 table = o + 24 + optionalHeaderSize;
  info->Failed = ImageCheck::ImageSize;
  // The image must have room for more section headers than it declares. Comparing with `table`
  // first keeps the subtraction from wrapping.
  if (sizeOfImage <= table || (sizeOfImage - table) / IMAGE_SECTION_HEADER_SIZE <= sections) return EFI_UNSUPPORTED;
  // The headers must hold the whole section table. With the table at 0x188 and headers of 0x200
  // bytes, 0x78 / 40 allows up to 3 sections.
  if (sizeOfHeaders <= table || sizeOfHeaders >= sizeOfImage ||
      (sizeOfHeaders - table) / IMAGE_SECTION_HEADER_SIZE < sections)
    return EFI_UNSUPPORTED;
  if (!r.Readable(sizeOfHeaders - 1, 1)) return EFI_INVALID_PARAMETER;

  info->Failed = ImageCheck::SecurityDirectory;
  // The security directory is entry 4, so it exists only when there are at least 5 entries.
  if (rvaCount > 4) {
    UINT32 va, dirSize;
    if (!r.At(securityDir, &va) || !r.At(securityDir + 4, &dirSize)) return EFI_INVALID_PARAMETER;
    if (dirSize != 0) {
      // The address in this directory is a file offset, so it can be tested against the file
      // directly. That the table is also the file's tail is checked only when the digest is laid
      // out.
      UINT64 end = static_cast<UINT64>(va) + dirSize;
      if (end > MAX_IMAGE_OFFSET) return EFI_UNSUPPORTED;
      if (!r.Readable(end - 1, 1)) return EFI_INVALID_PARAMETER;
    }
  }

  info->PeOffset = static_cast<UINT32>(o);
  info->IsTe = false;
  info->Machine = machine;
  info->ImageType = subsystem;
  info->SizeOfImage = sizeOfImage;
  info->SectionAlignment = sectionAlignment;
  info->SizeOfHeaders = sizeOfHeaders;
  // PE32 keeps a 32-bit image base at offset 52; PE32+ has a 64-bit one at offset 48.
  if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    UINT32 base;
    if (!r.At(o + 52, &base)) return EFI_INVALID_PARAMETER;
    info->ImageAddress = base;
  } else {
    UINT64 base;
    if (!r.At(o + 48, &base)) return EFI_INVALID_PARAMETER;
    info->ImageAddress = base;
  }
  info->Failed = ImageCheck::Machine;
  if (!MachineSupported(machine)) return EFI_UNSUPPORTED;
  info->Failed = ImageCheck::Sections;
  EFI_STATUS status = CheckSections(r, table, sections, sizeOfHeaders, 0);
  if (EFI_ERROR(status)) return status;
  info->Failed = ImageCheck::DebugDirectory;
  if (rvaCount > 6) {
    // The debug directory is entry 6, two 8-byte entries after the security directory.
    UINT64 debugDir = securityDir + 16;
    UINT32 va, dirSize;
    if (!r.At(debugDir, &va) || !r.At(debugDir + 4, &dirSize)) return EFI_INVALID_PARAMETER;
    if (dirSize != 0) status = CheckDebugDirectory(r, table, sections, va, dirSize, 0);
  }
  if (!EFI_ERROR(status)) info->Failed = ImageCheck::None;
  return status;
}

// Clearing alone is not enough, because index 0 is SHA-1; HASH_NONE marks the digest as absent.
void ResetImageDigest() {
  ZeroMem(&gVerify.Digest, sizeof gVerify.Digest);
  gVerify.Digest.AlgorithmIndex = HASH_NONE;
}

namespace {

// Regions in hashing order, with Offset and Length as parallel arrays. Start it zeroed and set
// Limit before the first Add.
struct Regions {
  UINT64 Offset[MAX_HASH_REGIONS];
  UINTN Length[MAX_HASH_REGIONS];
  UINTN Count;
  UINT64 Limit;  // the file size
  // Takes the half-open range [from, to). An empty range is accepted and uses a slot; a reversed
  // one, one past the file or one too many fails.
  [[nodiscard]] bool Add(UINT64 from, UINT64 to) {
    if (to < from || to > Limit) return false;
    if (Count == MAX_HASH_REGIONS) return false;
    Offset[Count] = from;
    Length[Count] = to - from;
    ++Count;
    return true;
  }
};

// Lays out the Authenticode regions of the current image (offsets into it).
bool LayOutRegions(const CurrentImage& image, SectionHeader** sorted, Regions* regions) {
  // Works from the raw buffer again, so each header read is bounds-checked here as well.
  ImageReader r(image.Buffer, image.Size);
  const UINT64 h = image.PeOffset;
  const UINT64 fileSize = image.Size;
  UINT16 magic, optionalHeaderSize, sections;
  UINT32 rvaCount, sizeOfHeaders;
  if (!r.At(h + 24, &magic) || !r.At(h + 20, &optionalHeaderSize) || !r.At(h + 6, &sections) ||
      !r.At(h + 84, &sizeOfHeaders))
    return false;
  UINT64 sd;
  if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    sd = PE32_SECURITY_DIRECTORY;
    if (!r.At(h + 116, &rvaCount)) return false;
  } else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    sd = PE32PLUS_SECURITY_DIRECTORY;
    if (!r.At(h + 132, &rvaCount)) return false;
  } else {
    return false;
  }
  regions->Limit = fileSize;
  UINT32 certVa = 0, certSize = 0;
  if (rvaCount > 4 && (!r.At(h + sd, &certVa) || !r.At(h + sd + 4, &certSize))) return false;

  // The first region stops at the 4-byte checksum field at h + 88. Signing a file changes the
  // checksum, so the digest leaves it out.
  if (!regions->Add(0, h + 88)) return false;
  if (rvaCount <= 4) {
    if (!regions->Add(h + 92, sizeOfHeaders)) return false;
  } else {
    // The 8-byte security directory entry is skipped too, since adding a signature rewrites it. In
    // a PE32+ image the regions are h + 92 to h + 168 and h + 176 to the end of the headers.
    if (!regions->Add(h + 92, h + sd) || !regions->Add(h + sd + 8, sizeOfHeaders)) return false;
  }

  if (static_cast<UINT64>(sections) * IMAGE_SECTION_HEADER_SIZE > fileSize) return false;
  // The array is stored in the caller's pointer at once, so HashImage can free it on the failure
  // returns below too.
  if (sections != 0) {
    *sorted = static_cast<SectionHeader*>(PoolAllocate(sizeof(SectionHeader) * sections));
    if (*sorted == nullptr) return false;
  }
  UINT64 table = h + 24 + optionalHeaderSize;
  for (UINT32 i = 0; i < sections; ++i) {
    SectionHeader s;
    // ReadSection touches only bytes 8 to 23 of the header; the second test demands all 40.
    if (!ReadSection(r, table + static_cast<UINT64>(i) * IMAGE_SECTION_HEADER_SIZE, &s) ||
        !r.Readable(table + static_cast<UINT64>(i) * IMAGE_SECTION_HEADER_SIZE, IMAGE_SECTION_HEADER_SIZE))
      return false;
    // Stable insertion by PointerToRawData.
    UINT32 j = i;
    // The strict comparison leaves sections with equal file positions in table order.
    while (j > 0 && (*sorted)[j - 1].PointerToRawData > s.PointerToRawData) {
      (*sorted)[j] = (*sorted)[j - 1];
      --j;
    }
    (*sorted)[j] = s;
  }
  // A running count of bytes, not a file position: two sections that share the same raw data count
  // twice. Any remaining data is hashed from this count onward, so headers of 0x200 and two
  // sections of 0x200 put its start at 0x600.
  UINT64 hashed = sizeOfHeaders;
  for (UINT32 i = 0; i < sections; ++i) {
    const SectionHeader& s = (*sorted)[i];
    if (s.SizeOfRawData == 0) continue;
    UINT64 end = static_cast<UINT64>(s.PointerToRawData) + s.SizeOfRawData;
    if (end > fileSize) return false;
    if (!regions->Add(s.PointerToRawData, end)) return false;
    hashed += s.SizeOfRawData;
    if (hashed > fileSize) return false;
  }

  if (certSize != 0) {
    // The certificate table must be the file's tail and lie after every hashed byte: anything
    // else would leave bytes of the file outside the digest.
    UINT64 certEnd = static_cast<UINT64>(certVa) + certSize;
    if (certEnd != fileSize || certVa < hashed) return false;
    // Data between the counted bytes and the certificate table gets its own region. When there is
    // none, no slot is used.
    if (certVa > hashed && !regions->Add(hashed, certVa)) return false;
  } else if (fileSize > hashed) {
    // Without a certificate table the rest of the file is hashed up to its end.
    if (!regions->Add(hashed, fileSize)) return false;
  }
  return true;
}

}  // namespace

// Digests the current image in gVerify.Image with the given algorithm. The old digest is dropped
// first and the new one is stored only after the service succeeds, so each failure leaves
// HASH_NONE behind.
bool HashImage(UINT32 index) {
  ResetImageDigest();
  if (index >= HASH_ALGORITHM_COUNT || gVerify.Service == nullptr) return false;
  const HashAlgorithm& algorithm = kHashAlgorithms[index];
  Regions regions{};
  SectionHeader* sorted = nullptr;
  bool ok = LayOutRegions(gVerify.Image, &sorted, &regions);
  // Freed before `ok` is looked at, because the layout can fail after allocating.
  if (sorted != nullptr) PoolFree(sorted);
  if (!ok) return false;
  UINT64 addresses[MAX_HASH_REGIONS];
  // The service takes absolute addresses, while the layout holds offsets into the buffer.
  for (UINTN i = 0; i < regions.Count; ++i)
    addresses[i] = reinterpret_cast<UINT64>(gVerify.Image.Buffer) + regions.Offset[i];
  // Large enough for the longest digest in the table, SHA-512. Being local, it keeps a failed call
  // from touching the stored digest.
  UINT8 digest[64] = {};
  EFI_STATUS status = gVerify.Service->HashRegions(gVerify.Service, algorithm.HashGuid, regions.Count, addresses,
                                                   regions.Length, digest);
  if (EFI_ERROR(status)) return false;
  gVerify.Digest.AlgorithmIndex = index;
  gVerify.Digest.Size = algorithm.DigestSize;
  gVerify.Digest.SignatureType = *algorithm.SignatureType;
  CopyMem(gVerify.Digest.Digest, digest, algorithm.DigestSize);
  return true;
}
