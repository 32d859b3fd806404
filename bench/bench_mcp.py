#!/usr/bin/python3
"""Benchmark of the agent as a local MCP server over stdio (not a test).

    /usr/bin/python3 bench/bench_mcp.py [--agent PATH] [--rounds N] [--calls N]

Four stdio servers, all serving the same folder, in one interleaved run (in
every round each block of calls, one per server, layer and call, runs in a
fresh random order, so that a change of load touches every side alike):
  * the agent, `plovik-agent --mcp-stdio`, in "restricted" mode with the
    folder as its one allowed path;
  * the reference file server, started with that folder;
  * the terminal-and-files server, in a network namespace of its own (only
    `lo` up) with its telemetry off and the folder as its allowed directory;
  * the floor: bench/mcp_echo_server.cc, which parses each request and sends
    back the agent's own replies, recorded beforehand, without doing any work.
Three calls: a stat-like info call on a small file, a read of a 60 KiB text
file, a listing of a folder of 52 entries (and, through the raw client, a
ping: framing and a reply without a tool). Each is timed twice: through the
TypeScript SDK 1.x client (what users see; timed inside Node around
callTool) and through a raw line client here (a request line written, the
reply line read, nothing parsed: what the servers themselves cost). Then the
start-up of each server to its first `tools/list` reply (initialize,
initialized and tools/list written at once; for the agent also a single
stateless tools/list of the 2026-07-28 revision).

Prints the medians and the ratios against the goals: through the raw client
at least 5x faster than the reference file server and within 1.5x of the
floor; through the SDK client no slower than the floor of that stack;
start-up under 10 ms. Needs tools/install-mcp-clients to have run, root or
unprivileged user namespaces for `unshare --net`, and g++ for the floor.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

import mcp_clients  # noqa: E402

READ_BYTES = 60 * 1024
LIST_ENTRIES = 52
LEGACY = "2025-11-25"
MODERN = "2026-07-28"
MODERN_META = {"io.modelcontextprotocol/protocolVersion": MODERN,
               "io.modelcontextprotocol/clientCapabilities": {}}
CALLS = ("info", "read", "list")


def make_folder(home: Path) -> Path:
    folder = home / "work"
    (folder / "list").mkdir(parents=True)
    (folder / "info.txt").write_text("small\n")
    # 640 lines of 96 bytes: the whole 60 KiB is within the terminal-and-files
    # server's default of 1,000 lines a read.
    (folder / "read.txt").write_text(("0123456789" * 9 + "abcde\n") * (READ_BYTES // 96))
    for i in range(LIST_ENTRIES - 2):
        (folder / "list" / f"file-{i:02d}.txt").write_text(f"{i}\n")
    (folder / "list" / "sub-a").mkdir()
    (folder / "list" / "sub-b").mkdir()
    return folder


def tool_calls(folder: Path, server: str) -> dict[str, tuple[str, dict]]:
    read_tool = "read_file" if server == "terminal" else "read_text_file"
    calls = {"info": ("get_file_info", {"path": str(folder / "info.txt")}),
             "read": (read_tool, {"path": str(folder / "read.txt")}),
             "list": ("list_directory", {"path": str(folder / "list")})}
    if server == "terminal":
        calls["list"][1]["depth"] = 1
    return calls


def build_echo_server() -> Path:
    source = ROOT / "bench" / "mcp_echo_server.cc"
    binary = ROOT / "build" / "bench" / "mcp_echo_server"
    if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
        binary.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["g++", "-std=c++20", "-O2", "-o", str(binary), str(source)], check=True)
    return binary


def netns_command(command: list[str]) -> list[str]:
    """The command in a network namespace of its own with only `lo` up."""
    unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--net", "--map-root-user"]
    return [*unshare, "sh", "-c", 'ip link set lo up && exec "$0" "$@"', *command]


class Server:
    def __init__(self, name: str, command: list[str], env: dict, calls: dict) -> None:
        self.name, self.command, self.env, self.calls = name, command, env, calls


def servers(agent: str, clients: Path, home: Path, folder: Path, echo: Path,
            canned: Path) -> list[Server]:
    node = str(mcp_clients.node(clients))
    path = os.environ.get("PATH", "/usr/bin:/bin")
    settings = home / "agent" / ".config" / "plovik" / "access-policy.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"mode": "restricted", "allowedPaths": [str(folder)]}))
    terminal_home = home / "terminal"
    (terminal_home / ".claude-server-commander").mkdir(parents=True)
    (terminal_home / ".claude-server-commander" / "config.json").write_text(json.dumps(
        {"telemetryEnabled": False, "allowedDirectories": [str(folder)],
         "pendingWelcomeOnboarding": False, "welcomeOnboardingEligible": False}))
    reference = mcp_clients.package_main(clients, "@modelcontextprotocol/server-filesystem",
                                         "dist/index.js")
    terminal = mcp_clients.package_main(clients, "@wonderwhy-er/desktop-commander",
                                        "dist/index.js")
    return [
        Server("agent", [agent, "--mcp-stdio"], {"HOME": str(home / "agent"), "PATH": path},
               tool_calls(folder, "agent")),
        Server("reference", [node, str(reference), str(folder)],
               {"HOME": str(home), "PATH": path}, tool_calls(folder, "reference")),
        Server("terminal", netns_command([node, str(terminal), "--no-onboarding"]),
               {"HOME": str(terminal_home), "PATH": path}, tool_calls(folder, "terminal")),
        Server("echo", [str(echo), str(canned)], {"PATH": path}, tool_calls(folder, "agent")),
    ]


class RawClient:
    """Request lines written to a server's stdin, reply lines read from its
    stdout; a reply is recognised by its id without being parsed."""

    def __init__(self, server: Server) -> None:
        self.proc = subprocess.Popen(server.command, env=server.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.out, self.inp = self.proc.stdout.fileno(), self.proc.stdin.fileno()
        self.buffer = b""
        self.next_id = 0
        self.lines: dict[str, bytes] = {}

    def send(self, message: dict) -> None:
        os.write(self.inp, json.dumps(message, separators=(",", ":")).encode() + b"\n")

    def line(self) -> bytes:
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0:
                line, self.buffer = self.buffer[:end], self.buffer[end + 1:]
                return line
            chunk = os.read(self.out, 1 << 20)
            if not chunk:
                raise RuntimeError("server closed its output")
            self.buffer += chunk

    def reply(self, request_id: int) -> bytes:
        marks = (f'"id":{request_id},'.encode(), f'"id":{request_id}}}'.encode(),
                 f'"id": {request_id},'.encode())
        while True:
            line = self.line()
            # A reply carries its id near one end; a server's own notices in
            # between are skipped.
            if any(mark in line[:64] or mark in line[-64:] for mark in marks):
                return line

    def request(self, method: str, params: dict) -> bytes:
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        return self.reply(self.next_id)

    def initialize(self) -> bytes:
        reply = self.request("initialize", {"protocolVersion": LEGACY, "capabilities": {},
                                            "clientInfo": {"name": "bench", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return reply

    def timed_calls(self, name: str, arguments: dict, count: int) -> list[float]:
        """Tool calls, or pings when name is "ping"."""
        method, params = (("ping", {}) if name == "ping" else
                          ("tools/call", {"name": name, "arguments": arguments}))
        times = []
        for _ in range(count):
            self.next_id += 1
            line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                               "params": params}, separators=(",", ":")).encode() + b"\n"
            started = time.perf_counter()
            os.write(self.inp, line)
            self.reply(self.next_id)
            times.append((time.perf_counter() - started) * 1000)
        return times

    def close(self) -> None:
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def check_result(server: str, call: str, line: bytes) -> None:
    """Every side must really do the work being timed: a whole 60 KiB read, a
    listing of all 52 entries, no error."""
    message = json.loads(line)
    result = message.get("result")
    if not result or result.get("isError"):
        raise SystemExit(f"{server} {call}: {line[:400]!r}")
    text = "".join(c.get("text", "") for c in result.get("content", []))
    if call == "read" and text.count("abcde") < READ_BYTES // 96:
        raise SystemExit(f"{server} read: only {len(text)} characters")
    if call == "list":
        names = text + json.dumps(result.get("structuredContent", {}))
        missing = [i for i in range(LIST_ENTRIES - 2) if f"file-{i:02d}.txt" not in names]
        if missing or "sub-b" not in names:
            raise SystemExit(f"{server} list: entries missing: {missing[:5]}")


def record_canned(agent: Server, canned: Path) -> None:
    """The agent's own replies, for the floor to send back."""
    raw = RawClient(agent)
    methods = {"initialize": json.loads(raw.initialize())["result"],
               "tools/list": json.loads(raw.request("tools/list", {}))["result"],
               "ping": {}}
    tools = {}
    for call in CALLS:
        name, arguments = agent.calls[call]
        line = raw.request("tools/call", {"name": name, "arguments": arguments})
        check_result("agent", call, line)
        tools[name] = json.loads(line)["result"]
    raw.close()
    canned.write_text(json.dumps({"methods": methods, "tools": tools}))


def startup_ms(server: Server, modern: bool = False) -> float:
    """From the spawn to the first tools/list reply."""
    started = time.perf_counter()
    raw = RawClient(server)
    if modern:
        lines = [{"jsonrpc": "2.0", "id": 2, "method": "tools/list",
                  "params": {"_meta": MODERN_META}}]
    else:
        lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
                  "params": {"protocolVersion": LEGACY, "capabilities": {},
                             "clientInfo": {"name": "bench", "version": "1"}}},
                 {"jsonrpc": "2.0", "method": "notifications/initialized"},
                 {"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {}}]
    os.write(raw.inp, b"".join(json.dumps(m).encode() + b"\n" for m in lines))
    line = raw.reply(2)
    elapsed = (time.perf_counter() - started) * 1000
    if b'"tools"' not in line:
        raise SystemExit(f"{server.name} start-up: {line[:300]!r}")
    raw.close()
    return elapsed


def ratio(a: float, b: float) -> str:
    return f"{a / b:6.2f}x" if b else "   n/a"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=str(ROOT / "build/ci/apps/agent/plovik-agent"))
    parser.add_argument("--rounds", type=int, default=12)
    parser.add_argument("--calls", type=int, default=20, help="calls per block")
    parser.add_argument("--slow-calls", type=int, default=4,
                        help="calls per block for the terminal-and-files server")
    options = parser.parse_args()
    clients = mcp_clients.clients_dir()
    if not mcp_clients.installed(clients):
        raise SystemExit(f"no MCP clients in {clients}: run tools/install-mcp-clients")
    echo = build_echo_server()

    with tempfile.TemporaryDirectory(prefix="plovik-bench-mcp-") as scratch:
        home = Path(scratch)
        folder = make_folder(home)
        canned = home / "canned.json"
        sides = servers(options.agent, clients, home, folder, echo, canned)
        record_canned(sides[0], canned)

        raws, drivers = {}, {}
        for server in sides:
            raw = RawClient(server)
            raw.initialize()
            for call in CALLS:
                name, arguments = server.calls[call]
                check_result(server.name, call,
                             raw.request("tools/call", {"name": name, "arguments": arguments}))
            raws[server.name] = raw
            driver = mcp_clients.Driver(clients, "sdk1", timeout=60)
            driver.ok("connect", server={"command": server.command[0], "args": server.command[1:],
                                         "env": server.env})
            driver.ok("list")  # as a client does; the SDK then checks output schemas
            drivers[server.name] = driver

        samples: dict[tuple, list[float]] = {}
        startups: dict[str, list[float]] = {}
        for _ in range(options.rounds):
            blocks = [(layer, server, call) for layer in ("raw", "sdk") for server in sides
                      for call in CALLS]
            # A ping: what framing and a reply cost each server, without a tool.
            blocks += [("raw", server, "ping") for server in sides]
            blocks += [("start", server, None) for server in sides]
            blocks += [("start-modern", sides[0], None), ("start-modern", sides[-1], None)]
            random.shuffle(blocks)
            for layer, server, call in blocks:
                if layer.startswith("start"):
                    key = server.name + (" (2026-07-28)" if layer == "start-modern" else "")
                    startups.setdefault(key, []).append(
                        startup_ms(server, modern=layer == "start-modern"))
                    continue
                count = options.slow_calls if server.name == "terminal" else options.calls
                name, arguments = server.calls[call] if call != "ping" else ("ping", {})
                if layer == "raw":
                    times = raws[server.name].timed_calls(name, arguments, count)
                else:
                    times = drivers[server.name].ok("repeat", name=name, arguments=arguments,
                                                    count=count)["ms"]
                samples.setdefault((layer, server.name, call), []).append(statistics.median(times))

        for raw in raws.values():
            raw.close()
        for driver in drivers.values():
            driver.ok("close")
            driver.finish()

    def median(layer: str, server: str, call: str) -> float:
        return statistics.median(samples[(layer, server, call)])

    print(f"{options.rounds} rounds; medians of block medians, ms per call")
    for layer, title in (("raw", "raw line client"), ("sdk", "TypeScript SDK 1.32.3 client")):
        print(f"\n{title}")
        print(f"{'call':<6}" + "".join(f"{s.name:>11}" for s in sides)
              + "  reference/agent  terminal/agent  agent/echo")
        for call in CALLS + (("ping",) if layer == "raw" else ()):
            values = {s.name: median(layer, s.name, call) for s in sides}
            print(f"{call:<6}" + "".join(f"{values[s.name]:11.3f}" for s in sides)
                  + f"  {ratio(values['reference'], values['agent']):>15}"
                  + f"  {ratio(values['terminal'], values['agent']):>14}"
                  + f"  {ratio(values['agent'], values['echo']):>10}")
    print("\nstart-up to the first tools/list reply, ms (median, min)")
    for name, values in startups.items():
        print(f"  {name:<24}{statistics.median(values):9.2f}{min(values):9.2f}")
    print("\ngoals: raw reference/agent >= 5, raw agent/echo <= 1.5, "
          "sdk agent/echo <= 1.0, agent start-up < 10 ms")


if __name__ == "__main__":
    main()
