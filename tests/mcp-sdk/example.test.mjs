// The example tool server driven by the official TypeScript MCP client over
// stdio: the handshake, listing, calls, errors, concurrency and the end of a
// session, as a real host sees them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';

const server =
  process.env.MESH_EXAMPLE_TOOLS ??
  fileURLToPath(new URL('../../build/examples/example-tools', import.meta.url));
const servedName = 'mesh-e2e';

// Starts the server under servedName and connects a client to it; records the protocol
// version that the client settled on.
async function connect() {
  const transport = new StdioClientTransport({
    command: server,
    env: { ...getDefaultEnvironment(), MESH_SERVED_MODULE: servedName },
    stderr: 'inherit',
  });
  const session = { transport, client: new Client({ name: 'mesh-e2e', version: '1.0.0' }) };
  transport.setProtocolVersion = (version) => {
    session.protocolVersion = version;
  };
  await session.client.connect(transport);
  return session;
}

const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};

describe('example server under the official client', () => {
  let session;

  before(async () => {
    assert.ok(existsSync(server), `${server} is missing: build the target example-tools first`);
    session = await connect();
  });

  after(async () => {
    await session?.client.close();
  });

  test('initialize settles on 2025-03-26 and names the served module', () => {
    assert.equal(session.protocolVersion, '2025-03-26');
    assert.deepEqual(session.client.getServerVersion(), { name: servedName, version: '1' });
    assert.deepEqual(session.client.getServerCapabilities(), { tools: {} });
  });

  test('ping answers an empty result', async () => {
    assert.deepEqual(await session.client.ping(), {});
  });

  test('tools/list shows both tools with their schemas', async () => {
    const { tools } = await session.client.listTools();
    assert.deepEqual(
      tools.map(({ name, inputSchema }) => ({ name, inputSchema })),
      [
        { name: 'hello', inputSchema: { type: 'object', properties: { name: { type: 'string' } } } },
        { name: 'sleep', inputSchema: { type: 'object', properties: { seconds: { type: 'number' } } } },
      ],
    );
  });

  test('tools/call answers one JSON document as text, arguments reaching the tool', async () => {
    const cases = [
      [{}, 'hello, operator'],
      [{ name: 'mesh <&> \u2028 ü' }, 'hello, mesh <&> \u2028 ü'],
    ];
    for (const [args, greeting] of cases) {
      const result = await session.client.callTool({ name: 'hello', arguments: args });
      assert.equal(result.isError, undefined);
      assert.deepEqual(JSON.parse(textOf(result)), { greeting, served_by: 'example-tools' });
    }
  });

  test("a tool's failure is a result with isError", async () => {
    const result = await session.client.callTool({ name: 'sleep', arguments: { seconds: 100 } });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), 'sleep takes between 0 and 60 seconds');
  });

  test('an unknown tool is an invalid-params error', async () => {
    await assert.rejects(session.client.callTool({ name: 'nope', arguments: {} }), (error) => {
      assert.ok(error instanceof McpError, `not an McpError: ${error}`);
      assert.equal(error.code, ErrorCode.InvalidParams);
      assert.match(error.message, new RegExp(`${servedName} has no tool nope$`));
      return true;
    });
  });

  test('a ping sent after a slow call is answered first', async () => {
    const order = [];
    const slow = session.client
      .callTool({ name: 'sleep', arguments: { seconds: 0.5 } })
      .then((result) => order.push(['sleep', JSON.parse(textOf(result))]));
    await session.client.ping().then(() => order.push(['ping']));
    await slow;
    assert.deepEqual(order, [['ping'], ['sleep', { slept_seconds: 0.5 }]]);
  });

  test('concurrent calls and pings each get their own reply', async () => {
    const requests = Array.from({ length: 60 }, (_, i) =>
      i % 2
        ? session.client.ping()
        : session.client.callTool({ name: 'hello', arguments: { name: `n${i}` } }),
    );
    const results = await Promise.all(requests);
    results.forEach((result, i) => {
      if (i % 2) assert.deepEqual(result, {});
      else assert.equal(JSON.parse(textOf(result)).greeting, `hello, n${i}`);
    });
  });
});

// The SDK keeps the child process here (private; the SDK version is pinned).
// Its exit tells an orderly end of input from the SIGTERM that close() sends
// to a server still running 2 s after its input closed.
function exitOf(transport) {
  const child = transport._process;
  assert.ok(child, 'the transport no longer exposes its child process');
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

test('closing its input: the call still running is answered, then the server ends with status 0', async () => {
  const { client, transport } = await connect();
  const exited = exitOf(transport);
  const running = client.callTool({ name: 'sleep', arguments: { seconds: 0.5 } });
  await client.ping();
  await client.close();
  assert.deepEqual(JSON.parse(textOf(await running)), { slept_seconds: 0.5 });
  assert.deepEqual(await exited, { code: 0, signal: null });
});

test('a call that outlasts the client\'s grace: its SIGTERM ends the server at once', async () => {
  const { client, transport } = await connect();
  const exited = exitOf(transport);
  const running = client.callTool({ name: 'sleep', arguments: { seconds: 30 } }).catch(() => 'ended');
  await client.ping();
  const closing = Date.now();
  await client.close();
  assert.deepEqual(await exited, { code: null, signal: 'SIGTERM' });
  assert.ok(Date.now() - closing < 4000, 'the server outlived the SIGTERM');
  assert.equal(await running, 'ended');
});
