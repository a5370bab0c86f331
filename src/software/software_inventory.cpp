#include "software/software_inventory.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/time_format.h"
#include "commands/software_policy.h"
#include "platform/clock.h"
#include "platform/system_error.h"
#include "software/software_exe.h"
#include "software/software_msi.h"

namespace software {
namespace {

constexpr uint32_t kUninstallAccess = platform::kKeyQueryValue | platform::kKeyEnumerateSubKeys;

std::string upperASCII(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The uninstall key of one view and its subkey names, or nothing when the
// key exists but cannot be read whole within kMaxUninstallSubKeys. A key that
// does not exist gives an open key of nothing and no names.
struct UninstallListing {
  std::optional<platform::RegistryKey> key;
  std::vector<std::string> names;
};

std::optional<UninstallListing> listUninstallKey(platform::RegistryView view) {
  auto key = platform::openLocalMachineKey(kUninstallKeyPath, kUninstallAccess, view);
  if (!key.ok()) {
    if (key.error().hasCode(platform::kErrorFileNotFound)) return UninstallListing{};
    return std::nullopt;
  }
  // The key's own count first, so that a huge key is refused unread.
  auto info = key->queryInfo();
  if (!info.ok() || info->subKeyCount > kMaxUninstallSubKeys) return std::nullopt;
  UninstallListing listing;
  for (uint32_t i = 0;; ++i) {
    auto name = key->enumSubKey(i);
    if (!name.ok()) {
      if (!name.error().hasCode(platform::kErrorNoMoreItems)) return std::nullopt;
      break;
    }
    // Subkeys added since the count: still no more than the limit.
    if (listing.names.size() == kMaxUninstallSubKeys) return std::nullopt;
    listing.names.push_back(std::move(*name));
  }
  listing.key = std::move(*key);
  return listing;
}

}  // namespace

softwareMSIInventoryRead readSoftwareMSIInventoryEntry(const platform::RegistryKey& uninstallKey,
                                                       const std::string& subKey,
                                                       platform::RegistryView /*view*/) {
  // The uninstall key was opened in the view; its subkeys are in it too.
  softwareMSIInventoryRead read;
  auto key = uninstallKey.openSubKey(subKey, platform::kKeyQueryValue);
  if (!key.ok()) {
    read.error = key.error();
    return read;
  }
  auto msi = key->queryValue("WindowsInstaller");
  if (!msi.ok()) {
    if (!msi.error().hasCode(platform::kErrorFileNotFound)) read.error = msi.error();
    return read;
  }
  if (msi->type != platform::RegistryType::Dword) {
    read.error = platform::systemError(platform::kErrorUnsupportedType);
    return read;
  }
  if (msi->number != 1) return read;

  read.isProduct = true;
  auto version = key->queryValue("DisplayVersion");
  if (!version.ok()) {
    if (!version.error().hasCode(platform::kErrorFileNotFound)) read.error = version.error();
    return read;
  }
  if (version->type != platform::RegistryType::String &&
      version->type != platform::RegistryType::ExpandString) {
    read.error = platform::systemError(platform::kErrorUnsupportedType);
    return read;
  }
  // The limit counts the text's UTF-8 bytes, not the stored UTF-16 size.
  if (version->text.size() >= kMSIInventoryVersionLimit) {
    read.error = base::Error::New(kMSIDisplayVersionTooLong);
    return read;
  }
  read.version = std::move(version->text);
  return read;
}

bool collectSoftwareMSIRegistryView(platform::RegistryView view,
                                    std::map<std::string, std::string>& products) {
  auto listing = listUninstallKey(view);
  if (!listing) return false;
  bool complete = true;
  for (const auto& name : listing->names) {
    if (!commands::validMSIProductCode(name)) continue;
    auto read = readSoftwareMSIInventoryEntry(*listing->key, name, view);
    if (read.error) complete = false;
    if (!read.isProduct) continue;
    auto [at, added] = products.try_emplace(upperASCII(name), read.version);
    if (!added && at->second != read.version) {
      // Two versions of one product: neither is reported.
      at->second.clear();
      complete = false;
    }
  }
  return complete;
}

softwareMSIInventory collectSoftwareMSIInventory() {
  softwareMSIInventory inventory;
  inventory.Complete = true;
  std::map<std::string, std::string> products;
  for (auto view : {platform::RegistryView::Bits64, platform::RegistryView::Bits32})
    if (!collectSoftwareMSIRegistryView(view, products)) inventory.Complete = false;
  // The map's order is the byte order of the codes.
  for (auto& [code, version] : products) {
    if (inventory.Products.size() == kMaxMSIInventoryProducts) {
      inventory.Complete = false;
      break;
    }
    inventory.Products.push_back({code, std::move(version)});
  }
  inventory.ObservedAt = base::formatRFC3339Nano(platform::wallNow());
  return inventory;
}

softwareEXEInventoryView collectSoftwareEXEInventoryView(platform::RegistryView view) {
  softwareEXEInventoryView result;
  auto listing = listUninstallKey(view);
  if (!listing) return result;
  result.Complete = true;
  std::sort(listing->names.begin(), listing->names.end());
  for (const auto& name : listing->names) {
    if (!commands::validEXEPathPart(name) && !commands::validMSIProductCode(name)) continue;
    auto registration = readSoftwareEXERegistration(&*listing->key, name, view);
    if (!registration.ok()) {
      result.Complete = false;
      continue;
    }
    if (!registration->Present) continue;
    if (result.Entries.size() == kMaxEXEInventoryEntries) {
      result.Complete = false;
      break;
    }
    result.Entries.push_back({upperASCII(name), std::move(registration->Version)});
  }
  return result;
}

softwareEXEInventory collectSoftwareEXEInventory() {
  softwareEXEInventory inventory;
  inventory.Views.View32 = collectSoftwareEXEInventoryView(platform::RegistryView::Bits32);
  inventory.Views.View64 = collectSoftwareEXEInventoryView(platform::RegistryView::Bits64);
  inventory.ObservedAt = base::formatRFC3339Nano(platform::wallNow());
  return inventory;
}

}  // namespace software
