/*
 * Builds PE and TE images byte by byte, edits their certificate tables, and runs command-line
 * signing tools on them. An image is laid out first; its headers and section bytes are then both
 * written from that one layout, so they agree. The signing kit passes everything through files in
 * its scratch folder, found again by certificate name, so an issuer or signer must be made before
 * it is used. One counter in the kit numbers both temporary files and certificate serials. A tool
 * that fails generally surfaces as an exception carrying its output.
 */
#include "sim/services/TestImages.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim::testimages {

namespace {

constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
// Where the PE header goes when there is a DOS header. BuildTe counts it among the stripped bytes
// whatever `dosHeader` says.
constexpr uint32_t kPeOffset = 0x80;

// Rounds up to a multiple of `a`: 300 with 0x200 gives 512, and 0 stays 0. The sum is done in 64
// bits, but the result is cut to 32.
uint32_t AlignUp(uint64_t v, uint32_t a) { return static_cast<uint32_t>((v + a - 1) / a * a); }

// Little-endian like Put16 and Put32, but it does not grow the buffer: the caller must already
// have at + 8 bytes.
void Put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Only ever grows the buffer, filling with zeros, so writes may arrive in any order without losing
// earlier bytes.
void Ensure(Bytes& b, size_t size) {
  if (b.size() < size) b.resize(size, 0);
}

struct Layout {
  uint32_t va;
  uint32_t raw;
  uint32_t rawSize;
  uint32_t vsize;
};

// The sections' addresses; raw == virtual when `flat` (what a TE image needs).
std::vector<Layout> LayOut(const PeDesign& design, uint32_t sizeOfHeaders, bool flat) {
  std::vector<Layout> out;
  uint32_t va = kSectionAlignment;
  uint32_t raw = flat ? va : sizeOfHeaders;
  for (const Section& s : design.sections) {
    Layout l;
    // A virtual size of 0 means "use the data's size", whereas the two optional raw fields can be
    // set to an explicit 0.
    l.vsize = s.virtualSize ? s.virtualSize : static_cast<uint32_t>(s.data.size());
    l.rawSize = s.sizeOfRawData ? *s.sizeOfRawData : AlignUp(s.data.size(), kFileAlignment);
    l.va = va;
    l.raw = s.pointerToRawData ? *s.pointerToRawData : raw;
    out.push_back(l);
    // An empty section is counted as one byte so that the next one still gets its own address.
    // With the default 300 bytes at 0x1000, the next section lands at 0x2000.
    va = AlignUp(static_cast<uint64_t>(va) + (l.vsize ? l.vsize : 1), kSectionAlignment);
    // In a PE layout an overridden raw pointer or size also moves the sections after it, since
    // they continue from its end.
    raw = flat ? va : l.raw + l.rawSize;
  }
  return out;
}

// Fills one 40-byte section header. The name is copied without growing the buffer, so the table's
// space must exist beforehand.
void WriteSectionHeader(Bytes& b, size_t at, int index, const Layout& l) {
  std::string name = ".s" + std::to_string(index);
  std::memcpy(&b[at], name.data(), std::min<size_t>(name.size(), 8));
  Put32(b, at + 8, l.vsize);
  Put32(b, at + 12, l.va);
  Put32(b, at + 16, l.rawSize);
  Put32(b, at + 20, l.raw);
  Put32(b, at + 36, 0x60000020);
}

// `shift` is how far the file offset lies below the raw pointer in the header: 0 for PE, the
// stripped bytes less the new header for TE.
void WriteSectionData(Bytes& b, const PeDesign& design, const std::vector<Layout>& layout, int64_t shift) {
  for (size_t i = 0; i < design.sections.size(); ++i) {
    const Layout& l = layout[i];
    // A section without raw bytes is skipped before its pointer is used, so that pointer may hold
    // any value without enlarging the image.
    if (l.rawSize == 0) continue;
    size_t at = static_cast<size_t>(l.raw - shift);
    Ensure(b, at + l.rawSize);
    // A declared raw size below the data's size cuts the data; a larger one leaves the rest as
    // Ensure made it.
    std::memcpy(&b[at], design.sections[i].data.data(), std::min<size_t>(design.sections[i].data.size(), l.rawSize));
  }
}

}  // namespace

void Put16(Bytes& b, size_t at, uint16_t v) {
  Ensure(b, at + 2);
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Ensure(b, at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) throw std::out_of_range("Get32");
  // The top byte is widened first because shifting it as an int could reach the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// Without "MZ" the answer is 0, which matches an image built with `dosHeader` false. The 64-byte
// minimum keeps the read at 60 in range.
uint32_t PeOffset(const Bytes& image) {
  return image.size() >= 64 && image[0] == 'M' && image[1] == 'Z' ? Get32(image, 60) : 0;
}
size_t SecurityDirectory(const Bytes& image) {
  uint32_t o = PeOffset(image);
  // The optional header's magic is 0x20B for PE32+, stored low byte first. The image must be long
  // enough to hold it, as these reads are not range-checked.
  bool plus = image[o + 24] == 0x0B && image[o + 25] == 0x02;
  // The security directory is entry 4: 24 + 112 + 4 * 8 = 168 for PE32+, and 24 + 96 + 4 * 8 = 152
  // for PE32.
  return o + (plus ? 168 : 152);
}

Bytes BuildPe(const PeDesign& design) {
  const uint32_t o = design.dosHeader ? kPeOffset : 0;
  // By default 112 + 8 * 16 = 240, so the section table starts at 128 + 24 + 240 = 392 and, with
  // one section, the headers round up from 432 to 512.
  const uint32_t optionalSize = (design.pe32plus ? 112 : 96) + 8 * design.numberOfRvaAndSizes;
  const uint32_t table = o + 24 + optionalSize;
  const uint32_t sizeOfHeaders = AlignUp(table + 40ULL * design.sections.size(), kFileAlignment);
  std::vector<Layout> layout = LayOut(design, sizeOfHeaders, false);
  // Starts at one section alignment so that an image without sections still covers its headers.
  // The default section ends at 0x1000 + 300, which gives 0x2000.
  uint32_t sizeOfImage = kSectionAlignment;
  for (const Layout& l : layout) sizeOfImage = std::max(sizeOfImage, AlignUp(static_cast<uint64_t>(l.va) + l.vsize, kSectionAlignment));

  Bytes b(sizeOfHeaders, 0);
  if (design.dosHeader) {
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 60, o);
  }
  Put32(b, o, 0x00004550);
  Put16(b, o + 4, design.machine);
  Put16(b, o + 6, static_cast<uint16_t>(design.sections.size()));
  Put16(b, o + 20, static_cast<uint16_t>(optionalSize));
  Put16(b, o + 22, design.pe32plus ? 0x2022 : 0x2102);
  Put16(b, o + 24, design.pe32plus ? 0x20B : 0x10B);
  uint32_t codeVa = layout.empty() ? kSectionAlignment : layout[0].va;
  Put32(b, o + 28, layout.empty() ? 0 : layout[0].rawSize);
  Put32(b, o + 40, codeVa);
  Put32(b, o + 44, codeVa);
  // PE32+ has an 8-byte image base at 24 in the optional header; PE32 has a 4-byte one at 28, so a
  // larger base is cut to its low half.
  if (design.pe32plus) {
    Put64(b, o + 48, design.imageBase);
  } else {
    Put32(b, o + 52, static_cast<uint32_t>(design.imageBase));
  }
  Put32(b, o + 56, kSectionAlignment);
  Put32(b, o + 60, kFileAlignment);
  Put16(b, o + 72, 1);
  Put32(b, o + 80, sizeOfImage);
  Put32(b, o + 84, sizeOfHeaders);
  Put16(b, o + 92, design.subsystem);
  // This count sits just before the directories, at 108 in a PE32+ optional header and at 92 in a
  // PE32 one.
  Put32(b, o + (design.pe32plus ? 132 : 116), design.numberOfRvaAndSizes);
  for (size_t i = 0; i < layout.size(); ++i) WriteSectionHeader(b, table + 40 * i, static_cast<int>(i), layout[i]);
  // Runs after the headers are written, so a section whose raw pointer is set inside them
  // overwrites them.
  WriteSectionData(b, design, layout, 0);
  // The debug directory is entry 6, so at least 7 entries must exist; otherwise its slot would
  // fall in the section table.
  if (design.debugDirectory && !layout.empty() && design.numberOfRvaAndSizes > 6) {
    // One CodeView entry at the start of the first section.
    size_t entry = layout[0].raw;
    // The section may have fewer than 28 raw bytes. Only the entry's type is set below; its other
    // bytes stay as the section's data left them.
    Ensure(b, entry + 28);
    Put32(b, entry + 12, 2);
    size_t dir = o + (design.pe32plus ? 136 : 120) + 6 * 8;
    Put32(b, dir, layout[0].va);
    Put32(b, dir + 4, 28);
  }
  // Appended after the section data so that no section's raw range or header refers to these bytes
  // by default.
  b.insert(b.end(), design.trailing.begin(), design.trailing.end());
  return b;
}

Bytes BuildTe(const PeDesign& design) {
  const uint32_t optionalSize = (design.pe32plus ? 112 : 96) + 8 * design.numberOfRvaAndSizes;
  // 128 + 24 + 240 = 392 by default. The TE header records this so that a loader can turn the
  // original offsets into positions in the shortened file.
  const uint32_t stripped = kPeOffset + 24 + optionalSize;  // everything before the section table
  std::vector<Layout> layout = LayOut(design, 0, true);
  // The 40-byte TE header replaces the stripped part, so offsets drop by 392 - 40 = 352 by
  // default: a section at 0x1000 is stored at 3744, while its header still says 0x1000.
  const int64_t shift = static_cast<int64_t>(stripped) - 40;
  Bytes b(40 + 40 * design.sections.size(), 0);
  b[0] = 'V';
  b[1] = 'Z';
  Put16(b, 2, design.machine);
  // The section count and subsystem are single bytes in a TE header, so larger values lose their
  // high bits.
  b[4] = static_cast<uint8_t>(design.sections.size());
  b[5] = static_cast<uint8_t>(design.subsystem);
  Put16(b, 6, static_cast<uint16_t>(stripped));
  uint32_t codeVa = layout.empty() ? kSectionAlignment : layout[0].va;
  Put32(b, 8, codeVa);
  Put32(b, 12, codeVa);
  Put64(b, 16, design.imageBase);
  for (size_t i = 0; i < layout.size(); ++i) WriteSectionHeader(b, 40 + 40 * i, static_cast<int>(i), layout[i]);
  WriteSectionData(b, design, layout, shift);
  Ensure(b, 264);
  return b;
}

// The length field includes the 8-byte header but no padding: 100 bytes of PKCS#7 give 108.
// WithCertificateTable adds the padding.
Bytes WinCertPkcs(const Bytes& pkcs7) {
  Bytes e(8, 0);
  Put32(e, 0, static_cast<uint32_t>(pkcs7.size() + 8));
  Put16(e, 4, 0x0200);
  Put16(e, 6, 0x0002);
  e.insert(e.end(), pkcs7.begin(), pkcs7.end());
  return e;
}

// The header here is 24 bytes, the usual 8 plus the 16-byte type GUID, and the length counts all
// of it.
Bytes WinCertGuid(const EFI_GUID& certType, const Bytes& data) {
  Bytes e(24, 0);
  Put32(e, 0, static_cast<uint32_t>(data.size() + 24));
  Put16(e, 4, 0x0200);
  Put16(e, 6, 0x0EF1);
  std::memcpy(&e[8], &certType, 16);
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

Bytes Unsigned(Bytes image) {
  size_t dir = SecurityDirectory(image);
  uint32_t va = Get32(image, dir), size = Get32(image, dir + 4);
  // Cuts at the table's start, so anything stored after the table goes too. If the directory
  // points past the end, the image keeps its length and only the directory is cleared.
  if (size != 0 && va <= image.size()) image.resize(va);
  Put32(image, dir, 0);
  Put32(image, dir + 4, 0);
  return image;
}

Bytes WithCertificateTable(Bytes image, const std::vector<Bytes>& entries) {
  image = Unsigned(std::move(image));
  // Certificate tables start on an 8-byte boundary. This padding becomes part of the image and
  // stays if Unsigned is called later.
  image.resize(AlignUp(image.size(), 8), 0);
  size_t va = image.size();
  for (const Bytes& e : entries) {
    image.insert(image.end(), e.begin(), e.end());
    image.resize(AlignUp(image.size(), 8), 0);
  }
  size_t dir = SecurityDirectory(image);
  // For this directory the address is a file offset, not a virtual address. The size includes each
  // entry's padding, so one 108-byte entry gives 112.
  Put32(image, dir, static_cast<uint32_t>(va));
  Put32(image, dir + 4, static_cast<uint32_t>(image.size() - va));
  return image;
}

std::vector<Bytes> Signatures(const Bytes& image) {
  std::vector<Bytes> out;
  size_t dir = SecurityDirectory(image);
  // Held in 64 bits so that address plus size cannot wrap for a malformed directory.
  uint64_t va = Get32(image, dir), size = Get32(image, dir + 4);
  for (uint64_t at = va; at + 8 <= va + size && at + 8 <= image.size();) {
    uint32_t length = Get32(image, at);
    uint16_t type = image[at + 6] | (image[at + 7] << 8);
    // A length below 8 cannot cover its own header, and 0 would keep the loop on the same spot. On
    // a bad entry the walk ends and returns what it has found so far.
    if (length < 8 || at + length > image.size()) break;
    // Entries of other types are stepped over, not returned. The 8-byte header is dropped, leaving
    // the bare PKCS#7 bytes.
    if (type == 0x0002) out.emplace_back(image.begin() + at + 8, image.begin() + at + length);
    at += AlignUp(length, 8);
  }
  return out;
}

Bytes SignatureList(const EFI_GUID& type, const std::vector<Bytes>& entries, const EFI_GUID& owner) {
  // The list has a single size field for all its entries, so the first one sets it and a different
  // size below throws. Two 32-byte hashes give entries of 48 and a list of 28 + 96 = 124 bytes; no
  // entries give a list of just 28.
  size_t entrySize = 16 + (entries.empty() ? 0 : entries[0].size());
  Bytes b(28, 0);
  std::memcpy(&b[0], &type, 16);
  Put32(b, 16, static_cast<uint32_t>(28 + entrySize * entries.size()));
  Put32(b, 20, 0);
  Put32(b, 24, static_cast<uint32_t>(entrySize));
  for (const Bytes& e : entries) {
    if (e.size() + 16 != entrySize) throw std::invalid_argument("SignatureList: entries of different sizes");
    const auto* o = reinterpret_cast<const uint8_t*>(&owner);
    b.insert(b.end(), o, o + 16);
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}

// The values are not checked, so impossible dates can be made. The bytes from 7 on, which include
// nanoseconds, time zone and daylight, stay zero.
Bytes EfiTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
  Bytes t(16, 0);
  Put16(t, 0, year);
  t[2] = month;
  t[3] = day;
  t[4] = hour;
  t[5] = minute;
  t[6] = second;
  return t;
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One check covers both steps, because a failed open leaves the stream in an error state and the
  // write then does nothing.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

int Shell(const std::string& command, std::string* output) {
  // Error output is merged in so that failure messages reach the caller. In a compound command the
  // redirection applies only to the last part.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) text.append(chunk.data(), n);
  // The output is read to its end before waiting; a child blocked on a full pipe would otherwise
  // never exit. A child killed by a signal is reported as -1, like a failed popen.
  int status = pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : bytes) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

namespace {
void Must(const std::string& command) {
  std::string out;
  if (Shell(command, &out) != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
}
// Quotes a path for the shell. The path must not contain a single quote itself.
std::string Q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
}  // namespace

SigningKit::SigningKit() {
  // A writable array, because mkdtemp replaces the X's in place with the name it created.
  char pattern[] = "/tmp/signing-kit-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
}

SigningKit::~SigningKit() {
  std::error_code ec;
  // The error_code form reports failure without throwing a filesystem error out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

// `name` also goes unquoted into the subject, so it must be a plain word. The DER copy is what Der
// and TbsHash read later.
void SigningKit::MakeRoot(const std::string& name) {
  Must("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj /CN=" + name + " -keyout " +
       Q(Path(name + ".key")) + " -out " + Q(Path(name + ".crt")) +
       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,digitalSignature");
  Must("openssl x509 -in " + Q(Path(name + ".crt")) + " -outform der -out " + Q(Path(name + ".der")));
}

void SigningKit::MakeCert(const std::string& name, const std::string& issuer, bool ca, bool timestamping) {
  std::filesystem::path ext = Path(name + ".ext");
  // Written to a file because the extensions are given to the signing step below, not to the
  // request.
  std::string extText = ca ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,digitalSignature\n"
                           : "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n";
  if (timestamping) extText += "extendedKeyUsage=critical,timeStamping\n";
  WriteFile(ext, Bytes(extText.begin(), extText.end()));
  Must("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + Q(Path(name + ".key")) + " -out " +
       Q(Path(name + ".csr")));
  // The issuer's .crt and .key must already exist, or this throws. Raising the counter first gives
  // each certificate of the kit a different serial, starting no lower than 1001.
  Must("openssl x509 -req -sha256 -days 3650 -in " + Q(Path(name + ".csr")) + " -CA " + Q(Path(issuer + ".crt")) +
       " -CAkey " + Q(Path(issuer + ".key")) + " -set_serial " + std::to_string(1000 + ++counter_) + " -extfile " +
       Q(ext) + " -out " + Q(Path(name + ".crt")));
  Must("openssl x509 -in " + Q(Path(name + ".crt")) + " -outform der -out " + Q(Path(name + ".der")));
}

Bytes SigningKit::Der(const std::string& name) const { return ReadFile(Path(name + ".der")); }

Bytes SigningKit::TbsHash(const std::string& name, int bits) const {
  std::filesystem::path tbs = Path(name + ".tbs");
  // The certificate's outer SEQUENCE has a 4-byte header, as its RSA-2048 contents need a two-byte
  // length, so the TBS part starts at offset 4. It is extracted with its own header, which the
  // hash must cover.
  Must("openssl asn1parse -inform der -in " + Q(Path(name + ".der")) + " -strparse 4 -noout -out " + Q(tbs));
  std::filesystem::path out = Path(name + ".tbs.hash");
  Must("openssl dgst -sha" + std::to_string(bits) + " -binary -out " + Q(out) + " " + Q(tbs));
  return ReadFile(out);
}

Bytes SigningKit::SignSbsign(const Bytes& image, const std::string& signer, const std::vector<std::string>& chain) {
  // A fresh number per call keeps earlier inputs and outputs from being overwritten; they stay
  // until the kit is destroyed.
  std::string n = std::to_string(++counter_);
  std::filesystem::path in = Path("in" + n + ".efi"), out = Path("out" + n + ".efi");
  WriteFile(in, image);
  std::string add;
  if (!chain.empty()) {
    std::filesystem::path pem = Path("chain" + n + ".pem");
    Bytes all;
    // The chain's PEM files are joined into one, so a single --addcert carries them all.
    for (const auto& c : chain) {
      Bytes p = ReadFile(Path(c + ".crt"));
      all.insert(all.end(), p.begin(), p.end());
    }
    WriteFile(pem, all);
    add = " --addcert " + Q(pem);
  }
  Must("sbsign --key " + Q(Path(signer + ".key")) + " --cert " + Q(Path(signer + ".crt")) + add + " --output " +
       Q(out) + " " + Q(in));
  return ReadFile(out);
}

Bytes SigningKit::SignOsslsigncode(const Bytes& image, const std::string& signer, const std::string& hash,
                                   const std::vector<std::string>& chain, const std::string& tsa, int64_t tsaTime) {
  std::string n = std::to_string(++counter_);
  std::filesystem::path in = Path("in" + n + ".efi"), out = Path("out" + n + ".efi");
  WriteFile(in, image);
  std::filesystem::path certs = Path("certs" + n + ".pem");
  // Here the signer's certificate comes first in the same file as its chain, whereas sbsign takes
  // the two separately.
  Bytes all = ReadFile(Path(signer + ".crt"));
  for (const auto& c : chain) {
    Bytes p = ReadFile(Path(c + ".crt"));
    all.insert(all.end(), p.begin(), p.end());
  }
  WriteFile(certs, all);
  std::string ts;
  // Without a `tsa` no time stamp is requested and `tsaTime` is ignored.
  if (!tsa.empty())
    ts = " -TSA-certs " + Q(Path(tsa + ".crt")) + " -TSA-key " + Q(Path(tsa + ".key")) + " -TSA-time " +
         std::to_string(tsaTime);
  Must("osslsigncode sign -h " + hash + " -certs " + Q(certs) + " -key " + Q(Path(signer + ".key")) + ts + " -in " +
       Q(in) + " -out " + Q(out));
  return ReadFile(out);
}

std::string SigningKit::OsslsigncodeDigest(const Bytes& image, const std::string& hash) {
  // The throwaway signer is made on first use and then kept, so "digest" should not be used for
  // another certificate in the same kit.
  if (!std::filesystem::exists(Path("digest.key"))) MakeRoot("digest");
  // The digest is read from a verify run, which needs a signature to work on. Any existing table
  // is removed first so that only the new signature is there.
  Bytes signedImage = SignOsslsigncode(Unsigned(image), "digest", hash);
  std::filesystem::path file = Path("digest" + std::to_string(++counter_) + ".efi");
  WriteFile(file, signedImage);
  std::string out;
  // The exit status is ignored, since the self-signed signer need not verify as trusted; a missing
  // digest line is what counts as failure.
  Shell("osslsigncode verify -in " + Q(file), &out);
  const std::string key = "Calculated message digest";
  size_t at = out.find(key);
  if (at == std::string::npos) throw std::runtime_error("osslsigncode verify: no digest\n" + out);
  // Moves past the colon before collecting, because the label itself contains letters that would
  // pass as hexadecimal digits.
  at = out.find(':', at);
  size_t end = out.find('\n', at);
  std::string digest;
  for (char c : out.substr(at + 1, end - at - 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) digest += static_cast<char>(std::tolower(c));
  return digest;
}

std::string SigningKit::PesignDigest(const Bytes& image) {
  std::filesystem::path file = Path("pesign" + std::to_string(++counter_) + ".efi");
  // The image is passed as given, with any signature still attached, unlike in OsslsigncodeDigest.
  WriteFile(file, image);
  std::string out;
  if (Shell("pesign -h -i " + Q(file), &out) != 0) throw std::runtime_error("pesign -h failed\n" + out);
  // "hash: 0123..." (lower-case hexadecimal)
  size_t at = out.find("hash:");
  if (at == std::string::npos) throw std::runtime_error("pesign: no hash\n" + out);
  std::string digest;
  // Skipping the five characters of "hash:" matters, as its "a" would count as a digit. Collection
  // stops at the end of the line.
  for (char c : out.substr(at + 5))
    if (std::isxdigit(static_cast<unsigned char>(c))) digest += static_cast<char>(std::tolower(c));
    else if (c == '\n') break;
  return digest;
}

SigningKit& StandardKit() {
  // Every test of the process shares these keys; the kit's folder goes when the process ends.
  static SigningKit kit;
  // A static initialiser runs once even with several threads calling. If a tool fails and it
  // throws, the next call tries again from the first key. Issuers come before the certificates
  // they sign.
  static const bool made = [] {
    kit.MakeRoot("root");
    kit.MakeCert("inter", "root", true);
    kit.MakeCert("leaf", "inter");
    kit.MakeRoot("stranger");
    kit.MakeRoot("tsaroot");
    kit.MakeCert("tsa", "tsaroot", false, true);
    return true;
  }();
  (void)made;
  return kit;
}

}  // namespace sim::testimages
