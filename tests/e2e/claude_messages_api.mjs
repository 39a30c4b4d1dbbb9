// A scripted Anthropic Messages API on 127.0.0.1 for the real Claude Code
// program, shared by the end-to-end tests and the benchmarks.
import { createServer } from 'node:http';

// The Messages API: "[[write:PATH|TEXT]]" asks for the Write tool, a tool
// result that ends the user message is answered "DONE: <result>", anything
// else "Hello from script". `deltaSent` holds when each text delta went out.
export function messagesApi() {
  const bodies = [];
  const deltaSent = [];
  const server = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      if (req.method !== 'POST' || !req.url.includes('/v1/messages') || req.url.includes('count_tokens')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end('{}');
      }
      const body = JSON.parse(text);
      bodies.push(body);
      const last = [...body.messages].reverse().find((m) => m.role === 'user');
      const blocks = typeof last.content === 'string' ? [{ type: 'text', text: last.content }] : last.content;
      const said = blocks.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
      // A new prompt may ride along with an earlier turn's tool result; only
      // a result that comes last is being answered.
      const result = blocks.at(-1)?.type === 'tool_result' ? blocks.at(-1) : undefined;
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const send = (name, data) => res.write(`event: ${name}\ndata: ${JSON.stringify({ type: name, ...data })}\n\n`);
      send('message_start', { message: { id: 'msg_1', type: 'message', role: 'assistant', model: body.model, content: [],
        stop_reason: null, stop_sequence: null, usage: { input_tokens: 10, output_tokens: 1 } } });
      const write = said.match(/\[\[write:([^|\]]*)\|([^\]]*)\]\]/);
      let stop = 'end_turn';
      if (!result && write) {
        send('content_block_start', { index: 0, content_block: { type: 'tool_use', id: `toolu_${bodies.length}`, name: 'Write', input: {} } });
        send('content_block_delta', { index: 0, delta: { type: 'input_json_delta',
          partial_json: JSON.stringify({ file_path: write[1], content: write[2] }) } });
        stop = 'tool_use';
      } else {
        const answer = result ? `DONE: ${JSON.stringify(result.content)}` : 'Hello from script';
        send('content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
        deltaSent.push(performance.now());
        send('content_block_delta', { index: 0, delta: { type: 'text_delta', text: answer } });
      }
      send('content_block_stop', { index: 0 });
      send('message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 5 } });
      send('message_stop', {});
      res.end();
    });
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () =>
      ok({ url: `http://127.0.0.1:${server.address().port}`, bodies, deltaSent, close: () => server.close() })));
}
