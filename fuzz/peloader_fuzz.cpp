// The PE32+ loader's header parsing, mapping and export lookup on arbitrary bytes: never reads or
// writes outside the file or the image buffer, and what it accepts is consistent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "sim/loader/PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> file(data, size);
  sim::pe::Headers headers;
  if (sim::pe::Parse(file, headers)) return 0;
  // Accepted headers describe a layout inside the file and the image.
  if (headers.SizeOfHeaders > size || headers.SizeOfHeaders > headers.SizeOfImage) std::abort();
  for (const auto& s : headers.Sections) {
    if (s.SizeOfRawData != 0 && uint64_t{s.PointerToRawData} + s.SizeOfRawData > size) std::abort();
    if (uint64_t{s.VirtualAddress} + s.VirtualSize > headers.SizeOfImage) std::abort();
  }
  if (headers.SizeOfImage > (16u << 20)) return 0;  // keep runs fast; the bounds are checked above
  std::vector<uint8_t> image(headers.SizeOfImage);
  const uint64_t loadAddress = 0x10000000;
  // Relocations may legitimately patch any bytes of the image, headers included, so the mapped
  // contents are not compared; the sanitizers judge the accesses.
  (void)sim::pe::Map(file, headers, image, loadAddress);
  std::string error;
  if (auto rva = sim::pe::FindExport(image, headers, "HwAccessBinding", &error))
    if (*rva >= image.size()) std::abort();
  return 0;
}
