// The fixture's out-of-line parts (a *_test.cpp so the test program picks it up).
#include <fcntl.h>

#include <fstream>
#include <iterator>

#include "server/files/files_fixture.h"

namespace vq_test {

namespace {

namespace asio = boost::asio;
namespace http = vq_server::http;

class CollectingWriter final : public http::StreamWriter {
 public:
  asio::awaitable<bool> write(std::string_view chunk) override {
    out += chunk;
    co_return true;
  }
  bool closed() const override { return false; }
  void on_close(std::function<void()>) override {}
  std::string out;
};

}  // namespace

std::string FilesFixture::read(const stdfs::path& relative) const {
  std::ifstream in(project() / relative, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

FileAnswer FilesFixture::call(const std::string& method, const std::string& target, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers) {
  http::Request req;
  req.method = method;
  req.target = "/api/coding" + target;
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  req.query = q == std::string::npos ? "" : target.substr(q + 1);
  for (auto& [name, value] : headers) req.headers.add(name, value);
  req.body = std::move(body);
  auto match = router_.match(method, req.path);
  req.params = std::move(match.params);

  asio::io_context io;
  req.executor = io.get_executor();
  auto task = [&]() -> asio::awaitable<FileAnswer> {
    http::Response response = co_await (*match.handler)(req);
    FileAnswer answer{response.status, response.headers, response.body};
    if (response.stream) {
      CollectingWriter writer;
      co_await response.stream(writer);
      answer.body = std::move(writer.out);
    }
    co_return answer;
  };
  auto result = asio::co_spawn(io, task(), asio::use_future);
  // Run only until the answer is in: a background task (the archive removal
  // timer) must not hold the test for its whole delay.
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return result.get();
}

void set_mtime(const stdfs::path& path, std::int64_t seconds, long nanoseconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace vq_test
