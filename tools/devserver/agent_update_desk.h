// The agent's own updates on the executor listener: the poll that offers a
// signed agent-update command, the report of its outcome, and the package
// download of the new executable.
//
//   POST /v1/native/agent-update/poll    {"version","architecture","flavor"}
//        -> {"job": envelope or null, "signer_spki": the signer's key}
//   POST /v1/native/agent-update/report  {"id","outcome","version"}
//        -> {"accepted": bool}
//   GET  /v1/native/agent-update/package -> the offered executable
//
// Every poll is recorded with what it names. Without an offer the job is
// null. An offer is built and signed on its first delivery (digest and size
// from its bytes) and redelivered byte for byte until a report names its ID
// and is accepted. Command knobs make the signed target or window wrong in
// one respect each; package knobs make the download wrong in one respect.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command_envelope.h"
#include "package_shelf.h"
#include "request_log.h"

namespace devserver {

struct Reply;

inline constexpr const char* kAgentUpdatePollPath = "/v1/native/agent-update/poll";
inline constexpr const char* kAgentUpdateReportPath = "/v1/native/agent-update/report";
inline constexpr const char* kAgentUpdatePackagePath = "/v1/native/agent-update/package";

// One respect in which an offered command is wrong; the rest stays valid for
// the polling agent.
enum class SelfUpdateKnob {
  None,
  VersionNotAfter,    // "version": the version the agent's poll named
  OtherFlavor,        // "flavor": the other of "product" and "pilot"
  OtherArchitecture,  // "architecture": "arm64"
  DigestCapitals,     // "sha256" in upper case
  Size1023,           // "size": 1,023
  SizeTooLarge,       // "size": 67,108,865
  IssuedAhead,        // issued_at = now + 31
  Expired,            // expires_at = now
  WideWindow,         // expires_at - issued_at = 301
  ReplayedIssuedAt,   // a new ID, with the issued_at of the last command delivered
                      // (window knobs aside)
};
// "none", "version-not-after", "other-flavor", "other-architecture",
// "digest-capitals", "size-1023", "size-67108865", "issued-ahead", "expired",
// "window-301", "replayed-issued-at".
std::optional<SelfUpdateKnob> selfUpdateKnobFromName(const std::string& name);

// One respect in which the package download is wrong.
enum class AgentPackageFault {
  None,             // 200, Content-Length, the bytes
  NoContentLength,  // 200, the bytes chunked, no Content-Length
  WrongLength,      // 200, the bytes without their last one (Content-Length matching them)
  OneByteMore,      // 200, "Content-Length" of the bytes, but one byte more sent chunked
  Redirect,         // 302 to the redirect-target listener
  ServerError,      // 500
};
// "none", "no-content-length", "wrong-length", "one-byte-more", "redirect",
// "server-error".
std::optional<AgentPackageFault> agentPackageFaultFromName(const std::string& name);

struct AgentUpdateOffer {
  std::string version;  // the new agent's
  std::string architecture = "amd64";
  std::string flavor = "product";
  std::string bytes;  // the new executable
  SelfUpdateKnob knob = SelfUpdateKnob::None;
};

struct AgentUpdatePoll {
  std::string deviceID;
  std::string version;
  std::string architecture;
  std::string flavor;
};

struct AgentUpdateReport {
  std::string deviceID;
  std::string id;
  std::string outcome;
  std::string version;
  bool accepted = false;
};

class AgentUpdateDesk {
 public:
  explicit AgentUpdateDesk(const EnvelopeBuilder& builder) : builder_(builder) {}

  // Offers an update to `deviceID` (replacing one not yet acknowledged);
  // its package is served from now on.
  void offer(const std::string& deviceID, AgentUpdateOffer offer);
  // Withdraws the offer (the package stays).
  void withdraw(const std::string& deviceID);

  Reply poll(const RequestRecord& request);
  Reply report(const RequestRecord& request);
  PackageAnswer package(const std::string& deviceID);

  // "accepted" of the next `count` reports (0: until changed).
  void setAccepted(bool accepted, int count = 0);
  void setPackageFault(AgentPackageFault fault);

  std::vector<AgentUpdatePoll> polls() const;
  std::vector<AgentUpdateReport> reports() const;
  // Every envelope built for `deviceID`, in build order.
  std::vector<Envelope> delivered(const std::string& deviceID) const;
  // Package requests of `deviceID`.
  std::size_t packageRequests(const std::string& deviceID) const;

  // The admin view: polls, reports, offers.
  nlohmann::json describe() const;

 private:
  struct Device {
    std::optional<AgentUpdateOffer> offer;
    std::optional<Envelope> envelope;  // the offer's, once built
    std::string package;
    bool hasPackage = false;
    std::vector<Envelope> delivered;
    // The issue time of the last command built without a window knob.
    int64_t lastIssuedAt = 0;
    std::size_t packageRequests = 0;
  };

  const EnvelopeBuilder& builder_;
  mutable std::mutex mutex_;
  std::map<std::string, Device> devices_;
  std::vector<AgentUpdatePoll> polls_;
  std::vector<AgentUpdateReport> reports_;
  bool accepted_ = true;
  int acceptedCount_ = 0;
  AgentPackageFault packageFault_ = AgentPackageFault::None;
};

}  // namespace devserver
