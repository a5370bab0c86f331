// The certificate table of a PE image (the security data directory, a file
// offset and size rather than an address) and the byte ranges its
// Authenticode digest covers. Portable and bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.h"
#include "pe/pe_image.h"

namespace pe {

// Texts of the strict reading, in the order of its checks.
inline constexpr const char* kInvalidPePackage = "invalid PE package";
inline constexpr const char* kMissingPeDirectory = "missing PE directory";
inline constexpr const char* kInvalidCertificateTable = "invalid certificate table";
inline constexpr const char* kUnsupportedCertificateTable = "unsupported certificate table";

inline constexpr uint16_t kCertificateRevision2 = 0x0200;
inline constexpr uint16_t kCertificateTypePkcsSignedData = 2;
inline constexpr std::size_t kCertificateHeaderSize = 8;
inline constexpr uint32_t kMaxCertificateTable = 1u << 20;

// One WIN_CERTIFICATE: its header and the bytes after the header up to its
// length.
struct CertificateEntry {
  uint32_t length = 0;
  uint16_t revision = 0;
  uint16_t type = 0;
  std::vector<uint8_t> body;
};

// The strict reading of an untrusted package's signature:
//  1. the PE headers read (kInvalidPePackage) and have data directories
//     (kMissingPeDirectory);
//  2. the table's offset is not zero, its size within 8..1 MiB and inside
//     the file (kInvalidCertificateTable);
//  3. the table holds exactly one entry, of revision 0x0200 and type 2
//     (kUnsupportedCertificateTable); read errors are returned unchanged.
// Returns that entry.
base::Result<CertificateEntry> embeddedSignatureEntry(ReaderAt& file, uint64_t fileSize);

// The entries of a table's bytes, in order, as far as they can be read: each
// entry's length is at least 8 and inside the table, and the next entry
// starts at the following multiple of 8.
base::Result<std::vector<CertificateEntry>> certificateEntries(const std::vector<uint8_t>& table);

// Where the parts excluded from the image digest lie.
struct ImageLayout {
  Headers headers;
  uint64_t checksumOffset = 0;          // the optional header's CheckSum field (4 bytes)
  uint64_t certificateEntryOffset = 0;  // the security directory entry (8 bytes)
  DataDirectory certificates;           // offset and size of the table itself
};

// The layout of an image with data directories, at least five of them.
base::Result<ImageLayout> imageLayout(ReaderAt& file, uint64_t fileSize);

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The ranges of the Authenticode image digest, in file order: everything
// except the checksum field, the security directory entry and the
// certificate table (when the table lies after the headers and inside the
// file). Bytes after the table count, so nothing can be appended unnoticed.
// `zeroPadding` zero bytes follow the ranges in the digest when the image
// (up to the table) does not end on a multiple of 8 and nothing follows the
// table: the signing side pads the image so before appending the table.
struct DigestRanges {
  std::vector<ByteRange> ranges;
  uint64_t zeroPadding = 0;
};
DigestRanges authenticodeRanges(const ImageLayout& layout, uint64_t fileSize);

}  // namespace pe
