// The scripted Messages API itself: a program killed mid-turn can send its
// last request just as a test ends, and the API must still stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "wrenlow/scripted_api.h"

namespace wrenlow_test {
namespace {

// Opens `count` connections that each send a whole model request, then
// stops the API at once, while its workers are still reading them.
void stop_while_requests_arrive(int count) {
  std::optional<ScriptedApi> api(std::in_place);
  const std::string url = api->base_url();
  const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";
  const std::string request = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < count; ++i) {
    tcp::socket& client = clients.emplace_back(io);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(client, asio::buffer(request));
  }
  api.reset();
}

TEST(ScriptedApi, StopsWhileRequestsAreStillArriving) {
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread rounds([finished] {
    for (int round = 0; round < 200; ++round) stop_while_requests_arrive(8);
    finished->set_value();
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The stop is stuck for good; a join would hang the whole run.
    rounds.detach();
    FAIL() << "stopping the scripted API hung while requests were arriving";
  }
  rounds.join();
}

}  // namespace
}  // namespace wrenlow_test
