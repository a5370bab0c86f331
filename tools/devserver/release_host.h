// A development stand-in for the release host and its three asset-storage
// hosts: one loopback HTTPS listener whose certificate (issued by the
// development server's test authority) names all four hosts. A simulated
// machine reaches it through its host map ("host:443" -> the listener's
// port), so package downloads keep their real addresses.
//
// Files are registered at paths and served to any of the four host names;
// knobs make an answer wrong in the ways a download must refuse: a lying or
// missing Content-Length, a body cut short or running on, an endless body, a
// Content-Encoding, another status, and redirects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace devserver {

// How one path is answered.
struct ReleaseAsset {
  std::string body;  // the bytes sent (after `body`, see `endless`)
  int status = 200;
  // No Content-Length: the body goes out chunked.
  bool chunked = false;
  // The Content-Length announced instead of the body's true length. When it
  // is larger, the connection closes after the body (a body cut short).
  std::optional<uint64_t> announcedLength;
  // After `body`, filler bytes follow without end (chunked) until the client
  // stops reading or the host stops.
  bool endless = false;
  // Sent as the Content-Encoding header when not empty.
  std::string contentEncoding;
  // Sent as the Location header when not empty (with a 3xx status).
  std::string location;
};

// One request as the host saw it.
struct ReleaseRequest {
  std::string host;  // the Host header without a port
  std::string method;
  std::string path;  // with the query, if any
  std::string acceptEncoding;
};

class ReleaseHost {
 public:
  struct Options {
    // Where the host keeps its certificate. Created when missing.
    std::string dataDir;
    // A development server's data directory: its test authority (ca.pem and
    // ca-key.pem) issues this host's certificate, so that a machine trusting
    // the development server trusts this host too. Empty: dataDir holds an
    // authority of its own.
    std::string authorityDir;
    uint16_t port = 0;  // 0: any free loopback port
  };

  // The release host, its three asset hosts (from the build settings),
  // "localhost" and "127.0.0.1".
  static std::vector<std::string> serverNames();

  static base::Result<std::unique_ptr<ReleaseHost>> start(Options options);
  ~ReleaseHost();
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  // Stops the listener and joins its thread; endless bodies end. Safe to call
  // more than once.
  void stop();

  uint16_t port() const;
  // PEM of the authority that issued this host's certificate.
  std::string caPem() const;
  // "host:443" of the release host and each asset host, with this listener's
  // port, for a simulated machine's host map.
  std::vector<std::pair<std::string, uint16_t>> hostMap() const;

  // "https://<host><path>", with ":<port>" when port is not 443.
  static std::string url(const std::string& host, const std::string& path, uint16_t port = 443);

  // Registers (or replaces) the answer of `path` (matched exactly, without
  // the query).
  void serve(const std::string& path, ReleaseAsset asset);
  // Answers `path` with `status` and the Location `location`.
  void redirect(const std::string& path, const std::string& location, int status = 302);
  // Registers `hops` redirects that end at `finalPath` on the release host:
  // "<finalPath>.hop1" -> ... -> finalPath, each hop naming the next asset
  // host in turn. Returns the address of the first request (the release
  // host itself when hops is 0).
  std::string redirectChain(const std::string& finalPath, int hops);
  void clear();

  std::vector<ReleaseRequest> requests() const;
  void clearRequests();

  // A gzip member holding `data` (stored, uncompressed deflate blocks): a
  // well-formed encoded body whose bytes differ from `data`.
  static std::string gzip(const std::string& data);

  struct Impl;

 private:
  ReleaseHost();
  std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
