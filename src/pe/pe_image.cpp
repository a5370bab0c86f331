/*
 * Parses a PE image through a ReaderAt, checking each range against the given file size before
 * reading it. readHeaders yields the section table and data directories, and readByAddress maps
 * relative virtual addresses to file offsets through those sections. Both version readings walk
 * the resource tree's three levels (type, name, language) with readDirectory and readDataEntry
 * over a SectionBytes. They then read the chosen data entry's block by address and parse its
 * VS_VERSION_INFO header. packageProductVersion holds the resource data whole and demands exactly
 * one entry per level; systemVersionBlock reads on demand, takes the first matching entry and
 * reports Win32 codes.
 */
#include "pe/pe_image.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace pe {

namespace {

// Little-endian reads; callers have already checked that the bytes lie inside their buffer.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

base::Error fail(const char* text) { return base::Error::New(text); }
// Errors made here carry a Win32 code, which systemVersionBlock tests through code() to tell them
// from codeless ones.
base::Error failCode(uint32_t code, const char* text) { return base::Error::System(code, text); }

// True when [offset, offset + n) lies inside `size`, without overflow.
bool within(uint64_t offset, uint64_t n, uint64_t size) {
  // Testing offset first keeps size - offset from wrapping: offset 10, n 5, size 12 gives 5 <= 2,
  // false; offset 13 fails before the subtraction.
  return offset <= size && n <= size - offset;
}

constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kMaxSections = 96;  // the loader's own limit
constexpr std::size_t kMaxDirectories = 16;
constexpr std::size_t kDirectoryHeaderSize = 16;
constexpr std::size_t kDirectoryEntrySize = 8;
constexpr std::size_t kDataEntrySize = 16;
constexpr std::size_t kMaxDirectoryEntries = 4096;
constexpr uint32_t kSubdirectoryBit = 0x80000000u;

base::Result<std::vector<uint8_t>> readRange(ReaderAt& file, uint64_t fileSize, uint64_t offset,
                                             std::size_t n, const char* shortText) {
  // Out-of-range requests fail with the caller's text without touching the reader; a reader
  // failure is passed through unchanged.
  if (!within(offset, n, fileSize)) return fail(shortText);
  std::vector<uint8_t> out(n);
  if (n > 0)
    if (auto err = file.readAt(offset, out.data(), n)) return err;
  return out;
}

// Bytes of a resource section, either held whole (the strict reading) or
// read on demand from the file (the lenient one). Offsets are relative to
// the start of the section; reads past `size` are refused.
class SectionBytes {
 public:
  // size_ is initialized from data_ after the move, which depends on data_ being declared before
  // size_.
  explicit SectionBytes(std::vector<uint8_t> data) : data_(std::move(data)), size_(data_.size()) {}
  SectionBytes(ReaderAt& file, uint64_t fileOffset, uint64_t size)
      : file_(&file), fileOffset_(fileOffset), size_(size) {}

  uint64_t size() const { return size_; }

  // nullopt when the range is outside the section; an error when reading fails.
  base::Result<std::optional<std::vector<uint8_t>>> get(uint64_t offset, std::size_t n) const {
    // Bounds are those of the section alone; the on-demand form relies on its creator having
    // checked that the section lies inside the file.
    if (!within(offset, n, size_)) return std::optional<std::vector<uint8_t>>();
    if (!file_) {
      return std::optional<std::vector<uint8_t>>(
          std::vector<uint8_t>(data_.begin() + offset, data_.begin() + offset + n));
    }
    std::vector<uint8_t> out(n);
    if (n > 0)
      if (auto err = file_->readAt(fileOffset_ + offset, out.data(), n)) return err;
    return std::optional<std::vector<uint8_t>>(std::move(out));
  }

 private:
  std::vector<uint8_t> data_;
  ReaderAt* file_ = nullptr;
  uint64_t fileOffset_ = 0;
  uint64_t size_ = 0;
};

struct DirectoryEntry {
  uint32_t name = 0;    // name-or-identifier word
  uint32_t offset = 0;  // offset word, subdirectory bit included
};

// Outside: the header lies past the section. BadCount: the entry count is out of range, or the
// entries run past the section. ReadFailed: the reader failed, and its error is kept in readError.
enum class DirectoryFault { None, Outside, BadCount, ReadFailed };

struct Directory {
  DirectoryFault fault = DirectoryFault::None;
  base::Error readError;
  std::vector<DirectoryEntry> entries;
};

// The directory at `offset`: its header inside the section, 1..4096 entries,
// all of them inside the section.
Directory readDirectory(const SectionBytes& section, uint64_t offset) {
  Directory dir;
  auto header = section.get(offset, kDirectoryHeaderSize);
  if (!header.ok()) {
    dir.fault = DirectoryFault::ReadFailed;
    dir.readError = header.error();
    return dir;
  }
  if (!header->has_value()) {
    dir.fault = DirectoryFault::Outside;
    return dir;
  }
  const uint8_t* h = (*header)->data();
  // Named and identified entry counts sit at header offsets 12 and 14 and are added in size_t, so
  // two 16-bit values cannot wrap. For example, 3 + 2 gives five entries, or 40 bytes after the
  // 16-byte header.
  const std::size_t count = static_cast<std::size_t>(u16(h + 12)) + u16(h + 14);
  if (count < 1 || count > kMaxDirectoryEntries) {
    dir.fault = DirectoryFault::BadCount;
    return dir;
  }
  auto body = section.get(offset + kDirectoryHeaderSize, count * kDirectoryEntrySize);
  if (!body.ok()) {
    dir.fault = DirectoryFault::ReadFailed;
    dir.readError = body.error();
    return dir;
  }
  if (!body->has_value()) {
    dir.fault = DirectoryFault::BadCount;
    return dir;
  }
  const uint8_t* e = (*body)->data();
  dir.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    dir.entries.push_back({u32(e + i * kDirectoryEntrySize), u32(e + i * kDirectoryEntrySize + 4)});
  return dir;
}

// The top bit of the offset word marks a subdirectory, and the low 31 bits are the target's offset
// in the section: 0x80000018 is a subdirectory at 0x18.
bool isSubdirectory(const DirectoryEntry& e) { return (e.offset & kSubdirectoryBit) != 0; }
uint32_t targetOffset(const DirectoryEntry& e) { return e.offset & ~kSubdirectoryBit; }

struct DataEntry {
  uint32_t address = 0;
  uint32_t size = 0;
};

// The 16-byte data entry at `offset`; nullopt when it is outside the section.
base::Result<std::optional<DataEntry>> readDataEntry(const SectionBytes& section, uint64_t offset) {
  auto bytes = section.get(offset, kDataEntrySize);
  if (!bytes.ok()) return bytes.error();
  if (!bytes->has_value()) return std::optional<DataEntry>();
  return std::optional<DataEntry>(DataEntry{u32((*bytes)->data()), u32((*bytes)->data() + 4)});
}

// The section holding [rva, rva + length) and the file offset of rva.
struct Located {
  uint64_t fileOffset = 0;
};
// Takes the first section in header order whose raw data covers the range, measured against
// SizeOfRawData rather than the virtual size. With virtualAddress 0x1000, raw offset 0x400 and raw
// size 0x200, rva 0x1010 with length 0x20 maps to file offset 0x410. The result is not checked
// against the file size.
std::optional<Located> locate(const Headers& headers, uint32_t rva, uint64_t length) {
  for (const Section& s : headers.sections) {
    if (s.virtualAddress > rva) continue;
    const uint64_t into = static_cast<uint64_t>(rva) - s.virtualAddress;
    if (!within(into, length, s.rawSize)) continue;
    return Located{static_cast<uint64_t>(s.rawOffset) + into};
  }
  return std::nullopt;
}

}  // namespace

base::Error BytesReaderAt::readAt(uint64_t offset, uint8_t* out, std::size_t n) {
  if (!within(offset, n, bytes_.size())) return fail("read beyond the end of the file");
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, out);
  return {};
}

base::Result<Headers> readHeaders(ReaderAt& file, uint64_t fileSize) {
  auto dos = readRange(file, fileSize, 0, kDosHeaderSize, kTruncatedHeaders);
  if (!dos.ok()) return dos.error();
  if ((*dos)[0] != 'M' || (*dos)[1] != 'Z') return fail(kInvalidDosHeader);
  // e_lfanew at 0x3c gives the PE signature's offset, which only the next read range-checks.
  const uint64_t peOffset = u32(dos->data() + 0x3c);

  auto ntHeader = readRange(file, fileSize, peOffset, 4 + kFileHeaderSize, kTruncatedHeaders);
  if (!ntHeader.ok()) return ntHeader.error();
  const uint8_t* nt = ntHeader->data();
  if (nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0) return fail(kInvalidPeSignature);
  Headers headers;
  headers.machine = u16(nt + 4);
  // NumberOfSections and SizeOfOptionalHeader lie at offsets 2 and 16 of the file header, after
  // the 4-byte signature.
  const std::size_t sectionCount = u16(nt + 6);
  const std::size_t optionalSize = u16(nt + 20);
  if (sectionCount > kMaxSections) return fail(kInvalidSectionTable);

  const uint64_t optionalOffset = peOffset + 4 + kFileHeaderSize;
  auto optional = readRange(file, fileSize, optionalOffset, optionalSize, kTruncatedHeaders);
  if (!optional.ok()) return optional.error();
  const std::vector<uint8_t>& opt = *optional;
  // With fewer than two bytes the magic stays 0, so the image counts as having no directories.
  if (opt.size() >= 2) headers.optionalMagic = u16(opt.data());
  if (headers.hasDirectories()) {
    // NumberOfRvaAndSizes and the directories follow the fixed fields,
    // which are longer in the 64-bit form.
    const std::size_t countAt = headers.optionalMagic == kMagicPe32 ? 92 : 108;
    if (opt.size() < countAt + 4) return fail(kTruncatedHeaders);
    const std::size_t declared = u32(opt.data() + countAt);
    const std::size_t room = (opt.size() - countAt - 4) / 8;
    // The count is the smallest of the declared count, what fits in the optional header, and 16: a
    // 224-byte PE32 header has room for (224 - 96) / 8 = 16.
    const std::size_t count = std::min({declared, room, kMaxDirectories});
    for (std::size_t i = 0; i < count; ++i) {
      const uint8_t* d = opt.data() + countAt + 4 + i * 8;
      headers.directories.push_back({u32(d), u32(d + 4)});
    }
  }

  // The section table starts at the declared end of the optional header, whatever the directory
  // count; 96 sections of 40 bytes cap this read at 3840 bytes.
  auto table = readRange(file, fileSize, optionalOffset + optionalSize,
                         sectionCount * kSectionHeaderSize, kInvalidSectionTable);
  if (!table.ok()) return table.error();
  for (std::size_t i = 0; i < sectionCount; ++i) {
    const uint8_t* s = table->data() + i * kSectionHeaderSize;
    // VirtualAddress at 12, VirtualSize at 8, SizeOfRawData at 16 and PointerToRawData at 20, in
    // the order of Section's fields.
    headers.sections.push_back({u32(s + 12), u32(s + 8), u32(s + 16), u32(s + 20)});
  }
  return headers;
}

base::Result<std::vector<uint8_t>> readByAddress(ReaderAt& file, uint64_t fileSize,
                                                 const Headers& headers, uint32_t rva,
                                                 uint32_t length) {
  if (length < 1 || length > kMaxResourceLength) return fail(kInvalidResourceLength);
  auto where = locate(headers, rva, length);
  // locate only checks the section's raw size, so the file offset it yields is checked against the
  // file here.
  if (!where || !within(where->fileOffset, length, fileSize)) return fail(kResourceOutsideFile);
  std::vector<uint8_t> out(length);
  if (auto err = file.readAt(where->fileOffset, out.data(), length)) return err;
  return out;
}

base::Result<std::string> fixedVersion(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFixedFileInfoSize || u32(bytes.data()) != kFixedFileInfoSignature)
    return fail(kInvalidFixedSignature);
  const uint32_t ms = u32(bytes.data() + 16);
  const uint32_t ls = u32(bytes.data() + 20);
  return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xffff) + "." +
         std::to_string(ls >> 16) + "." + std::to_string(ls & 0xffff);
}

namespace {

constexpr std::u16string_view kVersionKey = u"VS_VERSION_INFO";
constexpr std::size_t kMaxKeyUnits = 64;

// The position of the value after a block's header and key, or an error.
// `strictHeader` adds the checks of a VS_VERSION_INFO root: binary type and
// a 52-byte value.
base::Result<std::size_t> valueOffset(std::span<const uint8_t> block, bool strictHeader) {
  if (block.size() < 6) return fail(kTruncatedVersionHeader);
  const std::size_t length = u16(block.data());
  const std::size_t valueLength = u16(block.data() + 2);
  const std::size_t type = u16(block.data() + 4);
  if (length > block.size() || length < 6) return fail(kInvalidVersionHeader);
  if (strictHeader && (type != 0 || valueLength != kFixedFileInfoSize))
    return fail(kInvalidVersionHeader);

  std::u16string key;
  std::size_t pos = 6;
  bool terminated = false;
  for (std::size_t units = 0; units < kMaxKeyUnits && pos + 2 <= length; ++units, pos += 2) {
    const char16_t unit = static_cast<char16_t>(u16(block.data() + pos));
    if (unit == 0) {
      terminated = true;
      pos += 2;
      break;
    }
    key.push_back(unit);
  }
  if (!terminated || key != kVersionKey) return fail(kInvalidVersionKey);
  // The value starts at the next multiple of 4: the 15 key units plus the terminator end at 6 + 32
  // = 38, which rounds up to 40.
  return (pos + 3) & ~static_cast<std::size_t>(3);
}

}  // namespace

base::Result<std::string> fixedVersionFromResource(std::span<const uint8_t> block) {
  auto at = valueOffset(block, true);
  if (!at.ok()) return at.error();
  const std::size_t length = u16(block.data());
  // The 52 bytes must lie within wLength, not merely within the buffer.
  if (!within(*at, kFixedFileInfoSize, length)) return fail(kTruncatedFixedVersion);
  return fixedVersion(block.subspan(*at, kFixedFileInfoSize));
}

base::Result<BlockValue> rootValue(std::span<const uint8_t> block) {
  auto at = valueOffset(block, false);
  if (!at.ok()) return at.error();
  const std::size_t length = u16(block.data());
  const std::size_t valueLength = u16(block.data() + 2);
  // Unlike the strict form, the value's length comes from wValueLength, which must be non-zero and
  // fit inside wLength.
  if (valueLength == 0 || !within(*at, valueLength, length)) return fail(kTruncatedFixedVersion);
  return BlockValue{*at, valueLength};
}

namespace {

// The resource data directory of an image with directories, or an error
// with `code`/`text` when it has none.
base::Result<DataDirectory> resourceDirectory(const Headers& headers) {
  // directory() yields an empty entry when the image has fewer directories, so a missing entry and
  // a zeroed one fail alike.
  const DataDirectory dir = headers.directory(kDirectoryResources);
  if (dir.address == 0 || dir.size == 0)
    return failCode(kErrorResourceDataNotFound, "image has no resource section");
  return dir;
}

}  // namespace

base::Result<std::string> packageProductVersion(ReaderAt& file, uint64_t fileSize) {
  auto headers = readHeaders(file, fileSize);
  if (!headers.ok()) return headers.error();
  if (!headers->hasDirectories()) return fail(kResourceDirectoryMissing);
  const DataDirectory resources = headers->directory(kDirectoryResources);
  // The whole resource directory span is copied in, so readByAddress's 1 MiB limit applies to it;
  // offsets in the tree are relative to its start.
  auto sectionData = readByAddress(file, fileSize, *headers, resources.address, resources.size);
  if (!sectionData.ok()) return sectionData.error();
  const SectionBytes section(std::move(*sectionData));

  // Type level: exactly one entry with identifier 16, pointing to a
  // subdirectory. The reason of any failure folds into one text.
  Directory root = readDirectory(section, 0);
  if (root.fault != DirectoryFault::None) return fail(kVersionTypeAbsent);
  const DirectoryEntry* type = nullptr;
  for (const DirectoryEntry& e : root.entries) {
    if (e.name != kResourceTypeVersion) continue;
    if (type) return fail(kVersionTypeAbsent);  // ambiguous version resource
    type = &e;
  }
  if (!type || !isSubdirectory(*type)) return fail(kVersionTypeAbsent);

  // Names level: every entry matches, so exactly one.
  Directory names = readDirectory(section, targetOffset(*type));
  if (names.fault != DirectoryFault::None || names.entries.size() != 1 ||
      !isSubdirectory(names.entries[0]))
    return fail(kVersionNameInvalid);

  // Languages level: exactly one, pointing to a data entry.
  Directory languages = readDirectory(section, targetOffset(names.entries[0]));
  if (languages.fault != DirectoryFault::None || languages.entries.size() != 1 ||
      isSubdirectory(languages.entries[0]))
    return fail(kVersionLanguageInvalid);
  auto entry = readDataEntry(section, targetOffset(languages.entries[0]));
  if (!entry.ok() || !entry->has_value()) return fail(kVersionLanguageInvalid);

  // A data entry's address is again a relative virtual address, so the block is read through the
  // sections and may lie outside the resource directory span.
  auto block = readByAddress(file, fileSize, *headers, (*entry)->address, (*entry)->size);
  if (!block.ok()) return block.error();
  return fixedVersionFromResource(*block);
}

base::Result<std::vector<uint8_t>> systemVersionBlock(ReaderAt& file, uint64_t fileSize) {
  auto headers = readHeaders(file, fileSize);
  // Header failures keep their text but take the bad-format code.
  if (!headers.ok()) return failCode(kErrorBadExeFormat, headers.error().text().c_str());
  if (!headers->hasDirectories()) return failCode(kErrorBadExeFormat, "no data directories");
  auto resources = resourceDirectory(*headers);
  if (!resources.ok()) return resources.error();
  // The loader maps the section as a whole: the directory tree may reach
  // anywhere in the section's raw data, within the file.
  auto where = locate(*headers, resources->address, resources->size);
  if (!where || !within(where->fileOffset, resources->size, fileSize))
    return failCode(kErrorResourceDataNotFound, kResourceOutsideFile);
  const SectionBytes section(file, where->fileOffset, resources->size);

  // Reads one directory level and returns its first entry that `want` accepts, so duplicates are
  // tolerated. With fallBackToFirst, the first entry stands in when none matches. Reader failures
  // pass through unchanged; any other fault, or an entry of the wrong kind, becomes `code` and
  // `text`.
  auto pick = [&](uint64_t offset, const std::function<bool(const DirectoryEntry&)>& want,
                  bool fallBackToFirst, bool wantSubdirectory, uint32_t code,
                  const char* text) -> base::Result<DirectoryEntry> {
    Directory dir = readDirectory(section, offset);
    if (dir.fault == DirectoryFault::ReadFailed) return dir.readError;
    if (dir.fault != DirectoryFault::None) return failCode(code, text);
    const DirectoryEntry* chosen = nullptr;
    for (const DirectoryEntry& e : dir.entries)
      if (want(e)) {
        chosen = &e;
        break;
      }
    // dir.entries is non-empty here, since readDirectory reports a count below 1 as a fault.
    if (!chosen && fallBackToFirst) chosen = &dir.entries[0];
    if (!chosen || isSubdirectory(*chosen) != wantSubdirectory) return failCode(code, text);
    return *chosen;
  };

  auto type = pick(
      0, [](const DirectoryEntry& e) { return e.name == kResourceTypeVersion; }, false, true,
      kErrorResourceTypeNotFound, kVersionTypeAbsent);
  if (!type.ok()) return type.error();
  auto name = pick(
      targetOffset(*type), [](const DirectoryEntry& e) { return e.name == 1; }, false, true,
      kErrorResourceNameNotFound, kVersionNameInvalid);
  if (!name.ok()) return name.error();
  // Language 0 is preferred; otherwise the first language entry is taken, and it must point to a
  // data entry rather than a subdirectory.
  auto language = pick(
      targetOffset(*name), [](const DirectoryEntry& e) { return e.name == 0; }, true, false,
      kErrorResourceLangNotFound, kVersionLanguageInvalid);
  if (!language.ok()) return language.error();

  auto entry = readDataEntry(section, targetOffset(*language));
  if (!entry.ok()) return entry.error();
  if (!entry->has_value()) return failCode(kErrorResourceDataNotFound, kVersionLanguageInvalid);
  auto block = readByAddress(file, fileSize, *headers, (*entry)->address, (*entry)->size);
  if (!block.ok()) {
    // Reader errors keep their own code. readByAddress's own failures (bad length, outside the
    // file) carry none and are given the data-not-found code.
    if (block.error().code()) return block.error();
    return failCode(kErrorResourceDataNotFound, block.error().text().c_str());
  }
  return block;
}

}  // namespace pe
