// The MCP reference server ("everything") over the SDK's streamable HTTP
// transport, bound to 127.0.0.1 on a free port. Prints "PORT <n>" once it
// listens; serves POST/GET/DELETE /mcp, one transport per session, and 404
// for any other path.
import http from "node:http";
import { randomUUID } from "node:crypto";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { createServer } from "@modelcontextprotocol/server-everything/dist/server/index.js";

const transports = new Map();

function refuse(res, status, message) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32000, message }, id: null }));
}

async function handle(req, res) {
  const path = new URL(req.url, "http://127.0.0.1").pathname;
  if (path !== "/mcp") return refuse(res, 404, "Not Found");
  const sessionId = req.headers["mcp-session-id"];
  if (sessionId) {
    const transport = transports.get(sessionId);
    if (!transport) return refuse(res, 404, "Session not found");
    return transport.handleRequest(req, res);
  }
  if (req.method !== "POST") return refuse(res, 400, "Bad Request: No valid session ID provided");
  const { server, cleanup } = createServer();
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    onsessioninitialized: (id) => transports.set(id, transport),
  });
  server.server.onclose = async () => {
    const id = transport.sessionId;
    if (id && transports.delete(id)) cleanup(id);
  };
  await server.connect(transport);
  await transport.handleRequest(req, res);
}

const listener = http.createServer((req, res) => {
  handle(req, res).catch((error) => {
    console.error(error);
    if (!res.headersSent) refuse(res, 500, "Internal server error");
  });
});
listener.listen(0, "127.0.0.1", () => {
  process.stdout.write(`PORT ${listener.address().port}\n`);
});
process.on("SIGTERM", () => process.exit(0));
