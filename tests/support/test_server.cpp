#include "support/test_server.h"

#include "server/http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>
#include <strings.h>
#include <thread>

namespace vq_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// The first header whose name matches regardless of case. A missing header gives an empty string,
// the same as an empty value.
std::string HttpResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

struct TestServer::Impl {
  asio::io_context io;
  std::unique_ptr<vq_server::http::Server> server;
  std::vector<std::thread> threads;
};

TestServer::TestServer(vq_server::http::Router router, unsigned threads) : impl_(new Impl) {
  impl_->server = std::make_unique<vq_server::http::Server>(
      impl_->io, std::make_shared<const vq_server::http::Router>(std::move(router)));
  // Port 0 picks a free port. `bind` returns the actual port, or an error text that becomes the
  // exception message.
  auto bound = impl_->server->bind({asio::ip::make_address("127.0.0.1"), 0});
  if (!bound) throw std::runtime_error("test server bind: " + bound.error());
  port_ = *bound;
  asio::co_spawn(impl_->io, impl_->server->serve(), asio::detached);
  // The threads capture `this`, and they are joined in the destructor before `impl_` is released.
  for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

// The server is stopped before the context so it stops taking connections, then every thread is
// joined.
TestServer::~TestServer() {
  impl_->server->stop();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

HttpResult TestServer::request(const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string& body) const {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({asio::ip::make_address("127.0.0.1"), port_});
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  // `string_to_verb` gives unknown for a custom method, so the method text is set directly to keep
  // it as given.
  if (req.method() == bhttp::verb::unknown) req.method_string(method);
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  // A body, or a POST, PUT or PATCH, gets Content-Length from `prepare_payload`, so an empty POST
  // sends "Content-Length: 0". A bodyless GET sends no length header.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req.prepare_payload();
  beast::error_code write_ec;
  // A server may answer and close before taking the whole body (a refused
  // upload); the answer is still there to read.
  bhttp::write(stream, req, write_ec);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts the body limit and, for HEAD, tells the parser to expect no body despite any
  // Content-Length.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.skip(method == "HEAD");
  beast::error_code ec;
  bhttp::read(stream, buffer, parser, ec);
  // End of stream is accepted, since the server may close the connection. Any other read error
  // throws.
  if (ec && ec != bhttp::error::end_of_stream) throw std::runtime_error("test request: " + ec.message());
  HttpResult result;
  auto& res = parser.get();
  result.status = res.result_int();
  for (const auto& f : res) result.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  result.body = std::move(res.body());
  return result;
}

}  // namespace vq_test
