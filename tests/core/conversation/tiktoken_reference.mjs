// Reference encoder for the token counter's tests: encodes every string of a
// JSON array file with the `tiktoken` npm package (all special tokens allowed)
// and prints the token lists as one JSON array.
//   node tiktoken_reference.mjs <corpus.json> [encoding]
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(new URL("../../package.json", import.meta.url));
const { get_encoding } = require("tiktoken");

const [corpusPath, name = "cl100k_base"] = process.argv.slice(2);
const texts = JSON.parse(readFileSync(corpusPath, "utf8"));
const encoding = get_encoding(name);
const tokens = texts.map((text) => Array.from(encoding.encode(text, "all")));
encoding.free();
process.stdout.write(JSON.stringify(tokens));
