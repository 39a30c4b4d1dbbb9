#pragma once
// What the collaboration tools share: their service address and key, one
// HTTP client per tool object (30 s per request), and the two ways they call
// the service. The "direct" way reads any HTTP status and judges only the
// answer's "code"; the "guarded" way refuses a 401 first and reports other
// codes with the answer's own JSON values.
#include "infra/http_client/http_client.h"
#include "infra/json/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq_tools::collaboration {

using vq_infra::json::Json;

struct CollaborationService {
  std::string api_base_url;  // without trailing "/"
  std::string api_key;
  std::shared_ptr<vq_infra::http_client::HttpClient> client;

  // A client of its own with the 30-second limit.
  static CollaborationService make(const std::string& api_base_url, std::string api_key);
};

// Why a direct call failed, already in the result's words.
struct DirectFailure {
  enum class Kind { Request, Parse, Api };
  Kind kind;
  std::string text;  // "Request failed: ..", "Failed to parse response: ..", "API error: .."
  std::string detail;  // the underlying text, for the log line
};

// POST of `body` to base + path; the answer when its "code" is the integer 200.
// Pass named values: g++ 12 mishandles temporaries inside co_await.
boost::asio::awaitable<std::expected<Json, DirectFailure>> direct_post(const CollaborationService& service,
                                                                       const std::string& path, const Json& body);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The whole answer when its "code" is the integer 200, else the failure text.
boost::asio::awaitable<std::expected<Json, std::string>> guarded_request(const CollaborationService& service,
                                                                         const std::string& method,
                                                                         const std::string& path,
                                                                         const std::optional<Json>& body,
                                                                         const QueryPairs& query);

// The content itself up to 90 characters, else its first 70, a marker with
// the number left out, and its last 20.
std::string message_digest(const std::string& content);

// An identity from the request's extra data as a tool description shows it:
// without backquotes and line breaks, so it can neither close the quotes it
// sits in nor start a line of its own.
std::string plain_identity(std::string text);

}  // namespace vq_tools::collaboration
