#pragma once
// The provider that talks to the OpenAI-compatible model gateway, whole or
// streamed. Every provider object of the process shares one HTTP client.
#include "core/llm/provider.h"
#include "infra/http_client/http_client.h"

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq_core::llm::providers::proxy {

// The process-wide client for the gateway, built on first use. Failing to
// build it ends the process ("Failed to build HTTP client").
std::shared_ptr<vq_infra::http_client::HttpClient> shared_http_client();

// The messages to send, pointing into `messages`: empty texts without tool
// calls are dropped unless the message is a tool answer.
std::vector<const ChatMessage*> prepare_messages(std::span<const ChatMessage> messages);

// The request body text, keys in the gateway's fixed order.
std::string build_request_body(const ChatRequest& request, const std::vector<const ChatMessage*>& messages,
                               std::string_view model, bool stream);

// Name of a dump file: chat id (or "-"), "_", model with "/" as "_", suffix.
std::string dump_file_name(const std::optional<std::string>& chat_id, std::string_view model,
                           std::string_view suffix);

class LiteLLMProxyProvider : public LLMProvider {
 public:
  LiteLLMProxyProvider(std::string api_key, std::string api_base,
                       std::shared_ptr<vq_infra::http_client::HttpClient> client = shared_http_client());

  std::string name() const override { return "litellm_proxy"; }
  boost::asio::awaitable<std::expected<ChatResponse, ProviderError>> chat(ChatRequest request,
                                                                         std::string model) override;
  boost::asio::awaitable<std::expected<ChatStream, ProviderError>> chat_stream(ChatRequest request,
                                                                              std::string model) override;

  // Where dump files go; "logs/llm_prompts/proxy" under the working folder
  // unless a test points it elsewhere.
  void set_dump_dir(std::filesystem::path dir) { dump_dir_ = std::move(dir); }
  void set_prompt_dump(bool enabled) { prompt_dump_ = enabled; }

 private:
  boost::asio::awaitable<std::expected<vq_infra::http_client::Response, ProviderError>> send_with_422_retry(
      std::string body, bool streaming, const std::optional<std::string>& chat_id,
      std::string_view model);

  std::string api_key_;
  std::string api_base_;
  std::string url_;            // of the chat completions endpoint
  std::string authorization_;  // the Authorization field's value
  std::shared_ptr<vq_infra::http_client::HttpClient> client_;
  std::filesystem::path dump_dir_;
  bool prompt_dump_;
};

// True when LLM_PROMPT_DUMP is "1" or "true" in any letter case; read once.
bool prompt_dump_enabled();
bool prompt_dump_flag(const char* value);

}  // namespace vq_core::llm::providers::proxy
