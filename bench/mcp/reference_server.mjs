// The reference server of the benchmark: the MCP SDK's own server classes over their stateful
// streamable-HTTP transport (one transport per session, as the SDK's examples keep them), answering
// one trivial tool under the name the load generator calls. Prints its port on the first line.
import { randomUUID } from 'node:crypto';
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const here = path.dirname(new URL(import.meta.url).pathname);
const sdk = path.resolve(here, '../../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm');
const { McpServer } = await import(pathToFileURL(path.join(sdk, 'server/mcp.js')));
const { StreamableHTTPServerTransport } = await import(pathToFileURL(path.join(sdk, 'server/streamableHttp.js')));
const { isInitializeRequest } = await import(pathToFileURL(path.join(sdk, 'types.js')));

const transports = new Map();

function newServer() {
  const server = new McpServer({ name: 'reference', version: '1.0.0' });
  server.registerTool('local_get_uploader_status', { description: 'A trivial tool.' }, async () => ({
    content: [{ type: 'text', text: '{}' }],
  }));
  return server;
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined;
}

const httpServer = http.createServer(async (req, res) => {
  try {
    const body = req.method === 'POST' ? await readBody(req) : undefined;
    const sessionId = req.headers['mcp-session-id'];
    let transport = sessionId ? transports.get(sessionId) : undefined;
    if (!transport && !sessionId && body && isInitializeRequest(body)) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
      await newServer().connect(transport);
    }
    if (!transport) {
      res.writeHead(sessionId ? 404 : 400).end();
      return;
    }
    await transport.handleRequest(req, res, body);
  } catch (error) {
    if (!res.headersSent) res.writeHead(500).end(String(error));
  }
});
httpServer.keepAliveTimeout = 60000;
httpServer.listen(0, '127.0.0.1', () => {
  console.log(httpServer.address().port);
});
