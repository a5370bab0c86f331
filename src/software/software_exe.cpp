#include "software/software_exe.h"

#include "platform/system_error.h"

namespace software {

namespace {

// RegGetValue's answer for a value of another type than asked.
constexpr uint32_t kErrorUnsupportedType = 1630;

}  // namespace

// ---- Observation -------------------------------------------------------------

base::Result<softwareMSIObservation> readSoftwareEXERegistration(const platform::RegistryKey* parent,
                                                                 const std::string& keyPath,
                                                                 platform::RegistryView view) {
  auto key = parent ? parent->openSubKey(keyPath, platform::kKeyQueryValue)
                    : platform::openLocalMachineKey(keyPath, platform::kKeyQueryValue, view);
  if (!key.ok()) {
    if (key.error().hasCode(platform::kErrorFileNotFound)) return softwareMSIObservation{};
    return key.error();
  }
  auto msi = key->queryValue("WindowsInstaller");
  if (!msi.ok()) {
    if (!msi.error().hasCode(platform::kErrorFileNotFound)) return msi.error();
  } else if (msi->type != platform::RegistryType::Dword) {
    return platform::systemError(kErrorUnsupportedType);
  } else if (msi->number == 1) {
    // The entry of an MSI product: not an EXE registration.
    return softwareMSIObservation{};
  }

  softwareMSIObservation o;
  o.Present = true;
  auto version = key->queryValue("DisplayVersion");
  if (!version.ok()) {
    if (version.error().hasCode(platform::kErrorFileNotFound)) return o;
    return base::Error::New(kEXERegistrationVersionUnavailable);
  }
  // The limit counts the text's UTF-8 bytes, not the stored UTF-16 size.
  if ((version->type != platform::RegistryType::String &&
       version->type != platform::RegistryType::ExpandString) ||
      version->text.size() > kMaxEXEDisplayVersion)
    return base::Error::New(kEXERegistrationVersionUnavailable);
  o.Version = version->text;
  return o;
}

base::Result<softwareMSIObservation> observeSoftwareEXE(
    const commands::softwareEXEProfile& profile) {
  const auto view = profile.RegistryView == "32" ? platform::RegistryView::Bits32
                                                 : platform::RegistryView::Bits64;
  return readSoftwareEXERegistration(
      nullptr, std::string(kUninstallKeyPath) + "\\" + profile.UninstallKey, view);
}

}  // namespace software
