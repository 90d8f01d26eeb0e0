// Header validation and the Authenticode digest: malformed images as a table of mutations of a
// sound one, the region list's layout and limit, and digests that must equal those of pesign and
// osslsigncode on every image these tests build.
#include "imageauth/VerifyTest.h"

namespace imageauthtest {
namespace {

using namespace sim::testimages;

// Calls ValidateImage and HashImage directly, with gVerify filled by hand, so the results depend
// on the image and the simulated service alone.
class PeImageTest : public sim::PlatformTest {
 protected:
  // The digest of `image` with algorithm `index` as the driver computes it (hex), or "" when
  // HashImage fails.
  std::string DriverDigest(const Bytes& image, UINT32 index) {
    // The reset must come first, since the service and the image are set in the state it clears.
    VerifyStateReset();
    gVerify.Service = service_.Interface();
    // The member copy keeps the bytes alive after the call, so Regions() can still compare
    // addresses with its start.
    image_ = image;
    gVerify.Image = {image_.data(), image_.size(), PeOffset(image_)};
    if (!HashImage(index)) return "";
    EXPECT_EQ(gVerify.Digest.AlgorithmIndex, index);
    return Hex(Bytes(gVerify.Digest.Digest, gVerify.Digest.Digest + gVerify.Digest.Size));
  }
  // Turns the addresses of the latest hash call into offsets in image_, paired with their lengths.
  // Call it only after a DriverDigest that reached the service, since it takes the last recorded
  // call.
  std::vector<std::pair<uint64_t, uint64_t>> Regions() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const auto& call = service_.HashCalls().back();
    for (size_t i = 0; i < call.addresses.size(); ++i)
      out.emplace_back(call.addresses[i] - reinterpret_cast<uint64_t>(image_.data()), call.lengths[i]);
    return out;
  }
  // Tests that need only the status can leave `info` out; a local one then takes the results.
  EFI_STATUS Validate(const Bytes& image, ImageInfo* info = nullptr) {
    ImageInfo local;
    return ValidateImage(image.data(), image.size(), info ? info : &local);
  }

  sim::SignatureVerificationService service_{platform()};
  Bytes image_;
};

// The image is a function, so it is built when its test runs and not while the table is being
// initialised.
struct Mutation {
  const char* name;
  std::function<Bytes()> image;
  EFI_STATUS expected;
  ImageCheck check = ImageCheck::None;  // where the validation stopped
};

// Builds a sound image and hands it to `change` along with the offset of its PE header, to which
// the field offsets in the table are added.
Bytes Mutated(std::function<void(Bytes&, uint32_t o)> change, PeDesign design = {}) {
  Bytes b = BuildPe(design);
  change(b, PeOffset(b));
  return b;
}

// Offsets here follow the PE32+ layout: 24 + 112 + 128 leads past 16 directories to the first
// section header, where +8 is VirtualSize, +16 SizeOfRawData and +20 PointerToRawData. Each
// refused image names the stage expected to stop it, so a mutation caught too early by another
// check fails its test.
const Mutation kMutations[] = {
    {"SoundPe32Plus", [] { return BuildPe({}); }, EFI_SUCCESS},
    {"SoundPe32", [] { return BuildPe({.pe32plus = false, .machine = 0x014C}); }, EFI_SUCCESS},
    {"NoMzHeaderAtZero", [] { return BuildPe({.dosHeader = false}); }, EFI_SUCCESS},
    {"SoundTe", [] { return BuildTe({}); }, EFI_SUCCESS},
    {"DebugDirectory", [] { return BuildPe({.debugDirectory = true}); }, EFI_SUCCESS},
    {"Itanium", [] { return BuildPe({.machine = 0x0200}); }, EFI_UNSUPPORTED, ImageCheck::Machine},
    {"ArmThumb2", [] { return BuildPe({.machine = 0x01C4}); }, EFI_UNSUPPORTED, ImageCheck::Machine},
    {"Arm64", [] { return BuildPe({.machine = 0xAA64}); }, EFI_SUCCESS},
    {"NotPe", [] { return Mutated([](Bytes& b, uint32_t o) { b[o] = 'X'; }); }, EFI_UNSUPPORTED, ImageCheck::Signature},
    {"BadMagic", [] { return Mutated([](Bytes& b, uint32_t o) { Put16(b, o + 24, 0x107); }); }, EFI_UNSUPPORTED, ImageCheck::Signature},
    {"SeventeenDirectories", [] { return BuildPe({.numberOfRvaAndSizes = 17}); }, EFI_UNSUPPORTED, ImageCheck::DataDirectories},
    {"OptionalHeaderSizeMismatch", [] { return Mutated([](Bytes& b, uint32_t o) { Put16(b, o + 20, 112 + 8 * 15); }); },
     EFI_UNSUPPORTED, ImageCheck::DataDirectories},
    {"HeadersAsLargeAsImage",
     [] { return Mutated([](Bytes& b, uint32_t o) { Put32(b, o + 84, Get32(b, o + 80)); }); }, EFI_UNSUPPORTED, ImageCheck::ImageSize},
    {"HeadersBeforeSectionTable", [] { return Mutated([](Bytes& b, uint32_t o) { Put32(b, o + 84, o + 100); }); },
     EFI_UNSUPPORTED, ImageCheck::ImageSize},
    {"TooManySectionsForImage",
     [] { return Mutated([](Bytes& b, uint32_t o) { Put16(b, o + 6, 200); }); }, EFI_UNSUPPORTED, ImageCheck::ImageSize},
    {"Truncated", [] { Bytes b = BuildPe({}); b.resize(300); return b; }, EFI_INVALID_PARAMETER, ImageCheck::Headers},
    {"LfanewBeyondFile", [] { return Mutated([](Bytes& b, uint32_t) { Put32(b, 60, 0xFFFFFFF0); }); },
     EFI_INVALID_PARAMETER, ImageCheck::Headers},
    {"SectionBeyondFile",
     [] { return Mutated([](Bytes& b, uint32_t o) { Put32(b, o + 24 + 112 + 128 + 16, 0x10000); }); },
     EFI_INVALID_PARAMETER, ImageCheck::Sections},
    {"SectionRawWraps",
     [] {
       // 0xFFFFFFF8 + 0x10 is 0x100000008, which exceeds the 32-bit limit. Added in 32 bits it
       // would be 8 and look like an offset inside the file.
       return Mutated([](Bytes& b, uint32_t o) {
         Put32(b, o + 24 + 112 + 128 + 16, 0x10);
         Put32(b, o + 24 + 112 + 128 + 20, 0xFFFFFFF8);
       });
     },
     EFI_UNSUPPORTED, ImageCheck::Sections},
    {"SectionInsideHeaders", [] { return Mutated([](Bytes& b, uint32_t o) { Put32(b, o + 24 + 112 + 128 + 20, 0x100); }); },
     EFI_UNSUPPORTED, ImageCheck::Sections},
    {"EmptySectionAnywhere",
     [] {
       // The pointer lies far outside the file, but with a raw size of 0 the section check skips
       // it.
       return Mutated([](Bytes& b, uint32_t o) {
         Put32(b, o + 24 + 112 + 128 + 16, 0);
         Put32(b, o + 24 + 112 + 128 + 20, 0xFFFFFFF0);
       });
     },
     EFI_SUCCESS},
    {"SecurityDirectoryBeyondFile",
     [] {
       // The table would start at the end of the file and run 16 bytes past it. The sum stays
       // below 4 GiB, so the status is EFI_INVALID_PARAMETER, unlike in the wrapping case below.
       Bytes b = BuildPe({});
       Put32(b, SecurityDirectory(b), static_cast<uint32_t>(b.size()));
       Put32(b, SecurityDirectory(b) + 4, 16);
       return b;
     },
     EFI_INVALID_PARAMETER, ImageCheck::SecurityDirectory},
    {"SecurityDirectoryWraps",
     [] {
       // 0xFFFFFFF0 + 0x20 is 0x100000010, beyond the 32-bit limit, so the image is refused before
       // any byte of the table is looked for.
       Bytes b = BuildPe({});
       Put32(b, SecurityDirectory(b), 0xFFFFFFF0);
       Put32(b, SecurityDirectory(b) + 4, 0x20);
       return b;
     },
     EFI_UNSUPPORTED, ImageCheck::SecurityDirectory},
    // The debug directory says 2 entries but the second runs past the end of the file.
    {"DebugEntryPastEnd",
     [] {
       PeDesign design{.sections = {Section{Bytes(300, 0xC3), 0x1000, std::nullopt, 0x200}}, .debugDirectory = true};
       Bytes b = BuildPe(design);
       uint32_t o = PeOffset(b);
       // o + 136 is the first data directory (24 + 112) and 48 more bytes lead to entry 6, the
       // debug directory. The address is 0x11E4, so the first entry fills the section's last 28
       // bytes.
       Put32(b, o + 136 + 48, 0x1000 + 0x200 - 28);  // the last 28 bytes of the section's raw data
       // 56 bytes are two entries of 28. The first is no CodeView entry, so the check goes on to
       // the second and fails there.
       Put32(b, o + 136 + 52, 56);
       Put32(b, o + 24 + 112 + 128 + 8, 0x1000);  // VirtualSize covers the second entry too
       return b;
     },
     EFI_INVALID_PARAMETER, ImageCheck::DebugDirectory},
    {"TeStrippedTooSmall", [] { Bytes b = BuildTe({}); Put16(b, 6, 40); return b; }, EFI_UNSUPPORTED, ImageCheck::TeHeader},
    {"TeCodeBeforeStripped", [] { Bytes b = BuildTe({}); Put32(b, 12, 8); return b; }, EFI_UNSUPPORTED, ImageCheck::TeHeader},
    {"TeRelocationsWithoutAddress", [] { Bytes b = BuildTe({}); Put32(b, 28, 8); return b; }, EFI_UNSUPPORTED, ImageCheck::TeHeader},
    {"TeHeadersBeyondFile", [] { Bytes b = BuildTe({}); Put32(b, 12, 0x100000); return b; }, EFI_INVALID_PARAMETER, ImageCheck::TeHeader},
};

class ValidationTest : public PeImageTest, public ::testing::WithParamInterface<Mutation> {};

TEST_P(ValidationTest, Status) {
  ImageInfo info;
  EXPECT_EQ(Validate(GetParam().image(), &info), GetParam().expected);
  // Several stages return the same status, so the stage is compared as well; for an accepted image
  // it must be None.
  EXPECT_EQ(info.Failed, GetParam().check);
}

// Lets a failing test print the case's name instead of the bytes of the structure.
void PrintTo(const Mutation& m, std::ostream* os) { *os << m.name; }
INSTANTIATE_TEST_SUITE_P(Images, ValidationTest, ::testing::ValuesIn(kMutations),
                         [](const ::testing::TestParamInfo<Mutation>& i) { return std::string(i.param.name); });

TEST_F(PeImageTest, ValidationReportsImageAddressAndType) {
  ImageInfo info;
  // The subsystem and base are given explicitly, so the expected values come from this design and
  // not from the builder's defaults.
  ASSERT_EQ(Validate(BuildPe({.pe32plus = false, .machine = 0x014C, .subsystem = 10, .imageBase = 0x400000}), &info),
            EFI_SUCCESS);
  EXPECT_EQ(info.ImageAddress, 0x400000u);
  EXPECT_EQ(info.ImageType, 10);
  EXPECT_FALSE(info.IsTe);
  // TE: ImageBase + StrippedSize - 40.
  Bytes te = BuildTe({.imageBase = 0x10000000});
  // The same `info` is used again, so IsTe must be overwritten and not just left at its earlier
  // value.
  ASSERT_EQ(Validate(te, &info), EFI_SUCCESS);
  EXPECT_TRUE(info.IsTe);
  // With 0x1C0 stripped bytes, for example, the result would be 0x10000000 + 0x1C0 - 0x28 =
  // 0x10000198.
  EXPECT_EQ(info.ImageAddress, 0x10000000u + (te[6] | (te[7] << 8)) - 40);
}

// Our digests against the tools', on the signed images the tools produce (the digest leaves the
// certificate table out, so it is the image's own).
struct DigestCase {
  const char* name;
  PeDesign design;
  // pesign hashes the sections in table order; Authenticode (and osslsigncode, and we) in file
  // order, so pesign is asked only where the two orders are the same.
  bool askPesign = true;
};
// The cases vary what the layout depends on: header format, number and size of sections, data
// after the last section, a section without raw data, and a table order that differs from the file
// order. In the last case the first table entry lies at 0x400 and the second at 0x200.
const DigestCase kDigestCases[] = {
    {"Pe32Plus", {}},
    {"Pe32", {.pe32plus = false, .machine = 0x014C}},
    {"ThreeSections", {.sections = {Section{Bytes(700, 1)}, Section{Bytes(0x400, 2)}, Section{Bytes(5, 3)}}}},
    {"TrailingData", {.trailing = Bytes(13, 0x5A)}},
    {"UninitialisedSection", {.sections = {Section{Bytes(64, 1)}, Section{{}, 0x2000, std::nullopt, 0}, Section{Bytes(64, 3)}}}},
    {"SectionsOutOfFileOrder",
     {.sections = {Section{Bytes(0x200, 1), 0, 0x400}, Section{Bytes(0x200, 2), 0, 0x200}}},
     false},
};

class ToolDigestTest : public PeImageTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(ToolDigestTest, EqualsOsslsigncodeAndPesign) {
  const Bytes image = BuildPe(GetParam().design);
  // In the order of kHashAlgorithms, because the loop index picks both the tool's hash name and
  // the driver's algorithm.
  const char* hashes[] = {"sha1", "sha256", "sha384", "sha512"};
  for (UINT32 index = 0; index < 4; ++index) {
    Bytes signedImage = Kit().SignOsslsigncode(image, "leaf", hashes[index]);
    // Both sides digest the same signed file, so any change the signing tool made to the image
    // affects both alike.
    EXPECT_EQ(DriverDigest(signedImage, index), Kit().OsslsigncodeDigest(signedImage, hashes[index])) << hashes[index];
    // Index 1 is SHA-256, the only algorithm compared with pesign here.
    if (index == 1 && GetParam().askPesign) {
      EXPECT_EQ(DriverDigest(signedImage, 1), Kit().PesignDigest(signedImage));
      // The unsigned image has no certificate table, so this covers the branch that hashes the
      // rest of the file to its end.
      EXPECT_EQ(DriverDigest(image, 1), Kit().PesignDigest(image)) << "unsigned";
      // A second signing tool checks that the layout does not depend on how one tool attaches its
      // certificate table.
      Bytes sbsigned = Kit().SignSbsign(image, "leaf");
      EXPECT_EQ(DriverDigest(sbsigned, 1), Kit().PesignDigest(sbsigned)) << "sbsign";
    }
  }
}

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Images, ToolDigestTest, ::testing::ValuesIn(kDigestCases),
                         [](const ::testing::TestParamInfo<DigestCase>& i) { return std::string(i.param.name); });

TEST_F(PeImageTest, RegionsSkipChecksumAndSecurityDirectoryAndOrderSectionsByFilePosition) {
  // Two sections at the same file position are hashed in table order; an empty one adds nothing.
  PeDesign design{.sections = {Section{Bytes(0x200, 1), 0, 0x400}, Section{Bytes(0x200, 2), 0, 0x400},
                           Section{{}, 0x100, 0x200, 0}},
              .trailing = Bytes(0x30, 9)};
  Bytes image = BuildPe(design);
  ASSERT_NE(DriverDigest(image, 1), "");
  // The header size is read from the image, so the expected regions follow the builder's layout.
  const uint64_t o = PeOffset(image), headers = Get32(image, o + 84);
  // The gaps are the checksum at o + 88 to o + 92 and the security entry at o + 168 to o + 176.
  // Both sections appear at 0x400 with 0x200 bytes each. The trailing region starts at headers +
  // 0x400 because the layout adds up section sizes, counting the shared bytes twice.
  std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {0, o + 88}, {o + 92, 168 - 92}, {o + 176, headers - o - 176}, {0x400, 0x200}, {0x400, 0x200},
      {headers + 0x400, image.size() - headers - 0x400}};
  EXPECT_EQ(Regions(), expected);
}

TEST_F(PeImageTest, FourDirectoriesHashTheHeaderAfterTheChecksumAsOneRegion) {
  Bytes image = BuildPe({.numberOfRvaAndSizes = 4});
  ASSERT_NE(DriverDigest(image, 2), "");
  // With only 4 directories there is no security entry to skip, so one region runs from the end of
  // the checksum to the end of the headers at 0x200.
  EXPECT_EQ(Regions()[1], (std::pair<uint64_t, uint64_t>{PeOffset(image) + 92, 0x200 - PeOffset(image) - 92}));
  // Two header regions and the one section.
  EXPECT_EQ(Regions().size(), 3u);
}

TEST_F(PeImageTest, AtMostTwentySevenRegions) {
  // Three header regions, the sections and the data between the last section and the
  // certificate table: 23 sections need 27 regions, 24 need 28.
  for (int sections : {23, 24}) {
    PeDesign design;
    design.sections.assign(sections, Section{Bytes(16, 0xCC)});
    // These bytes leave a gap before the certificate table, which costs the one region beyond
    // headers and sections.
    design.trailing = Bytes(8, 7);
    Bytes image = WithCertificateTable(BuildPe(design), {WinCertPkcs(Bytes(16, 0x30))});
    // Only success or failure matters here: 3 + 23 + 1 = 27 regions fit, and one more section
    // makes the layout fail.
    EXPECT_EQ(DriverDigest(image, 1) != "", sections == 23) << sections;
  }
}

TEST_F(PeImageTest, CertificateTableMustBeTheFileTail) {
  Bytes image = Kit().SignSbsign(BuildPe({}), "leaf");
  // The signed image must digest first, so that the failures below come from the changes made to
  // it.
  ASSERT_NE(DriverDigest(image, 1), "");
  // Bytes after the table would be hashed by no region.
  Bytes extra = image;
  // The table now ends 16 bytes before the end of the file, so it is no longer the tail.
  extra.resize(extra.size() + 16, 0xEE);
  EXPECT_EQ(DriverDigest(extra, 1), "");
  // A table overlapping the section data.
  Bytes overlap = image;
  // The size is set to match the new start, so the table still ends with the file and only the
  // overlap with hashed bytes can cause the refusal.
  Put32(overlap, SecurityDirectory(overlap), 0x300);
  Put32(overlap, SecurityDirectory(overlap) + 4, static_cast<uint32_t>(overlap.size() - 0x300));
  EXPECT_EQ(DriverDigest(overlap, 1), "");
  // A failed digest leaves no digest behind.
  EXPECT_EQ(gVerify.Digest.Size, 0u);
  EXPECT_EQ(gVerify.Digest.AlgorithmIndex, HASH_NONE);
}

TEST_F(PeImageTest, SectionArrayAllocationFailure) {
  Bytes image = BuildPe({});
  // HashImage's own allocation is the array of sorted sections. When it fails, the layout stops,
  // there is nothing to free and the service is not called.
  platform().Faults().FailNextAllocation();
  EXPECT_EQ(DriverDigest(image, 1), "");
  EXPECT_TRUE(sim::NothingOutstanding(platform()));
}

}  // namespace
}  // namespace imageauthtest
