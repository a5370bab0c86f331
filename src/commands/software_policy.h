// What a signed software command asks for: the policy of an MSI job
// ("software" member) and of an EXE job ("executable" member).
//
// These records are read only as part of a signed payload, so keys match
// exactly and unknown keys are refused at every level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace commands {

// Install or remove one Windows Installer product.
struct softwareMSIPolicy {
  std::string Action;       // "install" or "remove"
  std::string ProductCode;  // a GUID in braces
  // The version the product's uninstall registration must show after
  // installation.
  std::string Version;
  std::int64_t Size = 0;  // package size in bytes
  std::string SHA256;     // package SHA-256, lower-case hexadecimal
  // Where to download the package; empty means from the management server.
  std::string SourceURL;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(
        field("action", &softwareMSIPolicy::Action),
        field("product_code", &softwareMSIPolicy::ProductCode),
        field("version", &softwareMSIPolicy::Version), field("size", &softwareMSIPolicy::Size),
        field("sha256", &softwareMSIPolicy::SHA256),
        field("source_url", &softwareMSIPolicy::SourceURL, base::json::omitEmpty));
  }
  friend bool operator==(const softwareMSIPolicy&, const softwareMSIPolicy&) = default;
};

// Texts of the MSI policy check, in the order of its checks.
inline constexpr const char* kInvalidMSIProductCode = "invalid MSI product code";
inline constexpr const char* kInvalidMSIDownloadSource = "invalid MSI download source";
inline constexpr const char* kInvalidMSIReleaseMetadata = "invalid MSI release metadata";
inline constexpr const char* kUnsupportedMSIOperation = "unsupported MSI operation";

// The longest download source an MSI policy may name, in bytes.
inline constexpr std::size_t kMaxMSISourceURL = 512;

// A product code: "{" 8-4-4-4-12 hexadecimal digits (either case) "}".
bool validMSIProductCode(std::string_view text);

// Checks an MSI policy before a command carrying it is accepted:
//  1. the product code has the product-code form;
//  2. a source URL is allowed with "install" only, and must be at most 512
//     bytes of "https://<release host>/<owner>/<repository>/releases/download/
//     [v]<version of 2-4 numbers>/<file>.msi";
//  3. "remove" needs nothing more (version, size and digest are ignored);
//  4. "install" needs a version, a size of 1..150,000,000 bytes and a
//     lower-case hexadecimal SHA-256;
//  5. any other action is unsupported.
base::Error validateSoftwareMSIPolicy(const softwareMSIPolicy& policy);

// Where an EXE product's own uninstaller lives below Program Files.
struct softwareEXEUninstaller {
  std::string Root;               // "program_files" or "program_files_x86"
  std::vector<std::string> Path;  // segments below the root; the last is the file name
  std::vector<std::string> Args;  // switches for the uninstaller

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("root", &softwareEXEUninstaller::Root),
                           field("path", &softwareEXEUninstaller::Path),
                           field("args", &softwareEXEUninstaller::Args));
  }
  friend bool operator==(const softwareEXEUninstaller&, const softwareEXEUninstaller&) = default;
};

// How to detect an EXE product and how to run its installer and uninstaller.
struct softwareEXEProfile {
  std::int64_t Schema = 0;   // must be 1
  std::string Scope;         // must be "machine"
  std::string RegistryView;  // "64" or "32"
  // The product's subkey name under the uninstall key.
  std::string UninstallKey;
  std::vector<std::string> InstallArgs;  // switches for the installer
  softwareEXEUninstaller Uninstaller;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("schema", &softwareEXEProfile::Schema),
                           field("scope", &softwareEXEProfile::Scope),
                           field("registry_view", &softwareEXEProfile::RegistryView),
                           field("uninstall_key", &softwareEXEProfile::UninstallKey),
                           field("install_args", &softwareEXEProfile::InstallArgs),
                           field("uninstaller", &softwareEXEProfile::Uninstaller));
  }
  friend bool operator==(const softwareEXEProfile&, const softwareEXEProfile&) = default;
};

// Install a setup program of a given version, or remove the product with its
// own uninstaller.
struct softwareEXEPolicy {
  std::string Action;  // "install" or "remove"
  // The product version the registration shows (for "remove": the version
  // expected to be installed).
  std::string Version;
  std::int64_t Size = 0;  // installer size in bytes
  std::string SHA256;     // installer SHA-256, lower-case hexadecimal
  softwareEXEProfile Profile;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(
        field("action", &softwareEXEPolicy::Action), field("version", &softwareEXEPolicy::Version),
        field("size", &softwareEXEPolicy::Size), field("sha256", &softwareEXEPolicy::SHA256),
        field("profile", &softwareEXEPolicy::Profile));
  }
  friend bool operator==(const softwareEXEPolicy&, const softwareEXEPolicy&) = default;
};

// Texts of the EXE policy check, in the order of its checks.
inline constexpr const char* kUnsupportedEXEOperation = "unsupported EXE operation";
inline constexpr const char* kInvalidEXEReleaseMetadata = "invalid EXE release metadata";
inline constexpr const char* kUnsupportedEXEDetectionProfile = "unsupported EXE detection profile";
inline constexpr const char* kInvalidEXEArguments = "invalid EXE arguments";
inline constexpr const char* kInvalidEXEUninstallPath = "invalid EXE uninstall path";
inline constexpr const char* kInvalidEXEUninstallPathSegment = "invalid EXE uninstall path segment";
inline constexpr const char* kEXEUninstallerNotExecutable = "uninstaller must be an executable";

// A name that may stand for one path segment below Program Files or for a
// subkey of the uninstall key: 1 to 80 ASCII characters, the first a letter
// or digit, the others letters, digits, space, ".", "_" or "-"; not ending
// in "." or space; and, in upper case, not a reserved device name (CON, PRN,
// AUX, NUL, COM0-COM9, LPT0-LPT9), alone or followed by "." and anything.
bool validEXEPathPart(std::string_view text);

// A list of 1 to 8 switches, each "-" or "/", a letter, and at most 31
// letters, digits, "_" or "-".
bool validEXEArguments(const std::vector<std::string>& list);

// Checks a detection profile; empty when it is usable:
//  1. schema 1, scope "machine", view "64" or "32", and an uninstall key
//     that is a valid path part or a product code in braces;
//  2. the installer's and the uninstaller's switches are valid switch lists;
//  3. the root is "program_files" for the 64-bit view and
//     "program_files_x86" for the 32-bit one, below it 2 to 5 segments;
//  4. every segment is a valid path part;
//  5. the last segment ends in ".exe", in any letter case.
base::Error validateSoftwareEXEProfile(const softwareEXEProfile& profile);

// Checks an EXE policy before a command carrying it is accepted; empty when
// the policy may run:
//  1. the action is "install" or "remove";
//  2. for either action: a lower-case hexadecimal SHA-256, a size of
//     1..150,000,000 bytes, and a version of 2 to 4 dot-separated decimal
//     numbers, at most 32 characters long;
//  3. the profile passes validateSoftwareEXEProfile.
base::Error validateSoftwareEXEPolicy(const softwareEXEPolicy& policy);

}  // namespace commands
