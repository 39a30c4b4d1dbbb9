#pragma once
// A small HTTPS server on 127.0.0.1 for tests of downloads: it answers GET
// requests from a table of paths (body, status, or a redirect), with a
// certificate made for 127.0.0.1 at start-up. Clients trust it through
// `ca_file()`, so certificate verification stays on.
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vq_test {

struct HttpsAnswer {
  int status = 200;
  std::string body;
  std::string location;  // a redirect target when set
  // When valid, the answer waits for it (the server answers one request at
  // a time, so later requests wait too); release it before the server ends.
  std::shared_future<void> gate;
};

class HttpsFileServer {
 public:
  explicit HttpsFileServer(std::map<std::string, HttpsAnswer> answers);
  ~HttpsFileServer();
  HttpsFileServer(const HttpsFileServer&) = delete;
  HttpsFileServer& operator=(const HttpsFileServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  std::string ca_file() const;
  // The paths requested so far, in order.
  std::vector<std::string> requested() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vq_test
