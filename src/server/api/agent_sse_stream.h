#pragma once
// Server-sent event framing of the agent stream.
#include <string>
#include <string_view>

#include "infra/json/json.h"

namespace vq_server::api::agent_sse {

using Json = vq_infra::json::Json;

// "event: <name>\n", a "data: " line per line of `data`, and an empty line.
// Carriage returns and line feeds are dropped from the name: they would end
// the field early and let the rest pass as a field of its own.
std::string sse_frame(std::string_view event, std::string_view data);

// The value for the log: every "bytes_b64" text cut to 40 bytes (never inside
// a character) and followed by "...[<length> chars]".
vq_infra::json::Json encode_binary_fields(const vq_infra::json::Json& value);

}  // namespace vq_server::api::agent_sse
