#include "diagnostics/probes.h"

#include <set>
#include <string_view>

#include "diagnostics/diagnostic_text.h"
#include "platform/registry.h"
#include "platform/system_error.h"

namespace diagnostics {

namespace {

constexpr const char* kUninstallKeyPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::string lowerASCII(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool securityProductName(const std::string& lowered) {
  for (std::string_view fragment : kSecurityProductFragments)
    if (lowered.find(fragment) != std::string::npos) return true;
  return false;
}

// A text value, or empty when it is missing or not text.
std::string textValue(const platform::RegistryKey& key, const char* name) {
  auto value = key.queryValue(name);
  if (!value.ok() || (value->type != platform::RegistryType::String &&
                      value->type != platform::RegistryType::ExpandString))
    return {};
  return value->text;
}

}  // namespace

base::Result<std::vector<DiagnosticProduct>> diagnosticSecurityProducts() {
  std::vector<DiagnosticProduct> products;
  std::set<std::string> seen;  // sanitised name immediately followed by version
  for (auto view : {platform::RegistryView::Bits64, platform::RegistryView::Bits32}) {
    auto uninstall =
        platform::openLocalMachineKey(kUninstallKeyPath, platform::kKeyEnumerateSubKeys, view);
    if (!uninstall.ok()) {
      if (uninstall.error().hasCode(platform::kErrorFileNotFound)) continue;
      return uninstall.error();
    }
    std::vector<std::string> names;
    for (uint32_t i = 0; i < kSecurityProductSubKeys; ++i) {
      auto name = uninstall->enumSubKey(i);
      if (!name.ok()) {
        if (name.error().hasCode(platform::kErrorNoMoreItems)) break;
        return name.error();
      }
      names.push_back(std::move(*name));
    }
    for (const auto& name : names) {
      auto entry = platform::openLocalMachineKey(std::string(kUninstallKeyPath) + "\\" + name,
                                                 platform::kKeyQueryValue, view);
      if (!entry.ok()) continue;
      const std::string displayName = textValue(*entry, "DisplayName");
      if (!securityProductName(lowerASCII(displayName))) continue;
      DiagnosticProduct product{diagnosticText(displayName),
                                diagnosticText(textValue(*entry, "DisplayVersion")),
                                diagnosticText(textValue(*entry, "Publisher"))};
      if (!seen.insert(product.Name + product.Version).second) continue;
      products.push_back(std::move(product));
      if (products.size() == kSecurityProducts) return products;
    }
  }
  return products;
}

}  // namespace diagnostics
