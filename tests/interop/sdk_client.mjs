// Interoperability test: the official MCP TypeScript SDK's client, over its streamable HTTP
// transport, against our server (the test server program given as the first argument).
// Exits 0 when every check holds, 1 on a failed check, 77 (skipped) when the SDK is not
// installed (run `npm ci` in tests/interop).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

let sdk;
try {
  sdk = {
    ...(await import('@modelcontextprotocol/sdk/client/index.js')),
    ...(await import('@modelcontextprotocol/sdk/client/streamableHttp.js')),
    ...(await import('@modelcontextprotocol/sdk/types.js')),
  };
} catch (error) {
  console.error(`MCP SDK not installed (npm ci in tests/interop): ${error.message}`);
  process.exit(77);
}
const { Client, StreamableHTTPClientTransport, ListResourcesResultSchema, LATEST_PROTOCOL_VERSION } = sdk;

const serverProgram = process.argv[2];
if (!serverProgram) {
  console.error('usage: sdk_client.mjs SERVER_PROGRAM');
  process.exit(2);
}

// Never hang a test run.
const deadline = setTimeout(() => {
  console.error('interop test timed out');
  process.exit(1);
}, 60_000);

const server = spawn(serverProgram, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const serverExited = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
const url = await new Promise((resolve, reject) => {
  const lines = createInterface({ input: server.stdout });
  lines.once('line', resolve);
  server.once('exit', () => reject(new Error('the server exited before printing its URL')));
});
console.log(`server at ${url}`);

let failed = false;
try {
  const client = new Client({ name: 'quillmere-interop', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url));
  await client.connect(transport);

  assert.equal(client.getServerVersion().name, 'interop_tools');
  assert.equal(client.getServerVersion().title, 'Interop Tools');
  assert.ok(client.getServerCapabilities().tools, 'the tools capability is announced');
  assert.equal(transport.protocolVersion, LATEST_PROTOCOL_VERSION);
  assert.match(transport.sessionId ?? '', /^[0-9a-f]{32}$/);

  await client.ping();

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), ['echo', 'count_with_progress', 'fail']);
  assert.equal(tools[0].title, 'Echo');
  assert.deepEqual(tools[0].annotations, { readOnlyHint: true });
  assert.deepEqual(tools[0].inputSchema.required, ['text']);

  const echoed = await client.callTool({ name: 'echo', arguments: { text: 'héllo' } });
  assert.deepEqual(echoed.content, [{ type: 'text', text: 'héllo' }]);
  assert.notEqual(echoed.isError, true);

  const progress = [];
  const counted = await client.callTool(
    { name: 'count_with_progress', arguments: { steps: 3 } },
    undefined,
    { onprogress: (report) => progress.push(report) },
  );
  assert.deepEqual(counted.content, [{ type: 'text', text: 'counted 3' }]);
  assert.deepEqual(progress, [
    { progress: 1, total: 3, message: 'step 1' },
    { progress: 2, total: 3, message: 'step 2' },
    { progress: 3, total: 3, message: 'step 3' },
  ]);

  const broken = await client.callTool({ name: 'fail', arguments: {} });
  assert.equal(broken.isError, true);
  assert.deepEqual(broken.content, [{ type: 'text', text: 'Error executing tool fail: it broke' }]);

  const refused = await client.callTool({ name: 'echo', arguments: {} });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /missing required argument 'text'/);

  await assert.rejects(
    client.request({ method: 'resources/list', params: {} }, ListResourcesResultSchema),
    (error) => error.code === -32601,
  );
  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (error) => error.code === -32602);

  await transport.terminateSession();
  assert.equal(transport.sessionId, undefined);
  await client.close();
  console.log('all interop checks passed');
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  server.stdin.end();
}
const { code, signal } = await serverExited;
clearTimeout(deadline);
if (code !== 0) {
  console.error(`the server ended with code ${code} signal ${signal}`);
  failed = true;
}
process.exit(failed ? 1 : 0);
