// The admin listener's API: knobs and views of a running development server
// for shell use (the table in README.md). Routes are a table keyed by method
// and exact path; any other request, including a known path with a method it
// does not take, answers 404 {"error":"not found"}.
#pragma once

#include <map>
#include <string>

namespace devserver {

class DevServer;

// One admin request, as the listener received it.
struct AdminRequest {
  std::string method;  // "GET", "POST", "DELETE", ...
  std::string path;    // without the query
  std::string body;
  std::multimap<std::string, std::string> query;
};

struct AdminAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class AdminApi {
 public:
  explicit AdminApi(DevServer& server) : server_(server) {}

  AdminAnswer answer(const AdminRequest& request) const;

 private:
  DevServer& server_;
};

}  // namespace devserver
