/*
 * Tests the PE reader on fixture images and on hand-built version blocks. Two readings are
 * compared: strict is packageProductVersion over the whole image, and lenient chains
 * systemVersionBlock, rootValue and fixedVersion the way the sim's version calls do. Layout finds
 * header and resource offsets by walking the bytes by hand. Tests use those offsets to patch
 * single fields or cut the image short, then check that each reading gives the expected text or
 * fails without crashing.
 */
#include "pe/pe_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes loadFixture(const std::string& name) {
  std::ifstream in(std::string(PE_FIXTURE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Little-endian read. The top byte is widened before the shift by 24 so it does not land in an
// int's sign bit: {0x78,0x56,0x34,0x12} gives 0x12345678. Nothing checks bounds, so at+3 must lie
// inside b.
uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void put16(Bytes& b, std::size_t at, uint16_t v) {
  b[at] = v & 0xff;
  b[at + 1] = v >> 8;
}
// Little-endian write of exactly four bytes at at, without a bounds check.
void put32(Bytes& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}

base::Result<std::string> strict(const Bytes& image) {
  pe::BytesReaderAt reader(image);
  // The strict reading is given the full image size as the file length.
  return pe::packageProductVersion(reader, image.size());
}

// The lenient reading as the sim's version calls chain it.
base::Result<std::string> lenient(const Bytes& image) {
  pe::BytesReaderAt reader(image);
  auto block = pe::systemVersionBlock(reader, image.size());
  if (!block.ok()) return block.error();
  auto value = pe::rootValue(*block);
  if (!value.ok()) return value.error();
  // The fixed record is sliced out of the block at the root value's offset and length. For the
  // simulated fixture read in the package tests, those are 40 and 52.
  return pe::fixedVersion(std::span<const uint8_t>(*block).subspan(value->offset, value->length));
}

std::string textOf(const base::Result<std::string>& r) { return r.ok() ? *r : r.error().text(); }

// Where the parts of a fixture lie in the file. Offsets are found by walking
// the image by hand, independently of the reader under test.
struct Layout {
  std::size_t peOffset = 0;
  std::size_t optionalOffset = 0;
  std::size_t resourceDirEntry = 0;  // file offset of data directory 2
  std::size_t rsrcSectionHeader = 0;
  std::size_t rsrc = 0;  // file offset of the resource section
  std::size_t rsrcEnd = 0;
  uint32_t rsrcRva = 0;
  std::size_t fixedInfo = 0;  // file offset of the VS_FIXEDFILEINFO signature
};

Layout layoutOf(const Bytes& b) {
  Layout l;
  // The PE header offset is the 32-bit field at 0x3c of the DOS header.
  l.peOffset = get32(b, 0x3c);
  // The section count sits 6 bytes into the PE header and the optional header size 20 bytes in.
  // The optional header starts 24 bytes in, after the 4-byte signature and the 20-byte file
  // header.
  const std::size_t sections = b[l.peOffset + 6] | (b[l.peOffset + 7] << 8);
  const std::size_t optionalSize = b[l.peOffset + 20] | (b[l.peOffset + 21] << 8);
  l.optionalOffset = l.peOffset + 24;
  // Data directories begin 112 bytes into a PE32+ optional header, 8 bytes each, and the resources
  // are index 2. With peOffset 0x80 this gives 0x98 + 128 = 0x118. A PE32 image would be walked
  // wrongly.
  l.resourceDirEntry = l.optionalOffset + 112 + 2 * 8;  // PE32+ fixtures
  l.rsrcRva = get32(b, l.resourceDirEntry);
  for (std::size_t i = 0; i < sections; ++i) {
    // Section headers are 40 bytes each and follow the optional header. A section counts only when
    // its virtual address at +12 equals the resource RVA exactly; its raw data pointer at +20
    // becomes rsrc. rsrcEnd adds the directory's size, not the section's.
    const std::size_t s = l.optionalOffset + optionalSize + i * 40;
    if (get32(b, s + 12) == l.rsrcRva) {
      l.rsrcSectionHeader = s;
      l.rsrc = get32(b, s + 20);
      l.rsrcEnd = l.rsrc + get32(b, l.resourceDirEntry + 4);
    }
  }
  // Takes the first occurrence of the fixed-info signature at or after the resource section. It
  // stays 0 if none is found, which the patch test's assertions catch.
  for (std::size_t i = l.rsrc; i + 4 <= b.size(); ++i)
    if (get32(b, i) == pe::kFixedFileInfoSignature) {
      l.fixedInfo = i;
      break;
    }
  return l;
}

TEST(PeFixtures, StrictAndLenientReadings) {
  struct Case {
    const char* file;
    const char* strict;
    const char* lenient;
  };
  const Case cases[] = {
      // The product version is reported, not the file version 9.8.7.6.
      {"rustdesk.exe", "1.5.1.0", "1.5.1.0"},
      {"same_versions.exe", "1.4.6.0", "1.4.6.0"},
      // Packages must be unambiguous; the system's reading picks one.
      {"two_languages.exe", "version resource language invalid", "1.5.1.0"},
      {"two_names.exe", "version resource name invalid", "1.5.1.0"},
      {"name_two.exe", "1.5.1.0", nullptr},
      {"no_version.exe", "version resource type absent", nullptr},
      // No resource section at all: its length in the data directory is 0.
      {"no_resources.exe", "invalid resource length", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes image = loadFixture(c.file);
    ASSERT_GT(image.size(), 1024u);
    EXPECT_EQ(textOf(strict(image)), c.strict);
    auto got = lenient(image);
    // A null lenient expectation means only that the lenient reading fails; its error code is
    // checked after the loop for the interesting cases.
    if (c.lenient) {
      EXPECT_EQ(textOf(got), c.lenient);
    } else {
      EXPECT_FALSE(got.ok());
    }
  }
  // The system's codes for what it cannot find.
  auto noName = lenient(loadFixture("name_two.exe"));
  ASSERT_FALSE(noName.ok());
  EXPECT_EQ(noName.error().code(), pe::kErrorResourceNameNotFound);
  auto noType = lenient(loadFixture("no_version.exe"));
  ASSERT_FALSE(noType.ok());
  EXPECT_EQ(noType.error().code(), pe::kErrorResourceTypeNotFound);
  auto none = lenient(loadFixture("no_resources.exe"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), pe::kErrorResourceDataNotFound);
}

TEST(PeFixtures, HeadersOfA64BitImage) {
  const Bytes image = loadFixture("rustdesk.exe");
  pe::BytesReaderAt reader(image);
  auto headers = pe::readHeaders(reader, image.size());
  ASSERT_TRUE(headers.ok()) << headers.error().text();
  EXPECT_EQ(headers->machine, 0x8664);
  EXPECT_EQ(headers->optionalMagic, pe::kMagicPe32Plus);
  EXPECT_EQ(headers->directories.size(), 16u);
  // The headers' resource directory must match the RVA found by the hand walk.
  const Layout l = layoutOf(image);
  EXPECT_EQ(headers->directory(pe::kDirectoryResources).address, l.rsrcRva);
  EXPECT_GE(headers->sections.size(), 3u);
}

// Each patch of a real image and the strict reading's answer. None may
// crash either reading; the lenient one must fail where the structure it
// needs is broken.
TEST(PeFixtures, PatchedImagesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Bytes&, const Layout&)> patch;
    const char* strict;
    bool lenientFails;
  };
  const Case cases[] = {
      {"no MZ", [](Bytes& b, const Layout&) { b[0] = 'X'; }, pe::kInvalidDosHeader, true},
      {"PE header beyond the file",
       [](Bytes& b, const Layout&) { put32(b, 0x3c, static_cast<uint32_t>(b.size()) - 8); },
       pe::kTruncatedHeaders, true},
      {"PE header offset near 4 GiB", [](Bytes& b, const Layout&) { put32(b, 0x3c, 0xfffffff0u); },
       pe::kTruncatedHeaders, true},
      {"bad PE signature", [](Bytes& b, const Layout& l) { b[l.peOffset + 1] = 'Q'; },
       pe::kInvalidPeSignature, true},
      {"more sections than the loader takes",
       [](Bytes& b, const Layout& l) { put16(b, l.peOffset + 6, 97); }, pe::kInvalidSectionTable,
       true},
      {"optional header beyond the file",
       [](Bytes& b, const Layout& l) { put16(b, l.peOffset + 20, 0xfff0); }, pe::kTruncatedHeaders,
       true},
      {"neither optional header form",
       [](Bytes& b, const Layout& l) { put16(b, l.optionalOffset, 0x107); },
       pe::kResourceDirectoryMissing, true},
      {"empty resource directory",
       [](Bytes& b, const Layout& l) { put32(b, l.resourceDirEntry + 4, 0); },
       pe::kInvalidResourceLength, true},
      {"resource directory over 1 MiB",
       [](Bytes& b, const Layout& l) { put32(b, l.resourceDirEntry + 4, (1u << 20) + 1); },
       pe::kInvalidResourceLength, true},
      {"resource RVA in no section",
       [](Bytes& b, const Layout& l) { put32(b, l.resourceDirEntry, 0x7fff0000u); },
       pe::kResourceOutsideFile, true},
      {"resource raw data beyond the file",
       [](Bytes& b, const Layout& l) {
         // The raw data pointer moves to 16 bytes before the end, so the resource section runs
         // past the file.
         put32(b, l.rsrcSectionHeader + 20, static_cast<uint32_t>(b.size()) - 16);
       },
       pe::kResourceOutsideFile, true},
      {"root directory claims 5000 entries",
       [](Bytes& b, const Layout& l) { put16(b, l.rsrc + 14, 5000); }, pe::kVersionTypeAbsent,
       true},
      {"root entries run past the section",
       [](Bytes& b, const Layout& l) { put16(b, l.rsrc + 14, 4000); }, pe::kVersionTypeAbsent,
       true},
      {"root directory without entries",
       [](Bytes& b, const Layout& l) { put16(b, l.rsrc + 14, 0); }, pe::kVersionTypeAbsent, true},
      {"version type entry points to data",
       [](Bytes& b, const Layout& l) { put32(b, l.rsrc + 20, get32(b, l.rsrc + 20) & 0x7fffffff); },
       pe::kVersionTypeAbsent, true},
      {"two version type entries",
       [](Bytes& b, const Layout& l) {
         // The root's single entry is duplicated over the names directory's
         // header: the root then holds two entries with identifier 16.
         put16(b, l.rsrc + 14, 2);
         // lenientFails is false here: the duplicated entry still resolves for the system-style
         // reading, while strict refuses it.
         for (int i = 0; i < 8; ++i) b[l.rsrc + 24 + i] = b[l.rsrc + 16 + i];
       },
       pe::kVersionTypeAbsent, false},
      {"names directory outside the section",
       [](Bytes& b, const Layout& l) { put32(b, l.rsrc + 20, 0x80000000u | 0x00ffff00u); },
       pe::kVersionNameInvalid, true},
      {"fixed version signature",
       [](Bytes& b, const Layout& l) { put32(b, l.fixedInfo, 0xFEEF04BC); },
       pe::kInvalidFixedSignature, true},
  };
  const Bytes original = loadFixture("rustdesk.exe");
  const Layout l = layoutOf(original);
  ASSERT_GT(l.rsrc, 0u);
  ASSERT_GT(l.fixedInfo, l.rsrc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every patch applies to a fresh copy of the unpatched image, so cases never combine.
    Bytes image = original;
    c.patch(image, l);
    EXPECT_EQ(textOf(strict(image)), c.strict);
    // lenient runs a second time only to build the failure message.
    EXPECT_EQ(!lenient(image).ok(), c.lenientFails) << textOf(lenient(image));
  }
}

// Every prefix of a real image: no reading may crash or read outside the
// bytes, and no prefix that cuts the resource data reads a version.
TEST(PeFixtures, TruncatedImagesAreRefused) {
  const Bytes original = loadFixture("rustdesk.exe");
  const Layout l = layoutOf(original);
  ASSERT_GT(l.rsrcEnd, l.rsrc);
  // The step is one byte until 64 bytes past the resource end, then 97 bytes, so every cut through
  // the headers and resources is tried while the long tail stays cheap.
  for (std::size_t n = 0; n < original.size(); n += (n < l.rsrcEnd + 64 ? 1 : 97)) {
    const Bytes image(original.begin(), original.begin() + n);
    auto s = strict(image);
    auto w = lenient(image);
    // Only cuts at or beyond rsrcEnd must give the strict version; lenient is not checked there.
    if (n < l.rsrcEnd) {
      EXPECT_FALSE(s.ok()) << n;
      EXPECT_FALSE(w.ok()) << n;
    } else {
      EXPECT_EQ(textOf(s), "1.5.1.0") << n;
    }
  }
}

// A VS_VERSION_INFO block: header, key, padding, then a VS_FIXEDFILEINFO
// with product version words 0x00010005 / 0x00010000 (and a file version
// that must not be reported).
Bytes versionBlock(std::u16string key = u"VS_VERSION_INFO") {
  // The 6-byte header stays zero until the end. The key is written as UTF-16LE with a NUL and
  // padded to 4 bytes. For the default 15-unit key that is 6 + 30 + 2 = 38, padded to 40, so the
  // fixed record starts at 40 and the block is 92 bytes long.
  Bytes b(6);
  for (char16_t c : key) {
    b.push_back(c & 0xff);
    b.push_back(c >> 8);
  }
  b.push_back(0);
  b.push_back(0);
  while (b.size() % 4) b.push_back(0);
  const std::size_t fixed = b.size();
  b.resize(fixed + 52);
  put32(b, fixed, pe::kFixedFileInfoSignature);
  put32(b, fixed + 8, 0x00090008);
  put32(b, fixed + 12, 0x00070006);
  put32(b, fixed + 16, 0x00010005);
  put32(b, fixed + 20, 0x00010000);
  // The total length is written last, once padding and the record fix the size; the value length
  // is the record's 52 bytes.
  put16(b, 0, static_cast<uint16_t>(b.size()));
  put16(b, 2, 52);
  return b;
}

TEST(VersionBlock, ReadsTheProductVersion) {
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    const char* want;
  };
  const Case cases[] = {
      {"well formed", [] { return versionBlock(); }, "1.5.1.0"},
      {"extra children after the value",
       [] {
         Bytes b = versionBlock();
         // The 40 extra bytes are brought inside the block by updating its length, so data after
         // the value is tolerated.
         b.resize(b.size() + 40, 0x41);
         put16(b, 0, static_cast<uint16_t>(b.size()));
         return b;
       },
       "1.5.1.0"},
      {"five bytes", [] { return Bytes(5, 0); }, pe::kTruncatedVersionHeader},
      {"length beyond the data",
       [] {
         Bytes b = versionBlock();
         put16(b, 0, static_cast<uint16_t>(b.size() + 1));
         return b;
       },
       pe::kInvalidVersionHeader},
      {"length below six",
       [] {
         Bytes b = versionBlock();
         put16(b, 0, 5);
         return b;
       },
       pe::kInvalidVersionHeader},
      {"text type",
       [] {
         Bytes b = versionBlock();
         put16(b, 4, 1);
         return b;
       },
       pe::kInvalidVersionHeader},
      {"value length 0",
       [] {
         Bytes b = versionBlock();
         put16(b, 2, 0);
         return b;
       },
       pe::kInvalidVersionHeader},
      {"another key", [] { return versionBlock(u"VS_VERSION_INFP"); }, pe::kInvalidVersionKey},
      {"key without NUL inside the length",
       [] {
         Bytes b = versionBlock();
         // A length of 36 ends right after the 15 key units, so the terminating NUL falls outside
         // the block.
         put16(b, 0, 6 + 2 * 15);
         return b;
       },
       pe::kInvalidVersionKey},
      {"key longer than 64 units", [] { return versionBlock(std::u16string(70, u'A')); },
       pe::kInvalidVersionKey},
      {"fixed record cut by the length",
       [] {
         Bytes b = versionBlock();
         // One byte short cuts off the last byte of the fixed record.
         put16(b, 0, static_cast<uint16_t>(b.size() - 1));
         return b;
       },
       pe::kTruncatedFixedVersion},
      {"bad signature",
       [] {
         Bytes b = versionBlock();
         // Offset 40 is where the default key places the record's signature.
         put32(b, 40, 0);
         return b;
       },
       pe::kInvalidFixedSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes b = c.make();
    EXPECT_EQ(textOf(pe::fixedVersionFromResource(b)), c.want);
  }
}

TEST(VersionBlock, FixedVersionNeedsTheWholeRecord) {
  // A 52-byte record with only the signature and product words set. 0xffff0000 gives 65535.0 and
  // 0x0000ffff gives 0.65535.
  Bytes fixed(52);
  put32(fixed, 0, pe::kFixedFileInfoSignature);
  put32(fixed, 16, 0xffff0000);
  put32(fixed, 20, 0x0000ffff);
  EXPECT_EQ(textOf(pe::fixedVersion(fixed)), "65535.0.0.65535");
  // One byte short of the full record is refused with the signature error rather than read
  // partially.
  EXPECT_EQ(textOf(pe::fixedVersion(std::span<const uint8_t>(fixed).first(51))),
            pe::kInvalidFixedSignature);
}

}  // namespace
