#pragma once
// A published byte-pair encoding: its pre-tokenisation pattern, its special
// tokens and its rank table. The rank table is the compact text form of the
// npm package `tiktoken` ("! <first rank> <base64 token> <base64 token> ..."
// lines, ranks counting up from the first), gzip-compressed and embedded in
// the binary, so loading an encoding touches neither files nor network.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vq_core::conversation::tokenizer {

using Rank = std::uint32_t;

struct EncodingDefinition {
  std::string_view name;
  std::string_view pattern;  // as published (Rust/fancy-regex flavour)
  std::vector<std::pair<std::string_view, Rank>> special_tokens;
  std::span<const unsigned char> compressed_ranks;
};

// The cl100k_base encoding (GPT-4 family).
EncodingDefinition cl100k_base();

}  // namespace vq_core::conversation::tokenizer
