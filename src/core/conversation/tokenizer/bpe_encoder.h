#pragma once
// Byte-pair encoder over a published encoding (tiktoken-compatible): the text
// is split at special tokens, the pieces between them by the encoding's
// pattern (PCRE2 with JIT), and every piece is merged by rank.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/conversation/tokenizer/encoding.h"

namespace vq_core::conversation::tokenizer {

class RankTable;
class PiecePattern;

class BpeEncoder {
 public:
  // Decompresses and indexes the rank table and compiles the pattern.
  static std::expected<BpeEncoder, std::string> build(const EncodingDefinition& definition);

  BpeEncoder(BpeEncoder&&) noexcept;
  BpeEncoder& operator=(BpeEncoder&&) noexcept;
  ~BpeEncoder();

  // Tokens of `text` with every special token allowed.
  std::vector<Rank> encode(std::string_view text) const;
  // Same count as encode(text).size(), without building the token list.
  std::size_t count(std::string_view text) const;

  std::string_view name() const { return name_; }
  std::size_t rank_count() const;

 private:
  BpeEncoder();
  template <typename Sink>
  void run(std::string_view text, Sink&& sink) const;
  template <typename Sink>
  void encode_ordinary(std::string_view text, Sink& sink) const;
  template <typename Sink>
  void encode_piece(std::string_view piece, Sink& sink) const;
  template <typename Sink>
  void merge_long_piece(std::string_view piece, Sink& sink) const;

  static constexpr std::size_t kLongPiece = 64;

  std::string name_;
  std::unique_ptr<RankTable> ranks_;
  std::unique_ptr<PiecePattern> pattern_;
  std::vector<std::pair<std::string, Rank>> special_tokens_;
};

}  // namespace vq_core::conversation::tokenizer
