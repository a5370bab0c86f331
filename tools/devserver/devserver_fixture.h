// Test support: an in-process development server on free loopback ports with
// a fresh temporary data directory, stopped (threads joined) and removed at
// the end. Include from GoogleTest binaries only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "devserver.h"

namespace devserver::testing {

// A directory under the system temporary directory, removed with everything
// in it when this object goes away.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "dravix-devserver-XXXXXX").string();
    if (char* made = mkdtemp(pattern.data())) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One authority per test process. Generating RSA keys is the slow part of a
// first start, so each fresh data directory gets a copy of these files and
// takes the "reuse what is there" path of TestAuthority::open.
inline base::Error copySeededAuthority(const std::string& dataDir) {
  static TempDir seedDir;
  static base::Error seeded = [] {
    auto a = TestAuthority::open(seedDir.path(), DevServer::serverNames());
    return a.ok() ? base::Error() : a.error();
  }();
  if (seeded) return seeded;
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  for (const char* name : {TestAuthority::kCaCertFile, TestAuthority::kCaKeyFile,
                           TestAuthority::kServerCertFile, TestAuthority::kServerKeyFile}) {
    std::filesystem::copy_file(std::filesystem::path(seedDir.path()) / name,
                               std::filesystem::path(dataDir) / name,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return base::Error::New("copy " + std::string(name) + ": " + ec.message());
  }
  return {};
}

// GoogleTest fixture: SetUp starts a server with one enrollment token
// (kToken) in a fresh data directory; TearDown stops it.
class DevServerFixture : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "fixture-enrollment-token-7f3a9c";

  void SetUp() override {
    ASSERT_FALSE(dataDir_.path().empty()) << "no temporary directory";
    auto err = copySeededAuthority(dataDir());
    ASSERT_FALSE(err) << err.text();
    restart({});
  }
  void TearDown() override { stopServer(); }

  // Stops the running server (if any) and starts one on the same data
  // directory with the default options changed by `configure`.
  void restart(const std::function<void(Options&)>& configure) {
    stopServer();
    Options o;
    o.dataDir = dataDir();
    o.tokens = {kToken};
    if (configure) configure(o);
    auto s = DevServer::start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(*s);
  }
  void stopServer() {
    if (server_) server_->stop();
    server_.reset();
  }

  DevServer& server() { return *server_; }
  const std::string& dataDir() const { return dataDir_.path(); }
  uint16_t enrollmentPort() const { return server_->port(Listener::Enrollment); }
  uint16_t executorPort() const { return server_->port(Listener::Executor); }
  uint16_t redirectTargetPort() const { return server_->port(Listener::RedirectTarget); }
  const std::string& caPem() const { return server_->caPem(); }
  const std::string& pin() const { return server_->pin(); }
  RequestLog& requests() { return server_->requests(); }
  void setFault(const std::string& path, Fault fault) { server_->setFault(path, fault); }

 private:
  TempDir dataDir_;
  std::unique_ptr<DevServer> server_;
};

}  // namespace devserver::testing
