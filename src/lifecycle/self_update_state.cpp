/*
 * Keeps the self-update files in one directory under the install directory and reads and writes
 * the update state there as local JSON. It also checks that the process runs as LocalSystem, and
 * copies an executable into a new file with a size bound.
 */
#include "lifecycle/self_update_state.h"

#include <algorithm>
#include <array>

#include "base/sddl.h"
#include "base/winpath.h"
#include "platform/files.h"
#include "platform/security.h"
#include "product/local_state.h"

namespace lifecycle {

std::string selfUpdateDirectory(const product::ProductLayout& layout) {
  return base::winpath::join(layout.InstallDir, kSelfUpdateDirName);
}

// Every self-update file name is joined onto this directory.
std::string selfUpdatePath(const product::ProductLayout& layout, std::string_view name) {
  return base::winpath::join(selfUpdateDirectory(layout), name);
}

base::Error readSelfUpdateState(const product::ProductLayout& layout, SelfUpdateState& state) {
  return product::readLocalJSON(selfUpdatePath(layout, kSelfUpdateStateName), state);
}

base::Error writeSelfUpdateState(const product::ProductLayout& layout,
                                 const SelfUpdateState& state) {
  return product::writeLocalJSON(selfUpdatePath(layout, kSelfUpdateStateName), state);
}

// Compares the process token's user SID with LocalSystem's; a failure to read the token is
// returned unchanged.
base::Error systemUpdateIdentity() {
  auto sid = platform::tokenUserSid();
  if (!sid.ok()) return sid.error();
  if (*sid != base::kSidLocalSystem) return base::Error::New(kSelfUpdateRequiresLocalSystem);
  return base::Error();
}

base::Error copySelfFile(const std::string& source, const std::string& destination) {
  if (auto err = product::safeLocalPath(source)) return err;
  if (auto err = product::safeLocalPath(destination)) return err;
  auto in = platform::openFile(source, {platform::kAccessRead, platform::kShareRead,
                                        platform::Disposition::OpenExisting});
  if (!in.ok()) return in.error();
  // CreateNew fails on an existing destination, and no sharing is granted while it is written.
  auto out = platform::openFile(destination, {platform::kAccessWrite, 0,
                                              platform::Disposition::CreateNew});
  if (!out.ok()) return out.error();

  auto copy = [&]() -> base::Error {
    std::array<char, 65536> buffer;
    std::uint64_t total = 0;
    // One byte past the limit is enough to tell a longer source.
    const std::uint64_t readLimit = kSelfHashLimit;
    // Reading stops at end of file or at kSelfHashLimit bytes; a total past
    // kMaxAgentExecutableSize fails before those bytes are written, so a 67,108,864-byte source
    // copies and one byte more fails.
    while (total < readLimit) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), readLimit - total));
      auto got = in->read(buffer.data(), want);
      if (!got.ok()) return got.error();
      if (*got == 0) break;
      total += *got;
      if (total > static_cast<std::uint64_t>(kMaxAgentExecutableSize))
        return base::Error::New(kAgentExecutableTooLarge);
      if (auto err = out->write(buffer.data(), *got)) return err;
    }
    return out->flush();
  };
  // A failed copy closes and deletes the partial destination so no short copy is left behind.
  if (auto err = copy()) {
    (void)out->close();
    (void)platform::deleteFile(destination);
    return err;
  }
  return out->close();
}

}  // namespace lifecycle
