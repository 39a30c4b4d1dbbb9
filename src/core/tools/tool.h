#pragma once
// The one interface every agent tool implements. Tool objects are shared
// between the registry, the executor and running calls, so every operation
// must be safe to call from several threads at once.
#include "core/tools/definition.h"
#include "core/tools/result.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vq_core::tools {

// A failure the tool does not handle itself; the executor reports it as
// "Execution failed: {message}".
struct ToolError {
  std::string message;
};

// Turns true while the executor cancels its running calls; tools only read it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

using ToolOutcome = std::expected<ToolResult, ToolError>;

class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // JSON Schema of the arguments; key order reaches the model unchanged.
  virtual Json parameters() const = 0;
  virtual bool validate(const Json& params) const;
  virtual boost::asio::awaitable<ToolOutcome> execute(Json params, CancelFlag cancel) const = 0;
  virtual bool is_enabled() const;

  // Shared by every tool: why the arguments were refused and how to call it.
  std::string usage_error(const Json& params) const;
  // {name, description, parameters}, built anew on every call.
  ToolDefinition definition() const;
};

// params[key] as a non-negative integer (a JSON integer of either sign
// representation), else nothing.
std::optional<std::uint64_t> u64_param(const Json& params, const char* key);

// The usage text of a tool named `name` with schema `schema` for `params`.
std::string usage_text(const std::string& name, const Json& schema, const Json& params);

}  // namespace vq_core::tools
