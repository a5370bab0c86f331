// The enrollment configuration an administrator hands the agent: where to
// enroll, the one-time token, the authority pin and how to register.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"

namespace identity {

struct EnrollmentConfig {
  std::string Origin;
  std::string Token;
  std::string AuthorityPin;
  std::string Hostname;
  std::string RustDeskID;
  int64_t ServerID = 0;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::make_tuple(field("origin", &EnrollmentConfig::Origin),
                           field("token", &EnrollmentConfig::Token),
                           field("authority_sha256", &EnrollmentConfig::AuthorityPin),
                           field("hostname", &EnrollmentConfig::Hostname),
                           field("rustdesk_id", &EnrollmentConfig::RustDeskID),
                           field("initial_server_id", &EnrollmentConfig::ServerID));
  }
};

inline constexpr const char* kConfigReadLimit = "enrollment configuration exceeds read limit";
inline constexpr const char* kConfigInvalid = "missing or invalid enrollment configuration";
inline constexpr const char* kConfigTrailing = "trailing configuration data";
inline constexpr const char* kConfigUnapprovedOrigin = "unapproved enrollment origin";
inline constexpr const char* kConfigInvalidSettings = "invalid enrollment settings";
inline constexpr const char* kConfigExists = "configuration exists or cannot be created";

// Reads and validates a configuration from `input` against the approved
// enrollment origin. `config` is filled with what was decoded, also on
// failure.
base::Error readEnrollmentConfig(base::Reader& input, EnrollmentConfig& config,
                                 std::string_view approvedOrigin);

// Creates the configuration file; it is written once. The file appears whole
// or not at all: a crash while writing leaves no partial file behind.
base::Error writeEnrollmentConfig(const std::string& path, const EnrollmentConfig& config);

// Valid UTF-8; 1 to 200 code points; no white space at either end; no
// control character (U+0000-U+001F, U+007F-U+009F).
bool validRegistrationName(std::string_view name);

// "^[A-Za-z0-9_-]{32,256}$"
bool validEnrollmentToken(std::string_view token);
// "^[a-f0-9]{64}$"
bool validAuthorityPin(std::string_view pin);
// "^[0-9]{6,12}$"
bool validRustDeskID(std::string_view id);

}  // namespace identity
