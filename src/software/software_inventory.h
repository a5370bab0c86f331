// The software inventories reported every agent cycle, read from the
// machine-wide uninstall registrations: the Windows Installer products by
// product code and version, and the other registered products by uninstall
// key name and version, per registry view.
//
// Both are bounded and sorted in byte order, and carry a completeness flag
// that is false whenever anything was skipped, unreadable, ambiguous or cut
// off, so that the server can tell a partial reading from a full one.
// Nothing here fails as a whole and no error text is reported. Reads only.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/registry.h"

namespace software {

inline constexpr const char* kSoftwareInventoryPath = "/v1/device/software-inventory";
inline constexpr const char* kSoftwareEXEInventoryPath = "/v1/device/software-exe-inventory";

// Limits: subkeys under the uninstall key per view (more make the view
// unreadable), MSI products in all, EXE entries per view.
inline constexpr size_t kMaxUninstallSubKeys = 4096;
inline constexpr size_t kMaxMSIInventoryProducts = 1024;
inline constexpr size_t kMaxEXEInventoryEntries = 256;
// An MSI entry's "DisplayVersion" of this many UTF-8 bytes or more is dropped.
inline constexpr size_t kMSIInventoryVersionLimit = 129;

inline constexpr const char* kMSIDisplayVersionTooLong =
    "MSI display version exceeds inventory limit";

struct softwareMSIInventoryEntry {
  std::string ProductCode;  // in braces, upper case
  std::string Version;      // "DisplayVersion" as stored

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(
        field("product_code", &softwareMSIInventoryEntry::ProductCode),
        field("version", &softwareMSIInventoryEntry::Version, base::json::omitEmpty));
  }
  friend bool operator==(const softwareMSIInventoryEntry&,
                         const softwareMSIInventoryEntry&) = default;
};

struct softwareMSIInventory {
  std::string ObservedAt;  // RFC 3339 in UTC, up to nine fraction digits
  bool Complete = false;
  std::vector<softwareMSIInventoryEntry> Products;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("observed_at", &softwareMSIInventory::ObservedAt),
                           field("complete", &softwareMSIInventory::Complete),
                           field("products", &softwareMSIInventory::Products));
  }
};

struct softwareEXEInventoryEntry {
  std::string Key;      // the uninstall subkey name, upper case
  std::string Version;  // "DisplayVersion" as stored

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(
        field("key", &softwareEXEInventoryEntry::Key),
        field("version", &softwareEXEInventoryEntry::Version, base::json::omitEmpty));
  }
  friend bool operator==(const softwareEXEInventoryEntry&,
                         const softwareEXEInventoryEntry&) = default;
};

struct softwareEXEInventoryView {
  bool Complete = false;
  std::vector<softwareEXEInventoryEntry> Entries;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("complete", &softwareEXEInventoryView::Complete),
                           field("entries", &softwareEXEInventoryView::Entries));
  }
};

struct softwareEXEInventoryViews {
  softwareEXEInventoryView View32;
  softwareEXEInventoryView View64;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("32", &softwareEXEInventoryViews::View32),
                           field("64", &softwareEXEInventoryViews::View64));
  }
};

struct softwareEXEInventory {
  std::string ObservedAt;
  softwareEXEInventoryViews Views;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("observed_at", &softwareEXEInventory::ObservedAt),
                           field("views", &softwareEXEInventory::Views));
  }
};

// The MSI products of both views (64-bit first), sorted by product code,
// at most kMaxMSIInventoryProducts of them.
softwareMSIInventory collectSoftwareMSIInventory();

// Adds the MSI products of one view to `products` (upper-case product code
// to version); false when the view was not read completely or a product
// showed two versions.
bool collectSoftwareMSIRegistryView(platform::RegistryView view,
                                    std::map<std::string, std::string>& products);

// What one uninstall subkey says about an MSI product.
struct softwareMSIInventoryRead {
  std::string version;
  bool isProduct = false;
  base::Error error;
};
softwareMSIInventoryRead readSoftwareMSIInventoryEntry(const platform::RegistryKey& uninstallKey,
                                                       const std::string& subKey,
                                                       platform::RegistryView view);

// The other registered products of both views.
softwareEXEInventory collectSoftwareEXEInventory();

// One view: its completeness and its entries in byte order of the names.
softwareEXEInventoryView collectSoftwareEXEInventoryView(platform::RegistryView view);

}  // namespace software
