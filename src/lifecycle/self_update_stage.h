// The agent update stage of the agent cycle: report the outcome of the last
// update, ask the executor origin whether a new agent is due, and stage one
// that arrives signed. Staging downloads and test-runs the new executable,
// copies the running one as the worker, records everything in "state.json"
// and starts the worker detached; the worker stops the service, swaps the
// executable and starts it again.
//
// "state.json" is written before the worker starts, so whatever ends where,
// the next cycle finds a state it can finish and report: a staged update
// older than five minutes is presumed abandoned and reported as "unknown".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "commands/command_envelope.h"
#include "lifecycle/self_update_command.h"
#include "lifecycle/self_update_state.h"
#include "platform/http.h"
#include "product/layout.h"
#include "transport/transport.h"

namespace lifecycle {

inline constexpr std::string_view kSelfUpdatePollPath = "/v1/native/agent-update/poll";
inline constexpr std::string_view kSelfUpdateReportPath = "/v1/native/agent-update/report";
inline constexpr std::string_view kAgentInfoVerb = "agent-info";

// The new executable's "agent-info" run, start to end.
inline constexpr std::chrono::seconds kAgentInfoLimit{120};
// What is kept of its standard output. A real answer is three short members;
// anything longer than this is no agent's answer and is refused whole.
inline constexpr std::size_t kAgentInfoOutputLimit = 65536;
// A command issued further ahead of the local clock than this is not one
// this agent can have stored.
inline constexpr std::int64_t kIssuedAheadSeconds = 30;

inline constexpr const char* kInvalidLocalUpdateState = "invalid local agent update state";
inline constexpr const char* kInvalidLocalUpdatePhase = "invalid local agent update phase";
inline constexpr const char* kUpdateResultNotAcknowledged = "agent update result not acknowledged";
inline constexpr const char* kUpdateReplayRejected = "agent update replay rejected";
inline constexpr const char* kSelfUpdateRequiresInstalledAgent =
    "self update requires installed agent";
inline constexpr const char* kPreflightIncomplete = "new agent preflight did not complete";

// The poll: what this agent is, and back at most one signed command.
struct SelfUpdatePollRequest {
  std::string Version;
  std::string Architecture;
  std::string Flavor;
  static constexpr auto jsonFields() {
    using base::json::field;
    using R = SelfUpdatePollRequest;
    return std::make_tuple(field("version", &R::Version), field("architecture", &R::Architecture),
                           field("flavor", &R::Flavor));
  }
};
// The answer is commands::CommandPollReply: "job" (an envelope or null) and
// "signer_spki".

// The report of a finished update.
struct SelfUpdateReport {
  std::string ID;       // the command's
  std::string Outcome;  // the state's
  std::string Version;  // the running agent's
  static constexpr auto jsonFields() {
    using base::json::field;
    using R = SelfUpdateReport;
    return std::make_tuple(field("id", &R::ID), field("outcome", &R::Outcome),
                           field("version", &R::Version));
  }
};
struct SelfUpdateReportReply {
  bool Accepted = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(base::json::field("accepted", &SelfUpdateReportReply::Accepted));
  }
};

// The running agent, as the poll names it and the command must match it.
struct RunningAgent {
  std::string_view version;
  std::string_view architecture;  // "amd64"
  std::string_view flavor;        // "product" or "pilot"
};

// One agent update stage. `client` is the cycle's client of the executor
// origin (device certificate); `tls` its settings, from which the download
// makes a client of its own. `layout` is the running flavour's. `now` is the
// wall time (Unix seconds) read when the stage began. The running version
// is this build's.
base::Error selfUpdateCycle(const base::Context& ctx, platform::HttpClient& client,
                            const transport::TLSSettings& tls, std::string_view executorOrigin,
                            const std::string& deviceID, std::string_view architecture,
                            std::string_view flavor, const product::ProductLayout& layout,
                            std::int64_t now);

// Stages a verified command: on success "state.json" says "staged" and the
// worker runs. `payload` and `signature` are the envelope as received,
// `signer` the key text that came with it; `now` is the wall time of the
// call (Unix seconds), advanced by the time staging takes when the state is
// written. A failure before the state is written leaves the previous state
// file as it was.
base::Error stageSelfUpdate(const base::Context& ctx, const transport::TLSSettings& tls,
                            std::string_view executorOrigin, std::string_view payload,
                            std::string_view signature, const product::ProductLayout& layout,
                            const SelfUpdateCommand& command, std::string_view signer,
                            std::string_view runningVersion, std::int64_t now);

namespace detail {

// The stage with everything the public functions fix: the running agent,
// the command signer pin, and the limit of the "agent-info" run.
base::Error selfUpdateCycle(const base::Context& ctx, platform::HttpClient& client,
                            const transport::TLSSettings& tls, std::string_view executorOrigin,
                            const std::string& deviceID, const RunningAgent& running,
                            std::string_view signerPin, const product::ProductLayout& layout,
                            std::int64_t now, std::chrono::milliseconds agentInfoLimit);

base::Error stageSelfUpdate(const base::Context& ctx, const transport::TLSSettings& tls,
                            std::string_view executorOrigin, std::string_view payload,
                            std::string_view signature, const product::ProductLayout& layout,
                            const SelfUpdateCommand& command, std::string_view signer,
                            std::string_view runningVersion, std::int64_t now,
                            std::chrono::milliseconds agentInfoLimit);

}  // namespace detail

}  // namespace lifecycle
