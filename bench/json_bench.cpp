// Encoding and decoding of a state-like record: a command journal of a few
// hundred entries with strings, integers, digests and nested reports, about
// 60 KB of JSON (the size bound of a local state file).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"

namespace {

namespace json = base::json;
using json::field;

// Version carries omitEmpty, so an empty version, as in every Before observation below, is left
// out and only present is written.
struct Observation {
  bool Present = false;
  std::string Version;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("present", &Observation::Present),
                           field("version", &Observation::Version, json::omitEmpty));
  }
};

struct Report {
  std::string Outcome;
  std::optional<Observation> Before, After;
  std::optional<std::int64_t> ExitCode;
  std::string Error;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("outcome", &Report::Outcome),
                           field("before", &Report::Before, json::omitEmpty),
                           field("after", &Report::After, json::omitEmpty),
                           field("installer_exit_code", &Report::ExitCode, json::omitEmpty),
                           field("error", &Report::Error, json::omitEmpty));
  }
};

struct Entry {
  std::string ID;
  json::Bytes PayloadSHA256;
  std::string State;
  std::int64_t ExpiresAt = 0;
  bool Acknowledged = false;
  std::optional<Report> Result;
  std::map<std::string, std::int64_t> Counters;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("id", &Entry::ID), field("payload_sha256", &Entry::PayloadSHA256),
                           field("state", &Entry::State), field("expires_at", &Entry::ExpiresAt),
                           field("acknowledged", &Entry::Acknowledged),
                           field("report", &Entry::Result, json::omitEmpty),
                           field("counters", &Entry::Counters, json::omitEmpty));
  }
};

struct Journal {
  int Schema = 1;
  std::int64_t LastSeen = 0;
  std::vector<Entry> Records;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("schema", &Journal::Schema),
                           field("last_seen", &Journal::LastSeen),
                           field("records", &Journal::Records));
  }
};

// Every value is derived from i alone, so each call yields the same journal and all benchmarks
// work on identical text. One entry in three (i divisible by 3, 62 of 185) is "accepted" with no
// report. The other 123 carry one, and the 24 of those with i divisible by 5 have the "failed"
// outcome.
Journal makeJournal(int entries) {
  Journal j;
  j.LastSeen = 1772352000;
  for (int i = 0; i < entries; ++i) {
    Entry e;
    char id[40];
    // For i below 185 the %012x part stays within twelve hex digits, since 184 × 7919 = 1,457,096,
    // so each ID is 36 characters and fits the 40-byte buffer with its terminator.
    std::snprintf(id, sizeof id, "6f1c%04x-3b2a-4c1d-9e8f-%012x", i, i * 7919);
    e.ID = id;
    // Each digest is 32 bytes of i * 31 + k cut to its low eight bits, so the digests of different
    // entries differ.
    for (int k = 0; k < 32; ++k) e.PayloadSHA256.push_back(static_cast<std::uint8_t>(i * 31 + k));
    e.State = i % 3 ? "completed" : "accepted";
    e.ExpiresAt = 1772352000 + i;
    e.Acknowledged = i % 2;
    if (i % 3) {
      Report r;
      r.Outcome = i % 5 ? "installed" : "failed";
      r.Before = Observation{false, ""};
      r.After = Observation{true, "1.5.1." + std::to_string(i)};
      // The exit code is always set: 0 on success and 1603 on failure, which the error text
      // repeats.
      r.ExitCode = i % 5 ? 0 : 1603;
      if (!(i % 5)) r.Error = "installer failed: Fatal error during installation. <code 1603>";
      e.Result = r;
    }
    // std::map keeps the counter names sorted, so they come out in the same order each time.
    e.Counters = {{"attempts", i % 4}, {"bytes", 26211184 + i}, {"retries", 0}};
    j.Records.push_back(std::move(e));
  }
  return j;
}

constexpr int kEntries = 185;

// The journal is built once outside the timed loop. bytes keeps the last document's length, and
// SetBytesProcessed multiplies it by the iteration count to report throughput.
void BM_Encode(benchmark::State& state) {
  const Journal j = makeJournal(kEntries);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::encode(j);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMicrosecond);

void decodeBench(benchmark::State& state, json::DecodeMode mode) {
  // Encoding happens once before the loop, so only decoding is timed. A fresh Journal each
  // iteration means decode always fills an empty object, and any error marks the run as skipped
  // with its text.
  const std::string text = *json::encode(makeJournal(kEntries));
  for (auto _ : state) {
    Journal j;
    base::Error err = json::decode(text, j, mode);
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}

// Both decode benchmarks share the same text and differ only in the DecodeMode passed.
void BM_DecodeLocalState(benchmark::State& state) {
  decodeBench(state, json::DecodeMode::LocalState);
}
BENCHMARK(BM_DecodeLocalState)->Unit(benchmark::kMicrosecond);

void BM_DecodeSignedPayload(benchmark::State& state) {
  decodeBench(state, json::DecodeMode::SignedPayload);
}
BENCHMARK(BM_DecodeSignedPayload)->Unit(benchmark::kMicrosecond);

// The library's own DOM parse of the same text, as a yardstick.
void BM_ParseToValueOnly(benchmark::State& state) {
  // Only the parse to a Value is timed, with no mapping onto Journal, so it can be set against the
  // decode benchmarks' cost.
  const std::string text = *json::encode(makeJournal(kEntries));
  for (auto _ : state) {
    auto v = json::Value::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseToValueOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
