// The tiktoken npm package counting the same corpus as token_counter_bench:
// prints {"tokens": n, "bytes_per_second": x}.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(new URL("../tests/package.json", import.meta.url));
const { get_encoding } = require("tiktoken");

const texts = JSON.parse(readFileSync(process.argv[2], "utf8"));
const encoding = get_encoding("cl100k_base");
const bytes = texts.reduce((sum, t) => sum + Buffer.byteLength(t, "utf8"), 0);
const countAll = () => texts.reduce((sum, t) => sum + encoding.encode(t, "all").length, 0);

let tokens = countAll();  // warm-up
const minSeconds = 2;
let iterations = 0;
const start = process.hrtime.bigint();
let elapsed = 0;
while (elapsed < minSeconds) {
  tokens = countAll();
  iterations++;
  elapsed = Number(process.hrtime.bigint() - start) / 1e9;
}
encoding.free();
console.log(JSON.stringify({ tokens, bytes_per_second: (bytes * iterations) / elapsed }));
