// libFuzzer target: the certificate table of a PE image over arbitrary
// bytes. The strict reading must refuse bad input with an error and never
// read outside the buffer; what it accepts must obey its own rules; the
// digest ranges must lie inside the file, in order, and leave out exactly
// the checksum, the security directory entry and the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pe/certificate_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  pe::BytesReaderAt reader(bytes);

  auto entry = pe::embeddedSignatureEntry(reader, size);
  if (entry.ok()) {
    if (entry->revision != pe::kCertificateRevision2 ||
        entry->type != pe::kCertificateTypePkcsSignedData || entry->length < 8 ||
        entry->body.size() != entry->length - 8)
      std::abort();
  }

  auto layout = pe::imageLayout(reader, size);
  if (!layout.ok()) return 0;
  if (entry.ok() && layout->certificates.address == 0) std::abort();
  auto digest = pe::authenticodeRanges(*layout, size);
  uint64_t at = 0, hashed = 0;
  for (const auto& r : digest.ranges) {
    if (r.offset < at || r.offset > size || r.length > size - r.offset) std::abort();
    at = r.offset + r.length;
    hashed += r.length;
  }
  if (digest.zeroPadding > 7) std::abort();
  // Everything is hashed but 4 + 8 bytes and, when it lies after the
  // headers and inside the file, the table.
  const uint64_t table = layout->certificates.address;
  const uint64_t tableSize = layout->certificates.size;
  const bool excluded = table != 0 && tableSize != 0 &&
                        table >= layout->certificateEntryOffset + 8 && table <= size &&
                        tableSize <= size - table;
  if (hashed + 12 + (excluded ? tableSize : 0) != size) std::abort();

  if (table != 0 && layout->certificates.size <= pe::kMaxCertificateTable && table <= size &&
      layout->certificates.size <= size - table) {
    std::vector<uint8_t> bytesOfTable(bytes.begin() + table, bytes.begin() + table + tableSize);
    auto entries = pe::certificateEntries(bytesOfTable);
    if (entries.ok()) {
      uint64_t total = 0;
      for (const auto& e : *entries) total += e.body.size() + 8;
      if (total > bytesOfTable.size()) std::abort();
    }
  }
  return 0;
}
