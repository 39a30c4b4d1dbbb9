#pragma once
// baidu_search: one Baidu Qianfan AI-search request per call; the service's
// whole answer is handed back with the settings used and the time taken.
#include "core/tools/tool.h"
#include "infra/http_client/http_client.h"

#include <memory>
#include <string>

namespace vq_tools::web {

using vq_core::tools::CancelFlag;
using vq_core::tools::Json;
using vq_core::tools::ToolOutcome;

// The settings of one call, defaults filled in.
struct BaiduSearchSettings {
  std::string content;  // trimmed
  std::string search_type = "web";
  std::uint32_t top_k = 2;
  std::string recency = "year";
};

class BaiduSearchTool : public vq_core::tools::Tool {
 public:
  // `api_key` is the whole X-Appbuilder-Authorization value, scheme included.
  BaiduSearchTool(std::string api_base, std::string api_key, std::shared_ptr<vq_infra::http_client::HttpClient> client)
      : api_url_(std::move(api_base) + "/v2/ai_search/web_search"),
        api_key_(std::move(api_key)),
        client_(std::move(client)) {}

  std::string name() const override { return "baidu_search"; }
  std::string description() const override;
  Json parameters() const override;
  bool validate(const Json& params) const override;
  boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const override;

 private:
  std::string api_url_;
  std::string api_key_;
  std::shared_ptr<vq_infra::http_client::HttpClient> client_;
};

BaiduSearchSettings baidu_settings(const Json& params);
Json baidu_request_body(const BaiduSearchSettings& settings);

}  // namespace vq_tools::web
