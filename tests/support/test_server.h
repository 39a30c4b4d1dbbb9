#pragma once
// A real server on 127.0.0.1 (a free port) serving a router on its own
// threads, and a small blocking client for it. Endpoint tests use it to drive
// handlers over HTTP exactly as clients do.
#include "server/http/router.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vq_test {

struct HttpResult {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (names compare without case), or "".
  std::string header(std::string_view name) const;
};

class TestServer {
 public:
  explicit TestServer(vq_server::http::Router router, unsigned threads = 2);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  HttpResult request(const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     const std::string& body = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace vq_test
