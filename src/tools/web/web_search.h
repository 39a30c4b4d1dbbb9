#pragma once
// web_search: one Tavily search per call; the answer is re-serialised into a
// fixed shape so the model never sees keys the service adds later.
#include "core/tools/tool.h"
#include "infra/http_client/http_client.h"

#include <memory>
#include <string>

namespace vq_tools::web {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

class WebSearchTool : public vq_core::tools::Tool {
 public:
  // `api_base` is the service's address without "/search".
  WebSearchTool(std::string api_base, std::string api_key, std::shared_ptr<vq_infra::http_client::HttpClient> client)
      : api_base_(std::move(api_base)), api_key_(std::move(api_key)), client_(std::move(client)) {}

  std::string name() const override { return "web_search"; }
  std::string description() const override { return "Perform web search for realtime information."; }
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  std::string api_base_;
  std::string api_key_;
  std::shared_ptr<vq_infra::http_client::HttpClient> client_;
};

// The request body: only arguments of the announced JSON type are passed on.
Json tavily_request_body(const std::string& api_key, const Json& params);
// The service's answer in the tool's fixed shape, or why it cannot be read.
std::expected<Json, std::string> read_tavily_answer(std::string_view body);

}  // namespace vq_tools::web
