// The baseline a tool author would otherwise pick: the example server's tools,
// with the same schemas and answers, served by the official TypeScript SDK
// over stdio.
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { z } from 'zod';

const server = new McpServer({ name: 'example', version: '1' });

const text = (answer) => ({ content: [{ type: 'text', text: JSON.stringify(answer) }] });

server.registerTool(
  'hello',
  {
    description: 'Greets the operator, or the name given (r)',
    inputSchema: { name: z.string().optional() },
  },
  async ({ name }) => text({ greeting: `hello, ${name ?? 'operator'}`, served_by: 'example-tools' }),
);

server.registerTool(
  'sleep',
  {
    description: 'Answers after one second, or the seconds given (r)',
    inputSchema: { seconds: z.number().optional() },
  },
  async ({ seconds = 1 }) => {
    if (seconds < 0 || seconds > 60) {
      return { content: [{ type: 'text', text: 'sleep takes between 0 and 60 seconds' }], isError: true };
    }
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    return text({ slept_seconds: seconds });
  },
);

await server.connect(new StdioServerTransport());
