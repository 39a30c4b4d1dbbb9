#!/usr/bin/env node
// Regenerates the committed rank tables of the tokenizer from the pinned npm
// package `tiktoken` (installed in tests/ by scripts/setup.sh). The package's
// compact "bpe_ranks" text is stored gzip-compressed, unchanged, so the binary
// embeds the published data as is and loads it without network or files.
//   node scripts/tokenizer_ranks.mjs cl100k_base [o200k_base ...]
import { readFileSync, writeFileSync } from "node:fs";
import { gzipSync } from "node:zlib";
import { fileURLToPath } from "node:url";
import path from "node:path";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const names = process.argv.slice(2);
if (names.length === 0) names.push("cl100k_base");
for (const name of names) {
  const src = path.join(root, "tests/node_modules/tiktoken/encoders", `${name}.json`);
  const data = JSON.parse(readFileSync(src, "utf8"));
  const out = path.join(root, "src/core/conversation/tokenizer/data", `${name}.ranks.gz`);
  writeFileSync(out, gzipSync(Buffer.from(data.bpe_ranks, "utf8"), { level: 9 }));
  console.log(`${out}: pattern ${JSON.stringify(data.pat_str)}`);
  console.log(`special tokens ${JSON.stringify(data.special_tokens)}`);
}
