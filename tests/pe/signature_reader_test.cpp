// The Authenticode digest ranges, on hand-made layouts (the signed images
// are covered by the package tests).
#include <gtest/gtest.h>

#include <vector>

#include "pe/certificate_table.h"

namespace {

TEST(AuthenticodeRanges, LeaveOutChecksumEntryAndTable) {
  pe::ImageLayout layout;
  layout.checksumOffset = 100;
  layout.certificateEntryOffset = 200;
  auto ranges = [&](uint32_t table, uint32_t size, uint64_t fileSize) {
    layout.certificates = {table, size};
    auto d = pe::authenticodeRanges(layout, fileSize);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (auto r : d.ranges) out.push_back({r.offset, r.length});
    return std::make_pair(out, d.zeroPadding);
  };
  using V = std::vector<std::pair<uint64_t, uint64_t>>;
  // A signed image: the table at the end is left out.
  EXPECT_EQ(ranges(1000, 48, 1048),
            std::make_pair(V{{0, 100}, {104, 96}, {208, 792}}, uint64_t{0}));
  // Bytes appended after the table count.
  EXPECT_EQ(ranges(1000, 48, 1060),
            std::make_pair(V{{0, 100}, {104, 96}, {208, 792}, {1048, 12}}, uint64_t{0}));
  // Unsigned and not a multiple of 8: zero padding as the signer adds it.
  EXPECT_EQ(ranges(0, 0, 1003), std::make_pair(V{{0, 100}, {104, 96}, {208, 795}}, uint64_t{5}));
  // A table that does not lie inside the file, or overlaps the headers, is
  // hashed like any other bytes.
  EXPECT_EQ(ranges(1000, 48, 1040),
            std::make_pair(V{{0, 100}, {104, 96}, {208, 832}}, uint64_t{0}));
  EXPECT_EQ(ranges(150, 8, 1040), std::make_pair(V{{0, 100}, {104, 96}, {208, 832}}, uint64_t{0}));
}

}  // namespace
