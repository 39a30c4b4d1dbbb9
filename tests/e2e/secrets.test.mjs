// The server's secrets, seen from what it runs: an agent command runs as the
// server's user below the server, so it can read the environment every
// ancestor started with (/proc/<pid>/environ). None of them may show a
// credential, whether it is one of the server's own settings or a variable
// the configuration files take a value from; the server itself still uses
// them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { repoRoot, startServer } from './harness.mjs';
import { agentRequest } from './scripted_agent_gateway.mjs';
import { readStream } from './agent_session_client.mjs';

// A model that answers a turn with one terminal command and, once its output
// came back, with a final answer. It keeps each request's authorization and
// the output the command gave.
function commandGateway(command) {
  const heard = { authorizations: [], outputs: [] };
  const server = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      const body = JSON.parse(text);
      heard.authorizations.push(req.headers.authorization);
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const chunk = (delta, finish = null) =>
        res.write(`data: ${JSON.stringify({ model: body.model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`);
      // The planning agent hands tool results back in a user message.
      const results = body.messages.filter((m) => typeof m.content === 'string' && m.content.startsWith('[Tool Results]'));
      if (results.length > 0) {
        for (const m of results) {
          for (const r of JSON.parse(m.content.slice('[Tool Results]'.length))) heard.outputs.push(r.result?.stdout ?? '');
        }
        chunk({ content: 'Done.' });
        chunk({}, 'stop');
      } else {
        const args = JSON.stringify({ command, is_service_start: false, timeout: 60 });
        chunk({ tool_calls: [{ index: 0, id: 'call_env', type: 'function', function: { name: 'run_terminal_cmd', arguments: args } }] });
        chunk({}, 'tool_calls');
      }
      res.end('data: [DONE]\n\n');
    });
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () =>
      ok({ url: `http://127.0.0.1:${server.address().port}`, heard, close: () => server.close() })));
}

// For the shell and each of its ancestors up to this test's process (the
// server's parent), "== <pid> <command>" and the entries of the environment
// that process started with that hold one of `values` or name
// VQ_PLAIN_SETTING (the tool's output is cut short when long).
const ancestors = (values) => {
  const grep = ['^VQ_PLAIN_SETTING=', ...values].map((v) => `-e '${v}'`).join(' ');
  return `p=$$; while [ "$p" -gt 1 ] && [ "$p" != ${process.pid} ]; do echo "== $p $(cat /proc/$p/comm)"; ` +
    `tr "\\0" "\\n" < /proc/$p/environ | grep -a ${grep}; p=$(ps -o ppid= -p "$p" | tr -d " "); done; echo "== end"`;
};

// A models file whose gateway key comes from a variable of its own choosing.
const modelsFile = (gatewayUrl) => `providers:
  litellm_proxy:
    provider_type: litellm_proxy
    model_list:
      - model_name: claude-sonnet-4
        litellm_params:
          model: litellm_proxy/claude-sonnet-4
          api_base: ${gatewayUrl}
          api_key: \${MODELS_GATEWAY_KEY:""}
          max_tokens: 32000
        model_info:
          supports_streaming: true
          supports_tool_calling: true
          supports_function_calling: true
          max_input_tokens: 200000
          max_output_tokens: 32000
          priority: 10
`;

test('no ancestor of an agent command shows a secret, and the server still uses its secrets', async () => {
  const base = mkdtempSync(join(tmpdir(), 'vq-secrets-'));
  mkdirSync(join(base, 'p1'));
  const secrets = {
    MYSQL_PW: 'mysql-pw-0815-secret',
    MODELS_GATEWAY_KEY: 'sk-models-4711-secret',
    LITELLM_PROXY_API_KEY: 'sk-litellm-2222-secret',
    TAVILY_API_KEY: 'tvly-3333-secret',
  };
  const gateway = await commandGateway(ancestors(Object.values(secrets)));
  // The configuration takes the MySQL password from the environment, as its
  // comment advises.
  const committed = readFileSync(join(repoRoot, 'chat_ai', 'config', 'server.yaml'), 'utf8');
  const withPassword = committed.replace(/password: ""( *# better as \$\{NAME\})/, 'password: ${MYSQL_PW}$1');
  assert.notEqual(withPassword, committed);
  writeFileSync(join(base, 'server.yaml'), withPassword);
  writeFileSync(join(base, 'models.yaml'), modelsFile(gateway.url));

  const srv = await startServer({
    env: {
      ...secrets,
      CONFIG_FILE: join(base, 'server.yaml'),
      DEFAULT_MODELS_FILE: join(base, 'models.yaml'),
      CODING_PROJECTS_BASE_PATH: base,
      LITELLM_PROXY_API_BASE: gateway.url,
      VQ_PLAIN_SETTING: 'plain-setting-visible',
    },
  });
  try {
    const r = await fetch(srv.url('/api/agent/sse/request'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(agentRequest('secrets1', join(base, 'p1'))),
    });
    assert.equal(r.status, 200, await r.clone().text());
    const stream = await readStream(srv.url((await r.json()).sse_endpoint), 60000);
    assert.match(stream, /event: done/);

    const output = gateway.heard.outputs.join('\n');
    // The command read its own environment and the server's, up to the end.
    assert.match(output, new RegExp(`== ${srv.child.pid} vq-server`), output);
    assert.match(output, /plain-setting-visible/);
    assert.match(output, /== end/);
    for (const [name, value] of Object.entries(secrets)) assert.ok(!output.includes(value), `${name} is visible:\n${output}`);
    // The models file's key still reaches the gateway.
    assert.ok(gateway.heard.authorizations.includes(`Bearer ${secrets.MODELS_GATEWAY_KEY}`), gateway.heard.authorizations.join(', '));
  } finally {
    gateway.close();
    await srv.stop();
    rmSync(base, { recursive: true, force: true });
  }
});
