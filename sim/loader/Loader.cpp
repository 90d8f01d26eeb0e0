/*
 * Turns the bytes of a PE32+ image into a runnable copy in this process. LoadImage parses the
 * headers, maps memory, has pe::Map fill and relocate it, and looks up the hardware-table export
 * last, because that search reads the mapped layout. The resulting LoadedImage owns the mapping,
 * so the entry point and binding pointers it hands out die with it.
 */
#include "sim/loader/Loader.h"

#include <sys/mman.h>

#include <fstream>
#include <iterator>

namespace sim {

LoadedImage::~LoadedImage() {
  if (base_) munmap(base_, mapped_);
}

// Stores only the pointer, so the table must stay alive while image code may read it.
bool LoadedImage::BindHardware(const HW_ACCESS_TABLE* table) {
  if (!binding_) return false;
  *binding_ = table;
  return true;
}

EFI_IMAGE_ENTRY_POINT LoadedImage::EntryPoint() const {
  return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(static_cast<uint8_t*>(base_) + headers_.AddressOfEntryPoint);
}

LoadResult LoadImage(std::span<const uint8_t> file, std::string name) {
  LoadResult result;
  auto refuse = [&](const std::string& why) {
    result.error = name + ": " + why;
    return std::move(result);
  };
  pe::Headers headers;
  if (auto error = pe::Parse(file, headers)) return refuse(*error);

  // Below 2 GiB (as firmware memory below 4 GiB is), and so never at the 0x180000000 base the
  // images are linked for: every load runs relocated.
  const size_t page = 4096;
  // Rounds up to whole pages: 0x2100 bytes become 0x3000. The span below still covers exactly
  // SizeOfImage, as pe::Map requires.
  const size_t mapped = (headers.SizeOfImage + page - 1) / page * page;
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (base == MAP_FAILED) return refuse("cannot map " + std::to_string(mapped) + " bytes below 2 GiB");
  // Once base_ and mapped_ are set, a later refusal unmaps the memory through the destructor.
  std::unique_ptr<LoadedImage> image(new LoadedImage());
  image->name_ = name;
  image->base_ = base;
  image->mapped_ = mapped;
  image->headers_ = headers;
  std::span<uint8_t> bytes(static_cast<uint8_t*>(base), headers.SizeOfImage);
  if (reinterpret_cast<uintptr_t>(base) == headers.ImageBase) return refuse("mapped at the preferred base");
  if (auto error = pe::Map(file, headers, bytes, reinterpret_cast<uintptr_t>(base))) return refuse(*error);

  std::string exportError;
  if (auto rva = pe::FindExport(bytes, headers, HW_ACCESS_EXPORT_NAME, &exportError)) {
    // A pointer needs 8 bytes: at SizeOfImage 0x3000 the last accepted RVA is 0x2FF8.
    if (*rva > headers.SizeOfImage - sizeof(void*)) return refuse("HwAccessBinding lies at the end of the image");
    if (*rva % alignof(const HW_ACCESS_TABLE*) != 0) return refuse("HwAccessBinding is not pointer aligned");
    image->binding_ = reinterpret_cast<const HW_ACCESS_TABLE**>(bytes.data() + *rva);
  } else if (!exportError.empty()) {
    return refuse(exportError);
  }
  result.image = std::move(image);
  return result;
}

LoadResult LoadImageFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {nullptr, path + ": cannot open"};
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return LoadImage(bytes, path);
}

}  // namespace sim
