// A scripted OpenAI-compatible model gateway on 127.0.0.1 for the built-in
// planning agent, and the body of an agent request that uses it.
import { createServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';

// A scripted model gateway: streamed answers in a few pieces; a user message
// "slow" keeps its stream open for a long while (an agent busy planning),
// "hold" until the agent lets go of it (a comment now and then keeps it from
// looking stalled). It listens on `port` (a free one by default).
export function scriptedGateway(port = 0) {
  const open = new Set();
  const bodies = [];  // every request body, in arrival order
  const server = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      const body = JSON.parse(text);
      bodies.push(body);
      const lastUser = [...body.messages].reverse().find((m) => m.role === 'user');
      const said = typeof lastUser?.content === 'string' ? lastUser.content : JSON.stringify(lastUser?.content ?? '');
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const chunk = (delta, finish = null) =>
        res.write(`data: ${JSON.stringify({ model: body.model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`);
      // "read the note": first a read_file call, then, once the file's text
      // came back as a tool result, the answer quoting it.
      const everything = JSON.stringify(body.messages);
      if (everything.includes('read the note')) {
        const seenNote = everything.includes('NOTE-MARKER-7');
        if (seenNote) {
          chunk({ content: 'The note says NOTE-MARKER-7.' });
          chunk({}, 'stop');
        } else {
          const args = JSON.stringify({ target_file: 'note.txt', should_read_entire_file: true });
          chunk({ tool_calls: [{ index: 0, id: 'call_note', type: 'function', function: { name: 'read_file', arguments: args } }] });
          chunk({}, 'tool_calls');
        }
        res.end('data: [DONE]\n\n');
        return;
      }
      if (said.includes('hold')) {
        chunk({ content: 'Thinking' });
        open.add(res);
        const alive = setInterval(() => res.write(': still thinking\n\n'), 5000);
        res.on('close', () => { clearInterval(alive); open.delete(res); });
        return;
      }
      if (said.includes('slow')) {
        chunk({ content: 'Thinking' });
        open.add(res);
        const timer = setTimeout(() => res.end('data: [DONE]\n\n'), 15000);
        res.on('close', () => { clearTimeout(timer); open.delete(res); });
        return;
      }
      for (const piece of ['All ', 'done ', 'here.']) chunk({ content: piece });
      chunk({}, 'stop');
      res.write(`data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 5, completion_tokens: 3, total_tokens: 8 } })}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  return new Promise((ok) =>
    server.listen(port, '127.0.0.1', () =>
      ok({ url: `http://127.0.0.1:${server.address().port}`, open, bodies, close: () => { for (const r of open) r.destroy(); server.close(); } }),
    ),
  );
}

// A request for one agent turn saying `hi` in `workspace`.
export const agentRequest = (session, workspace, extra = {}) => ({
  session_id: session,
  agent_type: 'coding_agent',
  chat_id: `chat-${session}`,
  data: { content: { text: 'hi' }, context_info: { agent_config: { workspace } } },
  ...extra,
});

// An object storage whose port accepts and never answers (a firewall that
// drops the packets): its https address, how many connections it took, and
// `close`.
export function silentStorage() {
  const sockets = new Set();
  let accepted = 0;
  const server = createTcpServer((socket) => {
    accepted++;
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () =>
      ok({
        url: `https://127.0.0.1:${server.address().port}`,
        accepted: () => accepted,
        close: () => { for (const s of sockets) s.destroy(); server.close(); },
      }),
    ),
  );
}

// One turn that reads note.txt with the read_file tool (two planning
// cycles), from the POST to the stream's end: the request's status, the
// stream's text and the time taken in milliseconds.
export async function noteTurn(srv, session, workspace) {
  const started = performance.now();
  const body = agentRequest(session, workspace, {
    data: { content: { text: 'read the note' }, context_info: { agent_config: { workspace } } },
  });
  const r = await fetch(srv.url('/api/agent/sse/request'), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  if (r.status !== 200) return { status: r.status, text: await r.text(), ms: performance.now() - started };
  const text = await (await fetch(srv.url((await r.json()).sse_endpoint))).text();
  return { status: r.status, text, ms: performance.now() - started };
}
