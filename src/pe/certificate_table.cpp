/*
 * Locates the signature data of a PE file and the parts of the file that an Authenticode digest
 * covers. embeddedSignatureEntry and imageLayout first validate the headers with readHeaders. The
 * former reads a certificate table holding exactly one PKCS signed-data entry; the latter computes
 * the file offsets of the checksum field and of the certificate directory entry.
 * authenticodeRanges turns such a layout into the byte ranges to hash, and certificateEntries
 * splits an in-memory table into its entries. Multi-byte fields are read little-endian.
 */
#include "pe/certificate_table.h"

namespace pe {

namespace {

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

base::Error fail(const char* text) { return base::Error::New(text); }

// Written so it cannot overflow: offset 10, n 5, size 12 tests 5 <= 2, which is false, without
// computing offset + n, which could wrap.
bool within(uint64_t offset, uint64_t n, uint64_t size) {
  return offset <= size && n <= size - offset;
}

// Entries are padded to 8 bytes, so 13 becomes 16 and 16 stays 16.
uint64_t roundUp8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

constexpr uint64_t kLfanewOffset = 0x3C;
constexpr uint64_t kOptionalHeaderStart = 4 + 20;  // after the signature and file header
constexpr uint64_t kChecksumField = 64;
constexpr uint64_t kDirectoriesPe32 = 96;
constexpr uint64_t kDirectoriesPe32Plus = 112;

}  // namespace

base::Result<CertificateEntry> embeddedSignatureEntry(ReaderAt& file, uint64_t fileSize) {
  auto headers = readHeaders(file, fileSize);
  if (!headers.ok()) return fail(kInvalidPePackage);
  if (!headers->hasDirectories()) return fail(kMissingPeDirectory);
  DataDirectory dir = headers->directory(kDirectoryCertificates);
  if (dir.address == 0 || dir.size < kCertificateHeaderSize || dir.size > kMaxCertificateTable ||
      !within(dir.address, dir.size, fileSize))
    return fail(kInvalidCertificateTable);
  std::vector<uint8_t> table(dir.size);
  if (auto err = file.readAt(dir.address, table.data(), table.size())) return err;
  const uint32_t length = u32(table.data());
  // The table must hold one entry and nothing else: a length of 1234 requires a table of exactly
  // 1240 bytes.
  if (length <= 7 || length > table.size() || table.size() != roundUp8(length) ||
      u16(table.data() + 4) != kCertificateRevision2 ||
      u16(table.data() + 6) != kCertificateTypePkcsSignedData)
    return fail(kUnsupportedCertificateTable);
  CertificateEntry entry;
  entry.length = length;
  entry.revision = kCertificateRevision2;
  entry.type = kCertificateTypePkcsSignedData;
  entry.body.assign(table.begin() + kCertificateHeaderSize, table.begin() + length);
  return entry;
}

base::Result<std::vector<CertificateEntry>> certificateEntries(const std::vector<uint8_t>& table) {
  std::vector<CertificateEntry> out;
  uint64_t pos = 0;
  while (pos < table.size()) {
    if (!within(pos, kCertificateHeaderSize, table.size()))
      return fail(kUnsupportedCertificateTable);
    const uint8_t* h = table.data() + pos;
    CertificateEntry e;
    e.length = u32(h);
    e.revision = u16(h + 4);
    e.type = u16(h + 6);
    if (e.length < kCertificateHeaderSize || !within(pos, e.length, table.size()))
      return fail(kUnsupportedCertificateTable);
    e.body.assign(h + kCertificateHeaderSize, h + e.length);
    out.push_back(std::move(e));
    // The next entry starts at the padded end of this one; the loop ends once pos reaches or
    // passes the end of the table.
    pos += roundUp8(e.length);
  }
  return out;
}

base::Result<ImageLayout> imageLayout(ReaderAt& file, uint64_t fileSize) {
  auto headers = readHeaders(file, fileSize);
  if (!headers.ok()) return headers.error();
  if (!headers->hasDirectories() || headers->directories.size() <= kDirectoryCertificates)
    return fail(kMissingPeDirectory);
  uint8_t lfanew[4];
  if (auto err = file.readAt(kLfanewOffset, lfanew, sizeof lfanew)) return err;
  // readHeaders has checked that the optional header and its directories
  // lie inside the file.
  const uint64_t optional = u32(lfanew) + kOptionalHeaderStart;
  const uint64_t directories =
      optional +
      (headers->optionalMagic == kMagicPe32Plus ? kDirectoriesPe32Plus : kDirectoriesPe32);
  ImageLayout layout;
  layout.checksumOffset = optional + kChecksumField;
  // Each data directory entry is 8 bytes, an address followed by a size.
  layout.certificateEntryOffset = directories + kDirectoryCertificates * 8;
  layout.certificates = headers->directory(kDirectoryCertificates);
  layout.headers = std::move(*headers);
  // The directory entry itself must lie inside the file.
  if (!within(layout.certificateEntryOffset, 8, fileSize)) return fail(kMissingPeDirectory);
  return layout;
}

DigestRanges authenticodeRanges(const ImageLayout& layout, uint64_t fileSize) {
  DigestRanges out;
  const uint64_t cs = layout.checksumOffset;
  const uint64_t ce = layout.certificateEntryOffset;
  const uint64_t tableStart = layout.certificates.address;
  const uint64_t tableSize = layout.certificates.size;
  // The table counts only when it is non-empty, starts after the directory entry and lies inside
  // the file; otherwise hashing runs to the end of the file.
  const bool table = tableStart != 0 && tableSize != 0 && tableStart >= ce + 8 &&
                     within(tableStart, tableSize, fileSize);
  const uint64_t end = table ? tableStart : fileSize;
  // These ranges skip the 4-byte checksum and the 8-byte certificate directory entry.
  out.ranges.push_back({0, cs});
  out.ranges.push_back({cs + 4, ce - (cs + 4)});
  out.ranges.push_back({ce + 8, end - (ce + 8)});
  // Bytes after the table are hashed. When there are none, the hashed end is padded with zeros to
  // a multiple of 8, so an end of 1001 needs 7 zeros and an end of 1000 needs none.
  if (table && tableStart + tableSize < fileSize)
    out.ranges.push_back({tableStart + tableSize, fileSize - (tableStart + tableSize)});
  else
    out.zeroPadding = (8 - end % 8) % 8;
  return out;
}

}  // namespace pe
