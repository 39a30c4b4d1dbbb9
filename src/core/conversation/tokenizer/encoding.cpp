/*
 * Embeds the gzip-compressed cl100k_base rank table in the binary's read-only data at build time.
 * cl100k_base then returns it as a span, together with the encoding's pattern and special tokens.
 */
#include "core/conversation/tokenizer/encoding.h"

// The rank tables are assembled in from the committed data files; the
// directory comes from the build (VQ_TOKENIZER_DATA_DIR). `.incbin` keeps
// the compiler away from a megabyte-sized array literal.
#ifndef VQ_TOKENIZER_DATA_DIR
#error "VQ_TOKENIZER_DATA_DIR must name the folder of the tokenizer rank tables"
#endif

// Places the file's bytes in .rodata between the symbols <symbol>_begin and <symbol>_end, followed
// by one zero byte that the begin-to-end length leaves out. .previous switches back to the section
// that was in use before.
#define VQ_EMBED_RANKS(symbol, file)                                  \
  asm(".section .rodata\n"                                            \
      ".global " #symbol "_begin\n"                                   \
      ".type " #symbol "_begin, @object\n"                            \
      ".balign 16\n" #symbol "_begin:\n"                              \
      ".incbin \"" VQ_TOKENIZER_DATA_DIR "/" file "\"\n"              \
      ".global " #symbol "_end\n"                                     \
      ".type " #symbol "_end, @object\n" #symbol "_end:\n"            \
      ".byte 0\n"                                                     \
      ".previous\n")

VQ_EMBED_RANKS(vq_cl100k_base_ranks, "cl100k_base.ranks.gz");

// extern "C" keeps these names unmangled so they bind to the symbols defined by the assembler
// block.
extern "C" const unsigned char vq_cl100k_base_ranks_begin[];
extern "C" const unsigned char vq_cl100k_base_ranks_end[];

namespace vq_core::conversation::tokenizer {

EncodingDefinition cl100k_base() {
  // The rank span runs from the begin symbol to the end symbol, so its length equals the size of
  // the embedded file.
  return EncodingDefinition{
      .name = "cl100k_base",
      .pattern = R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
      .special_tokens = {{"<|endoftext|>", 100257},
                         {"<|fim_prefix|>", 100258},
                         {"<|fim_middle|>", 100259},
                         {"<|fim_suffix|>", 100260},
                         {"<|endofprompt|>", 100276}},
      .compressed_ranks = {vq_cl100k_base_ranks_begin,
                           static_cast<std::size_t>(vq_cl100k_base_ranks_end -
                                                    vq_cl100k_base_ranks_begin)},
  };
}

}  // namespace vq_core::conversation::tokenizer
