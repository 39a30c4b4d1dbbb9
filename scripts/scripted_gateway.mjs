// A scripted OpenAI-compatible model gateway on 127.0.0.1, to try the server
// without a model provider: it streams "All done here." to every chat (the
// black-box tests' gateway). Runs until stopped.
// Usage: node scripts/scripted_gateway.mjs [port]   (default 4000)
import { scriptedGateway } from '../tests/e2e/scripted_agent_gateway.mjs';

const port = Number(process.argv[2] ?? 4000);
const gateway = await scriptedGateway(port);
console.log(`scripted model gateway on ${gateway.url}`);
