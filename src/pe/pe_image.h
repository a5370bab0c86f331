// A bounds-checked reader of Windows executable images (PE32 and PE32+) and
// of their version resource. Portable: it sees the file only through a
// positional reader, so it serves untrusted packages, the simulated host's
// version calls and the fuzzer alike. Every offset taken from the image is
// checked against the file size before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace pe {

// Random access to a file's bytes. readAt fills exactly `n` bytes from
// `offset` or fails; the image code never asks beyond the size it was given.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Error readAt(uint64_t offset, uint8_t* out, std::size_t n) = 0;
};

// A ReaderAt over bytes in memory (tests, the fuzzer).
class BytesReaderAt : public ReaderAt {
 public:
  explicit BytesReaderAt(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  base::Error readAt(uint64_t offset, uint8_t* out, std::size_t n) override;

 private:
  std::span<const uint8_t> bytes_;
};

// Texts of the header reader.
inline constexpr const char* kTruncatedHeaders = "truncated PE headers";
inline constexpr const char* kInvalidDosHeader = "invalid DOS header";
inline constexpr const char* kInvalidPeSignature = "invalid PE signature";
inline constexpr const char* kInvalidSectionTable = "invalid section table";

// Optional header magics.
inline constexpr uint16_t kMagicPe32 = 0x10b;
inline constexpr uint16_t kMagicPe32Plus = 0x20b;

inline constexpr std::size_t kDirectoryCertificates = 4;
inline constexpr std::size_t kDirectoryResources = 2;

struct DataDirectory {
  uint32_t address = 0;  // relative virtual address (a file offset for the certificate table)
  uint32_t size = 0;
};

struct Section {
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawSize = 0;
  uint32_t rawOffset = 0;
};

struct Headers {
  uint16_t machine = 0;
  uint16_t optionalMagic = 0;              // neither magic: no data directories were read
  std::vector<DataDirectory> directories;  // at most 16
  std::vector<Section> sections;           // in header order

  bool hasDirectories() const {
    return optionalMagic == kMagicPe32 || optionalMagic == kMagicPe32Plus;
  }
  // The data directory `index`, or an empty one when the image has fewer.
  DataDirectory directory(std::size_t index) const {
    return index < directories.size() ? directories[index] : DataDirectory{};
  }
};

// Reads the DOS header, the PE signature, the file header, the data
// directories of the optional header and the section table.
base::Result<Headers> readHeaders(ReaderAt& file, uint64_t fileSize);

// ---- Version resources ----------------------------------------------------

inline constexpr const char* kInvalidResourceLength = "invalid resource length";
inline constexpr const char* kResourceOutsideFile = "resource RVA outside file";
inline constexpr const char* kResourceDirectoryMissing = "package resource directory missing";
inline constexpr const char* kVersionTypeAbsent = "version resource type absent";
inline constexpr const char* kVersionNameInvalid = "version resource name invalid";
inline constexpr const char* kVersionLanguageInvalid = "version resource language invalid";
inline constexpr const char* kTruncatedVersionHeader = "truncated version header";
inline constexpr const char* kInvalidVersionHeader = "invalid version header";
inline constexpr const char* kInvalidVersionKey = "invalid version key";
inline constexpr const char* kTruncatedFixedVersion = "truncated fixed version";
inline constexpr const char* kInvalidFixedSignature = "invalid fixed version signature";

inline constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
inline constexpr std::size_t kFixedFileInfoSize = 52;
inline constexpr std::size_t kMaxResourceLength = 1u << 20;
inline constexpr uint32_t kResourceTypeVersion = 16;

// Reads `length` bytes at relative virtual address `rva`: the first
// section in header order that starts at or below `rva` and whose raw data
// covers the whole range holds them. Lengths outside 1..1 MiB are refused.
base::Result<std::vector<uint8_t>> readByAddress(ReaderAt& file, uint64_t fileSize,
                                                 const Headers& headers, uint32_t rva,
                                                 uint32_t length);

// "a.b.c.d" from the product version of a VS_FIXEDFILEINFO (at least 52
// bytes). The file version fields are ignored.
base::Result<std::string> fixedVersion(std::span<const uint8_t> bytes);

// The product version of a VS_VERSION_INFO block.
base::Result<std::string> fixedVersionFromResource(std::span<const uint8_t> block);

// The strict reading for untrusted packages: exactly one version resource,
// one name and one language, everything inside the resource section.
base::Result<std::string> packageProductVersion(ReaderAt& file, uint64_t fileSize);

// ---- The lenient reading of the system's version calls --------------------

// Win32 codes the lenient reading fails with, as the system's loader does.
inline constexpr uint32_t kErrorBadExeFormat = 193;
inline constexpr uint32_t kErrorResourceDataNotFound = 1812;
inline constexpr uint32_t kErrorResourceTypeNotFound = 1813;
inline constexpr uint32_t kErrorResourceNameNotFound = 1814;
inline constexpr uint32_t kErrorResourceLangNotFound = 1815;

// The bytes of the version resource as the system's version calls find it:
// resource name 1 of type 16, the neutral language when present and else the
// first one. Extra entries are not an error here. Failures carry one of the
// codes above (or the reader's own error). The resource section is read
// piecewise, so large sections (icons) cost nothing.
base::Result<std::vector<uint8_t>> systemVersionBlock(ReaderAt& file, uint64_t fileSize);

// Where VerQueryValue's root block ("\") lies inside a version block: the
// VS_FIXEDFILEINFO's offset and length. Fails when the block's header or
// key does not fit.
struct BlockValue {
  std::size_t offset = 0;
  std::size_t length = 0;
};
base::Result<BlockValue> rootValue(std::span<const uint8_t> block);

}  // namespace pe
