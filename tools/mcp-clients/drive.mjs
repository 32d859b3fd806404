// Drives one stdio MCP server through a real client library, for the tests
// and the benchmark: `node drive.mjs sdk1|client2`, then one JSON command a
// line on stdin, one JSON answer a line on stdout, in order.
//
//   {"op":"connect","server":{"command","args","env","cwd"},"negotiation"?:"auto"|"<version>",
//    "strict"?:true}
//   {"op":"list"}                       the tools, through the client's own listTools
//   {"op":"call","name","arguments","cancelAfterMs"?,"timeoutMs"?}
//   {"op":"repeat","name","arguments","count"}   the time of each call, in ms
//   {"op":"parallel","calls":[{"name","arguments"}...],"timeoutMs"?}  all at once; each
//                                       call's {ok, result|error}, in the order given
//   {"op":"ping"}
//   {"op":"close"}                      the client's own close; how the server ended
//
// Every answer is {"ok":true,...} or {"ok":false,"error":{name,code,message}}.
// The client libraries come from the folder in PLOVIK_MCP_CLIENTS (see
// tools/install-mcp-clients). "sdk1" is @modelcontextprotocol/sdk 1.x, whose
// Client speaks the 2025-11-25 session; "client2" is @modelcontextprotocol/client
// 2.x, legacy unless "negotiation" asks for "auto" or pins a version.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { performance } from 'node:perf_hooks';

const flavour = process.argv[2];
const cache = process.env.PLOVIK_MCP_CLIENTS;
if (!cache || !['sdk1', 'client2'].includes(flavour)) {
  process.stderr.write('usage: PLOVIK_MCP_CLIENTS=DIR node drive.mjs sdk1|client2\n');
  process.exit(2);
}
// Only answers go to stdout: library diagnostics written with console.log
// would otherwise corrupt them.
console.log = console.info = console.debug = console.error;
const require = createRequire(path.join(cache, 'package.json'));
const lib = flavour === 'sdk1'
  ? { ...require('@modelcontextprotocol/sdk/client/index.js'),
      ...require('@modelcontextprotocol/sdk/client/stdio.js') }
  : { ...require('@modelcontextprotocol/client'),
      ...require('@modelcontextprotocol/client/stdio') };
const clientVersion = JSON.parse(readFileSync(path.join(cache, 'node_modules',
  '@modelcontextprotocol', flavour === 'sdk1' ? 'sdk' : 'client', 'package.json'), 'utf8')).version;

let client = null;
let transport = null;
let child = null;
let exited = null;
let stderrText = '';
let initializeResult = null;

function describe(error) {
  return { name: error?.name ?? 'Error', code: error?.code ?? null,
           message: String(error?.message ?? error) };
}

async function connect(command) {
  const { server } = command;
  transport = new lib.StdioClientTransport({
    command: server.command, args: server.args ?? [], cwd: server.cwd,
    env: server.env, stderr: 'pipe',
  });
  transport.stderr?.on('data', (chunk) => {
    if (stderrText.length < 1 << 20) stderrText += chunk.toString('utf8');
  });
  // The raw initialize result, as the server sent it (the client keeps only
  // parts of it).
  let handler;
  Object.defineProperty(transport, 'onmessage', {
    configurable: true,
    get: () => handler,
    set: (next) => {
      handler = next && ((message, extra) => {
        if (!initializeResult && message?.result?.protocolVersion) {
          initializeResult = message.result;
        }
        return next(message, extra);
      });
    },
  });
  // Strict: the client refuses to use what the server did not declare.
  const options = { enforceStrictCapabilities: command.strict === true };
  if (command.negotiation) {
    options.versionNegotiation = {
      mode: command.negotiation === 'auto' ? 'auto' : { pin: command.negotiation } };
  }
  client = new lib.Client({ name: `plovik-test-${flavour}`, version: '1.0.0' }, options);
  const started = performance.now();
  await client.connect(transport);
  const ms = performance.now() - started;
  child = transport._process;
  child.once('exit', (code, signal) => { exited = { code, signal, at: performance.now() }; });
  return {
    ms, pid: transport.pid, clientVersion,
    serverVersion: client.getServerVersion() ?? null,
    era: client.getProtocolEra?.() ?? 'legacy',
    protocolVersion: client.getNegotiatedProtocolVersion?.()
      ?? initializeResult?.protocolVersion ?? null,
    initializeResult,
  };
}

function callTool(command, signal) {
  const params = { name: command.name, arguments: command.arguments ?? {} };
  const options = { signal, timeout: command.timeoutMs };
  return flavour === 'sdk1' ? client.callTool(params, undefined, options)
    : client.callTool(params, options);
}

async function call(command) {
  const abort = new AbortController();
  let timer = null;
  if (command.cancelAfterMs !== undefined) {
    timer = setTimeout(() => abort.abort('cancelled by the test'), command.cancelAfterMs);
  }
  const started = performance.now();
  try {
    const result = await callTool(command, abort.signal);
    return { ms: performance.now() - started, result };
  } finally {
    clearTimeout(timer);
  }
}

async function repeat(command) {
  const times = [];
  for (let i = 0; i < command.count; i++) {
    const started = performance.now();
    const result = await callTool(command, undefined);
    times.push(performance.now() - started);
    if (result.isError) throw new Error(`isError: ${JSON.stringify(result.content)}`);
  }
  return { ms: times };
}

async function parallel(command) {
  const settled = await Promise.allSettled(command.calls.map(
    (each) => callTool({ ...each, timeoutMs: command.timeoutMs }, undefined)));
  return { results: settled.map((outcome) => outcome.status === 'fulfilled'
    ? { ok: true, result: outcome.value } : { ok: false, error: describe(outcome.reason) }) };
}

async function close() {
  const started = performance.now();
  await client.close();
  const closeMs = performance.now() - started;
  // The close resolves on the pipes' end; the exit may be reported a moment later.
  for (let i = 0; i < 100 && !exited; i++) await new Promise((r) => setTimeout(r, 10));
  return {
    closeMs, exitMs: exited ? exited.at - started : null,
    exitCode: exited?.code ?? null, signal: exited?.signal ?? null, stderr: stderrText,
  };
}

const ops = {
  connect, call, repeat, parallel, close,
  list: async () => {
    const started = performance.now();
    const listed = await client.listTools();
    return { ms: performance.now() - started, tools: listed.tools, nextCursor: listed.nextCursor };
  },
  ping: async () => { await client.ping(); return {}; },
};

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (!line.trim()) continue;
  let answer;
  try {
    const command = JSON.parse(line);
    const op = ops[command.op];
    if (!op) throw new Error(`unknown op ${command.op}`);
    answer = { ok: true, ...(await op(command)) };
  } catch (error) {
    answer = { ok: false, error: describe(error) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
// End of commands: leave nothing running behind.
if (client && child && !exited) await client.close().catch(() => {});
process.exit(0);
