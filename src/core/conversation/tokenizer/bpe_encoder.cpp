/*
 * Builds a byte-pair encoder from an encoding definition and encodes text with it. build gunzips
 * the embedded rank table, base64-decodes every token into a RankTable (an open-addressing hash
 * map whose keys share one byte arena), checks that all 256 single bytes have ranks, compiles the
 * split pattern and copies the special tokens. When encoding, run cuts the text at special tokens,
 * PiecePattern::split cuts the rest into pieces, and encode_piece merges each piece by rank,
 * passing every token to a sink. encode collects the tokens and count only tallies them, so both
 * follow the same path.
 */
#include "core/conversation/tokenizer/bpe_encoder.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <queue>

namespace vq_core::conversation::tokenizer {
namespace {

// Marks an empty table slot, a missing token and a pair that cannot merge, so every real token
// must rank below it.
constexpr Rank kNoRank = std::numeric_limits<Rank>::max();

// Decodes one gzip stream into memory, 64 KiB of output at a time. Success means the stream
// reached its end; input that runs out first, or any zlib error, gives an error text.
std::expected<std::string, std::string> gunzip(std::span<const unsigned char> input) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than a raw
  // zlib stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::unexpected("cannot start inflate");
  std::string out;
  std::array<char, 1 << 16> chunk;
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - stream.avail_out);
    // Z_BUF_ERROR with no input left means the data ended before the stream did. The status then
    // is not Z_STREAM_END, so the check below reports it.
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::unexpected("rank table is not valid gzip data");
  return out;
}

// Returns the value of a character from the standard base64 alphabet, or -1 for any other
// character, including the URL-safe '-' and '_'.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Gathers 6 bits per character and emits a byte whenever 8 bits are ready. A '=' ends the input
// and leftover bits are dropped. For example, four characters give 24 bits and 3 bytes, and two
// characters followed by '==' give 12 bits and 1 byte.
bool base64_decode(std::string_view in, std::string& out) {
  out.clear();
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = base64_value(c);
    if (v < 0) return false;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // An empty result counts as failure, so an empty or all-padding token is rejected.
  return !out.empty();
}

// The published patterns are written for Rust's regex engine, where \s is the
// Unicode White_Space property; PCRE2's \s (with UCP) leaves out U+0085, so it
// is added back wherever \s or \S appears.
std::string translate_pattern(std::string_view pattern) {
  std::string out;
  // Inside [...], \s gains \x{85} as a bare extra member; outside a class it becomes a bracketed
  // class. For example, \s+(?!\S) becomes [\s\x{85}]+(?![^\s\x{85}]), and [^\s\p{L}] becomes
  // [^\s\x{85}\p{L}].
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // An escape is copied as a pair, so an escaped [ or ] never changes in_class.
    if (c == '\\' && i + 1 < pattern.size()) {
      char next = pattern[++i];
      if (next == 's') {
        out += in_class ? R"(\s\x{85})" : R"([\s\x{85}])";
      } else if (next == 'S' && !in_class) {
        out += R"([^\s\x{85}])";
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (c == '[' && !in_class) in_class = true;
    else if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

}  // namespace

// Open-addressing map from token bytes to rank; keys live in one arena.
class RankTable {
 public:
  // Sets the slot count to the smallest power of two that is at least twice count, which keeps the
  // table at most half full; count 3 gives 8 slots and mask 7. It must run before insert or find.
  void reserve(std::size_t count) {
    std::size_t capacity = 1;
    while (capacity < count * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }

  // Returns false when the table is already half full, which includes the case where reserve never
  // ran, or when the bytes are already a key. Otherwise linear probing from the hash places the
  // key in the first empty slot, and its bytes are appended to the arena.
  bool insert(std::string_view bytes, Rank rank) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max() || size_ * 2 >= slots_.size()) return false;
    std::uint64_t hash = XXH3_64bits(bytes.data(), bytes.size());
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.rank == kNoRank) {
        slot = Slot{hash, static_cast<std::uint32_t>(arena_.size()),
                    static_cast<std::uint32_t>(bytes.size()), rank};
        arena_.append(bytes);
        ++size_;
        return true;
      }
      if (slot.hash == hash && key(slot) == bytes) return false;  // duplicate token
    }
  }

  // Probes until it reaches the key or an empty slot. The half-full limit in insert guarantees an
  // empty slot exists, so the loop always ends.
  Rank find(std::string_view bytes) const {
    std::uint64_t hash = XXH3_64bits(bytes.data(), bytes.size());
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.rank == kNoRank) return kNoRank;
      if (slot.hash == hash && key(slot) == bytes) return slot.rank;
    }
  }

  std::size_t size() const { return size_; }

 private:
  // A rank of kNoRank marks an empty slot. offset and length locate the key in arena_, and the
  // stored hash lets a probe skip most byte comparisons.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    Rank rank = kNoRank;
  };
  std::string_view key(const Slot& slot) const {
    return std::string_view(arena_).substr(slot.offset, slot.length);
  }

  std::vector<Slot> slots_;
  std::string arena_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// The compiled pre-tokenisation pattern. Match data and the JIT stack are
// per thread, so one encoder serves every thread without a lock.
class PiecePattern {
 public:
  ~PiecePattern() {
    if (code_) pcre2_code_free(code_);
  }

  // Rewrites the pattern for PCRE2, then compiles it for UTF-8 with Unicode properties.
  // PCRE2_MATCH_INVALID_UTF lets matching run over invalid UTF-8 instead of rejecting the subject.
  // The JIT step must succeed because split calls pcre2_jit_match directly.
  std::expected<void, std::string> compile(std::string_view pattern) {
    std::string translated = translate_pattern(pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code_) {
      std::array<PCRE2_UCHAR, 256> message{};
      pcre2_get_error_message(error, message.data(), message.size());
      return std::unexpected(std::string("pattern does not compile at offset ") +
                             std::to_string(offset) + ": " +
                             reinterpret_cast<const char*>(message.data()));
    }
    if (pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) != 0) return std::unexpected("pattern JIT failed");
    return {};
  }

  // Calls on_piece for every match and on_gap for bytes no match covers
  // (only invalid UTF-8 can be left over).
  template <typename OnPiece>
  void split(std::string_view text, OnPiece&& on_piece) const {
    ThreadState& state = thread_state();
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    PCRE2_SIZE start = 0;
    // Each round passes on the unmatched gap before the next match, then the match itself, and
    // resumes at the match's end, so bytes between matches still reach on_piece.
    while (start < text.size()) {
      int rc = pcre2_jit_match(code_, subject, text.size(), start, 0, state.match, state.context);
      if (rc < 0) {
        // No further match (or the engine gave up): the rest is one piece,
        // so its bytes are still counted.
        on_piece(text.substr(start));
        return;
      }
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.match);
      if (ovector[0] > start) on_piece(text.substr(start, ovector[0] - start));
      if (ovector[1] == ovector[0]) {  // never happens for the published patterns
        start = ovector[1] + 1;
        continue;
      }
      on_piece(text.substr(ovector[0], ovector[1] - ovector[0]));
      start = ovector[1];
    }
  }

 private:
  struct ThreadState {
    // One ovector pair is enough because only the whole match is read. The JIT stack starts at 32
    // KiB and may grow to 64 MiB.
    pcre2_match_data* match = pcre2_match_data_create(1, nullptr);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 64 * 1024 * 1024, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    ThreadState() { pcre2_jit_stack_assign(context, nullptr, stack); }
    ~ThreadState() {
      pcre2_match_context_free(context);
      pcre2_jit_stack_free(stack);
      pcre2_match_data_free(match);
    }
  };
  static ThreadState& thread_state() {
    // Created on a thread's first split and freed when that thread exits. The match data is not
    // tied to any pattern, so one set serves every PiecePattern that thread uses.
    thread_local ThreadState state;
    return state;
  }

  pcre2_code* code_ = nullptr;
};

BpeEncoder::BpeEncoder() = default;
BpeEncoder::BpeEncoder(BpeEncoder&&) noexcept = default;
BpeEncoder& BpeEncoder::operator=(BpeEncoder&&) noexcept = default;
BpeEncoder::~BpeEncoder() = default;

std::size_t BpeEncoder::rank_count() const { return ranks_->size(); }

// Returns an error text for bad gzip data, a malformed line, rank or token, a duplicate token, a
// missing single byte, or a pattern that will not compile.
std::expected<BpeEncoder, std::string> BpeEncoder::build(const EncodingDefinition& definition) {
  BpeEncoder encoder;
  encoder.name_ = definition.name;
  auto text = gunzip(definition.compressed_ranks);
  if (!text) return std::unexpected(text.error());

  encoder.ranks_ = std::make_unique<RankTable>();
  // Each token follows one space, and each line has one more space before its first rank. The
  // space count therefore exceeds the token count by the number of lines. The + 1 keeps reserve
  // above zero.
  std::size_t estimated = static_cast<std::size_t>(std::count(text->begin(), text->end(), ' '));
  encoder.ranks_->reserve(estimated + 1);
  std::string bytes;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (line.empty()) continue;
    // "<marker> <first rank> <token> <token> ..."
    std::size_t first_space = line.find(' ');
    std::size_t second_space = line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos)
      return std::unexpected("malformed rank table line");
    Rank rank = 0;
    for (char c : line.substr(first_space + 1, second_space - first_space - 1)) {
      if (c < '0' || c > '9') return std::unexpected("malformed rank in rank table");
      rank = rank * 10 + static_cast<Rank>(c - '0');
    }
    // Tokens on one line take consecutive ranks starting from the first. For example, first rank 5
    // with tokens A, B, C gives ranks 5, 6 and 7. Repeated spaces produce empty tokens, which are
    // skipped.
    std::string_view tokens = line.substr(second_space + 1);
    while (!tokens.empty()) {
      std::size_t space = tokens.find(' ');
      std::string_view token = tokens.substr(0, space);
      tokens = space == std::string_view::npos ? std::string_view{} : tokens.substr(space + 1);
      if (token.empty()) continue;
      if (!base64_decode(token, bytes)) return std::unexpected("malformed token in rank table");
      if (!encoder.ranks_->insert(bytes, rank++)) return std::unexpected("duplicate token in rank table");
    }
  }
  // Every single byte must have a rank, or some texts could not be encoded.
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    // Since every byte has a rank, every one-byte part in encode_piece starts with a rank, and
    // merges only create parts found in the table. The final lookups there therefore always find a
    // rank.
    if (encoder.ranks_->find(std::string_view(&c, 1)) == kNoRank)
      return std::unexpected("rank table lacks a single-byte token");
  }

  encoder.pattern_ = std::make_unique<PiecePattern>();
  if (auto compiled = encoder.pattern_->compile(definition.pattern); !compiled)
    return std::unexpected(compiled.error());
  for (const auto& [token, rank] : definition.special_tokens) encoder.special_tokens_.emplace_back(token, rank);
  return encoder;
}

// The merge rule of the reference implementation: repeatedly join the
// adjacent pair with the lowest rank, the leftmost one on ties. Short pieces
// (nearly all) rescan a small array; long ones (whitespace runs, minified
// data) use a heap over a linked list so they stay O(n log n).
template <typename Sink>
void BpeEncoder::encode_piece(std::string_view piece, Sink& sink) const {
  if (piece.empty()) return;
  if (Rank whole = ranks_->find(piece); whole != kNoRank) {
    sink(whole);
    return;
  }
  if (piece.size() > kLongPiece) {
    merge_long_piece(piece, sink);
    return;
  }
  struct Part {
    std::size_t start;
    Rank rank;
  };
  // thread_local keeps the buffer's capacity between calls, so short pieces usually allocate
  // nothing.
  thread_local std::vector<Part> parts;
  parts.clear();
  // parts[i].rank: the rank of joining part i with part i + 1.
  auto pair_rank = [&](std::size_t i) -> Rank {
    if (i + 2 >= parts.size()) return kNoRank;
    return ranks_->find(piece.substr(parts[i].start, parts[i + 2].start - parts[i].start));
  };
  // A piece of n bytes has n + 1 boundaries. Example: for "abc" with ranks ab 10 and bc 5 and no
  // "abc" token, the pair ranks start at 10 and 5. Rank 5 wins, boundary 2 is erased, and the
  // tokens are "a" and "bc".
  for (std::size_t i = 0; i <= piece.size(); ++i) parts.push_back({i, kNoRank});
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) parts[i].rank = pair_rank(i);

  while (true) {
    Rank min_rank = kNoRank;
    std::size_t min_index = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i].rank < min_rank) {
        min_rank = parts[i].rank;
        min_index = i;
      }
    }
    if (min_rank == kNoRank) break;
    // Erasing boundary min_index + 1 joins two parts. Only the pairs that touch the joined part
    // change, so only those two ranks are recomputed.
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(min_index) + 1);
    parts[min_index].rank = pair_rank(min_index);
    if (min_index > 0) parts[min_index - 1].rank = pair_rank(min_index - 1);
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    sink(ranks_->find(piece.substr(parts[i].start, parts[i + 1].start - parts[i].start)));
}

// Gives the same result as the array merge, but each live part is a node named by its first byte.
// A join only relinks next and prev, and the min-heap of (rank, node) yields the lowest rank first
// and, on ties, the lowest offset, which is the leftmost pair.
template <typename Sink>
void BpeEncoder::merge_long_piece(std::string_view piece, Sink& sink) const {
  const std::size_t n = piece.size();
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // Node i starts at byte i; next/prev link the live nodes; node n is the end.
  std::vector<std::size_t> next(n + 1), prev(n + 1);
  std::vector<Rank> rank(n + 1, kNoRank);
  for (std::size_t i = 0; i <= n; ++i) {
    next[i] = i < n ? i + 1 : kNone;
    prev[i] = i > 0 ? i - 1 : kNone;
  }
  auto pair_rank = [&](std::size_t i) -> Rank {
    if (next[i] == kNone || next[next[i]] == kNone) return kNoRank;
    return ranks_->find(piece.substr(i, next[next[i]] - i));
  };
  using Entry = std::pair<Rank, std::size_t>;  // lower rank first, then the leftmost
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    rank[i] = pair_rank(i);
    if (rank[i] != kNoRank) heap.emplace(rank[i], i);
  }
  std::vector<bool> removed(n + 1, false);
  while (!heap.empty()) {
    auto [r, i] = heap.top();
    heap.pop();
    // Merges leave old heap entries behind. An entry is acted on only if its node is still live
    // and its rank is still current.
    if (removed[i] || rank[i] != r) continue;  // outdated entry
    // Joins node i with its successor, which is marked removed and unlinked. The ranks of i's new
    // pair and of its left neighbour's pair are then recomputed and pushed.
    std::size_t gone = next[i];
    removed[gone] = true;
    next[i] = next[gone];
    if (next[gone] != kNone) prev[next[gone]] = i;
    rank[i] = pair_rank(i);
    if (rank[i] != kNoRank) heap.emplace(rank[i], i);
    if (std::size_t left = prev[i]; left != kNone) {
      rank[left] = pair_rank(left);
      if (rank[left] != kNoRank) heap.emplace(rank[left], left);
    }
  }
  for (std::size_t i = 0; next[i] != kNone; i = next[i]) sink(ranks_->find(piece.substr(i, next[i] - i)));
}

template <typename Sink>
void BpeEncoder::encode_ordinary(std::string_view text, Sink& sink) const {
  pattern_->split(text, [&](std::string_view piece) { encode_piece(piece, sink); });
}

template <typename Sink>
void BpeEncoder::run(std::string_view text, Sink&& sink) const {
  // done is the first byte not yet encoded. search can move ahead of done, past any "<|" that
  // starts no special token.
  std::size_t done = 0;
  std::size_t search = 0;
  while (true) {
    std::size_t at = text.find("<|", search);
    if (at == std::string_view::npos) break;
    const std::pair<std::string, Rank>* found = nullptr;
    // The longest special token at this position wins, so a token that is a prefix of another
    // cannot cut the longer one short.
    for (const auto& special : special_tokens_) {
      if (text.substr(at).starts_with(special.first) &&
          (!found || special.first.size() > found->first.size()))
        found = &special;
    }
    // A "<|" that opens no known special token stays ordinary text for the pattern.
    if (!found) {
      search = at + 1;
      continue;
    }
    encode_ordinary(text.substr(done, at - done), sink);
    sink(found->second);
    done = search = at + found->first.size();
  }
  encode_ordinary(text.substr(done), sink);
}

std::vector<Rank> BpeEncoder::encode(std::string_view text) const {
  std::vector<Rank> tokens;
  run(text, [&](Rank rank) { tokens.push_back(rank); });
  return tokens;
}

std::size_t BpeEncoder::count(std::string_view text) const {
  std::size_t count = 0;
  run(text, [&](Rank) { ++count; });
  return count;
}

}  // namespace vq_core::conversation::tokenizer
