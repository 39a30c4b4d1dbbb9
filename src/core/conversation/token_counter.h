#pragma once
// Token counts of texts and chat messages with the process-wide cl100k_base
// encoder. The encoder is built once, on first use (normally the start-up
// warm-up); counting takes no lock and may run on any thread.

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/conversation/tokenizer/bpe_encoder.h"

namespace vq_core::conversation::token_counter {

// The shared encoder; a failure to build it is fatal ("Failed to load
// cl100k_base tokenizer"), so no count ever comes from a partial encoder.
const tokenizer::BpeEncoder& encoder();

// The shared encoder, or why it could not be built (for the start-up
// warm-up, which turns the failure into its own fatal message).
std::expected<const tokenizer::BpeEncoder*, std::string> try_encoder();

// Builds the encoder if needed and encodes "warm" once.
std::expected<void, std::string> warm_up();

// Tokens of `text` plus the fixed per-message overhead of 4.
std::size_t count_text_tokens(std::string_view text);

// Tokens of one chat message (object) or the sum over an array of them.
std::size_t count_message_tokens(const nlohmann::json& message);
std::size_t count_message_tokens(const nlohmann::ordered_json& message);

// Tokens of "role" + "\n" + "content" of a message given as text fields
// (a missing key counts as empty text).
std::size_t message_token_count(const std::map<std::string, std::string>& message);

}  // namespace vq_core::conversation::token_counter
