// The per-file backup limit at its real size, with a sparse source: exactly
// 512 MiB is copied in full, one byte more is refused before anything is
// copied.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rustdesk_update/update_backup.h"
#include "support/sim_machine.h"

namespace {

namespace ru = rustdesk_update;
using dravix::testing::SimMachineTest;

class UpdateBackupSlowTest : public SimMachineTest {};

TEST_F(UpdateBackupSlowTest, FileLimitEdgeWithASparseSource) {
  const std::string source = "C:\\Program Files\\RustDesk\\big.bin";
  sim.writeFile(source, "");
  const std::string host = sim.hostPath(source);
  // A byte at each end, the rest a hole.
  {
    std::fstream f(host, std::ios::binary | std::ios::in | std::ios::out);
    f.put('A');
    f.seekp(static_cast<std::streamoff>(ru::kMaxBackupFileBytes - 1));
    f.put('Z');
  }
  ASSERT_EQ(std::filesystem::file_size(host), ru::kMaxBackupFileBytes);

  const std::string copy = "C:\\ProgramData\\backup\\big.bin";
  auto copied = ru::copyUpdateFile(source, copy);
  ASSERT_FALSE(copied.error) << copied.error.text();
  EXPECT_EQ(copied.copied.size, ru::kMaxBackupFileBytes);
  EXPECT_EQ(std::filesystem::file_size(sim.hostPath(copy)), ru::kMaxBackupFileBytes);
  auto hashed = ru::hashUpdateFile(copy);
  ASSERT_FALSE(hashed.error) << hashed.error.text();
  EXPECT_EQ(hashed.hashed.hash, copied.copied.hash);
  EXPECT_EQ(hashed.hashed.size, ru::kMaxBackupFileBytes);
  std::filesystem::remove(sim.hostPath(copy));

  std::filesystem::resize_file(host, ru::kMaxBackupFileBytes + 1);
  auto over = ru::copyUpdateFile(source, copy);
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error.text(), ru::kBackupFileLimit);
  EXPECT_FALSE(sim.exists(copy));
}

}  // namespace
