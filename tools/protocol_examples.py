#!/usr/bin/python3
"""Generates the example requests and replies of docs/protocol.md from a real run.

Builds a small home folder, starts the real agent against the development
gateway (tools/dev_gateway.py), sends every example request of EXAMPLES in
order and writes each request and its reply into the document between the
markers

    <!-- example: NAME -->
    ...
    <!-- /example -->

Values that differ from run to run are masked in a stable way (see mask()), so
the same agent gives the same document. tests/test_protocol_doc.py runs the
same examples and fails when the document differs from what the agent answers.

    protocol_examples.py                   # rewrites docs/protocol.md
    protocol_examples.py --check           # exit 1 when the document is stale
    protocol_examples.py --agent BINARY    # default: build/default/apps/agent/plovik-agent

To add an example: add an Example to EXAMPLES and a marker pair where it
belongs in the document, then run the script.
"""

from __future__ import annotations

import argparse
import asyncio
import difflib
import json
import os
import re
import secrets
import signal
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))

import dev_gateway  # noqa: E402
from dev_gateway import ACCOUNT, MCP  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
DOCUMENT = ROOT / "docs" / "protocol.md"
DEFAULT_AGENT = ROOT / "build" / "default" / "apps" / "agent" / "plovik-agent"
EVENT_TAG = "@plovik.activity/v1 "
SHOWN_HOME = "/home/user"
ID_NAMESPACE = uuid.UUID("6a1f3c0e-8b5d-4e0a-9c2f-0d5e7b1a2c3d")
MARKER = re.compile(r"<!-- example: ([a-z0-9-]+) -->\n(.*?)<!-- /example -->\n", re.S)
REPLY_TIMEOUT = 30.0
POLL_LIMIT = 20.0


def example_id(name: str) -> str:
    """The fixed request id of an example (a UUID derived from its name)."""
    return str(uuid.uuid5(ID_NAMESPACE, name))


@dataclass
class Example:
    """One request shown in the document.

    name: the marker name; also fixes the request's id (example_id).
    request: the request without "type" and "id" (they are added).
    settings: access settings written before the request and removed after
        it (None: no settings file, which means full access); "{home}" in a
        string stands for the home folder.
    setup: requests sent first and not shown (name, request) pairs.
    until_done: repeat the request until its reply is no longer "running".
    show_id: the id to send instead of the fixed one (to show a refused id).
    """

    name: str
    request: dict
    settings: Optional[dict] = None
    setup: list = field(default_factory=list)
    until_done: bool = False
    show_id: Optional[str] = None


def in_home(value, home: str):
    if isinstance(value, str):
        return value.replace("{home}", home)
    if isinstance(value, list):
        return [in_home(v, home) for v in value]
    if isinstance(value, dict):
        return {k: in_home(v, home) for k, v in value.items()}
    return value


RESTRICTED_TO_SRC = {"mode": "restricted", "allowedPaths": ["{home}/src"]}

EXAMPLES: list[Example] = [
    # Demonstration folder (HOME/Plovik-Test).
    Example("demo-list", {"mode": "list", "demo": True}),
    Example("demo-read", {"mode": "read", "demo": True, "path": "hello.txt"}),
    # File operations.
    Example("list", {"mode": "list", "path": "~/src"}),
    Example("read", {"mode": "read", "path": "~/notes.txt"}),
    Example("stat", {"mode": "stat", "path": "~/notes.txt"}),
    Example("search", {"mode": "search", "path": "~", "query": "report"}),
    Example("write", {"mode": "write", "path": "~/drafts/todo.txt",
                      "content": "call the bank\npay rent\n"}),
    Example("edit", {"mode": "edit", "path": "~/notes.txt", "old": "milk", "new": "oat milk"}),
    Example("mkdir", {"mode": "mkdir", "path": "~/archive"}),
    Example("move", {"mode": "move", "path": "~/drafts/todo.txt",
                     "destination": "~/archive/todo.txt"}),
    Example("delete", {"mode": "delete", "path": "~/archive/todo.txt"}),
    # Shell jobs.
    Example("exec", {"mode": "exec", "command": "printf 'hello\\n'; printf 'careful\\n' >&2"}),
    Example("process-list", {"mode": "process_list"}),
    Example("exec-failed", {"mode": "exec", "command": "exit 3", "cwd": "~/src"}),
    Example("process-start", {"mode": "process_start", "command": "sleep 1; echo done"}),
    Example("process-read", {"mode": "process_read", "process_id": example_id("process-start"),
                             "stdout_cursor": "0", "stderr_cursor": "0"}, until_done=True),
    Example("process-stop", {"mode": "process_stop", "process_id": example_id("long-job")},
            setup=[("long-job", {"mode": "process_start", "command": "sleep 600"})]),
    # Refusals and failures.
    Example("error-invalid-id", {"mode": "stat", "path": "~/notes.txt"}, show_id="42"),
    Example("error-unknown-operation", {"mode": "chmod", "path": "~/notes.txt"}),
    Example("error-protected", {"mode": "read", "path": "~/.ssh/id_ed25519"}),
    Example("error-traversal", {"mode": "read", "path": "~/src/../.ssh/config"}),
    Example("error-restricted-read", {"mode": "read", "path": "~/notes.txt"},
            settings=RESTRICTED_TO_SRC),
    Example("error-restricted-write", {"mode": "write", "path": "~/src/new.txt",
                                       "content": "x"}, settings=RESTRICTED_TO_SRC),
    Example("error-status-only-exec", {"mode": "exec", "command": "ls"},
            settings={"mode": "status_only"}),
    Example("error-move-exists", {"mode": "move", "path": "~/src/main.c",
                                  "destination": "~/src/README.md"}),
    Example("error-edit-ambiguous", {"mode": "edit", "path": "~/src/README.md",
                                     "old": "the", "new": "a"}),
]


def make_home(home: Path) -> None:
    """The files the examples need."""
    demo = home / "Plovik-Test"
    (demo / "notes").mkdir(parents=True)
    (demo / "hello.txt").write_text("Hello from the Plovik test folder.\n")
    (demo / "notes" / "about.md").write_text("The agent only lists and reads in here.\n")
    (home / "notes.txt").write_text("Buy milk and bread.\n")
    src = home / "src"
    (src / "lib").mkdir(parents=True)
    (src / "main.c").write_text("int main(void) { return 0; }\n")
    (src / "README.md").write_text("Build the tool, then run the tests.\n")
    (home / "drafts").mkdir()
    # At most one match per folder: the order of entries within a folder is
    # the file system's, and would make the example differ between machines.
    reports = home / "Reports"
    (reports / "old").mkdir(parents=True)
    (reports / "2024-report.txt").write_text("figures\n")
    (reports / "old" / "Q1-REPORT.md").write_text("q1\n")
    (home / ".ssh").mkdir(mode=0o700)


def mask(text: str, home: str) -> str:
    """Stable stand-ins for what varies between runs and machines: the home
    folder, process ids, elapsed times, folder sizes and heartbeat times."""
    text = text.replace(home, SHOWN_HOME)
    text = re.sub(r'"pid":\d+', '"pid":4321', text)
    text = re.sub(r'"elapsedSeconds":\d+', '"elapsedSeconds":0', text)
    # A folder's own size depends on the file system that holds it.
    text = re.sub(r'"size":\d+,"type":"directory"', '"size":4096,"type":"directory"', text)
    text = re.sub(r'"durationMs":\d+', '"durationMs":3', text)
    text = re.sub(r'"last_heartbeat":\d+', '"last_heartbeat":1767225600', text)
    return text


def compact(value) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def render(settings: Optional[dict], request: str, reply: str) -> str:
    lines = []
    if settings is not None:
        lines += ["Access settings file:", "", "```json", compact(settings), "```", ""]
    lines += ["Request:", "", "```json", request, "```", "", "Reply:", "", "```json", reply,
              "```", ""]
    return "\n".join(lines)


def render_lines(title: str, lines: list[str]) -> str:
    return "\n".join([title, "", "```", *lines, "```", ""])


class AgentRun:
    """The agent binary with its standard output collected line by line."""

    def __init__(self, proc: asyncio.subprocess.Process) -> None:
        self.proc = proc
        self.stdout: list[str] = []
        self._changed = asyncio.Event()
        self._reader = asyncio.ensure_future(self._read())

    async def _read(self) -> None:
        assert self.proc.stdout is not None
        while line := await self.proc.stdout.readline():
            self.stdout.append(line.decode("utf-8", "replace").rstrip("\n"))
            self._changed.set()

    async def wait_lines(self, predicate, timeout: float) -> list[str]:
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in self.stdout if predicate(line)]
            if found:
                return found
            await dev_gateway.wait_for_change(self._changed, deadline,
                                              "the agent did not print the expected line")

    async def stop(self) -> int:
        if self.proc.returncode is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                await asyncio.wait_for(self.proc.wait(), 15)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()
        await self._reader
        return self.proc.returncode


def is_running(reply: str) -> bool:
    value = json.loads(reply)
    return value.get("ok") is True and value.get("data", {}).get("status") == "running"


async def send(gateway: dev_gateway.Gateway, request_id: str, request: dict) -> tuple[str, str]:
    message = {"type": "fs_request", "id": request_id, **request}
    text = compact(message)
    await gateway.send(MCP, text)

    reply = await gateway.next_event(MCP, REPLY_TIMEOUT, dev_gateway.reply_to(request_id))
    return text, reply.data


async def run_example(gateway: dev_gateway.Gateway, home: Path, example: Example) -> str:
    settings_file = home / ".config" / "plovik" / "access-policy.json"
    settings = in_home(example.settings, str(home)) if example.settings is not None else None
    for name, request in example.setup:
        await send(gateway, example_id(name), request)
    if settings is not None:
        settings_file.write_text(compact(settings))
    try:
        request_id = example.show_id or example_id(example.name)
        request, reply = await send(gateway, request_id, example.request)
        deadline = time.monotonic() + POLL_LIMIT
        while example.until_done and is_running(reply) and time.monotonic() < deadline:
            await asyncio.sleep(0.2)
            request, reply = await send(gateway, request_id, example.request)
    finally:
        if settings is not None:
            settings_file.unlink()
    shown_settings = None if settings is None else json.loads(mask(compact(settings), str(home)))
    return render(shown_settings, mask(request, str(home)), mask(reply, str(home)))


async def events_example(gateway: dev_gateway.Gateway, agent: AgentRun, home: Path) -> str:
    """The event lines of one request, and the transport event of the MCP channel."""
    await send(gateway, example_id("events"), {"mode": "stat", "path": "~/notes.txt"})
    ends = await agent.wait_lines(
        lambda line: line.startswith(EVENT_TAG) and '"durationMs"' in line, 10)
    begins = [line for line in agent.stdout if line.startswith(EVENT_TAG)
              and '"status":"running"' in line]
    transport = [line for line in agent.stdout if line.startswith(EVENT_TAG)
                 and '"channel":"mcp"' in line]
    return render_lines("Event lines:", [mask(line, str(home))
                                         for line in transport[:1] + begins[:1] + ends[:1]])


async def generate_async(agent_binary: str) -> dict[str, str]:
    blocks: dict[str, str] = {}
    with tempfile.TemporaryDirectory(prefix="plovik-examples-") as scratch:
        home = Path(scratch) / "home"
        home.mkdir()
        make_home(home)
        (home / ".config" / "plovik").mkdir(parents=True)
        credential = "plovik_" + secrets.token_hex(20)
        gateway = dev_gateway.Gateway(credential)
        await gateway.start()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
               "PLOVIK_WS_URL": gateway.url(ACCOUNT), "PLOVIK_MCP_WS_URL": gateway.url(MCP),
               "PLOVIK_DEVICE_TOKEN": credential, "PLOVIK_ACTIVITY_EVENTS": "1"}
        proc = await asyncio.create_subprocess_exec(
            agent_binary, env=env, stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
        agent = AgentRun(proc)
        try:
            for channel in (ACCOUNT, MCP):
                await gateway.next_event(channel, REPLY_TIMEOUT, lambda e: e.kind == "open")
            status = home / ".config" / "plovik" / "mcp-connection-status.json"
            deadline = time.monotonic() + 10
            while not status.exists() and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            blocks["status-file"] = render_lines(
                "Content of mcp-connection-status.json:",
                [mask(status.read_text(), str(home))])
            blocks["events"] = await events_example(gateway, agent, home)
            for example in EXAMPLES:
                blocks[example.name] = await run_example(gateway, home, example)
        finally:
            await agent.stop()
            await gateway.stop()
    return blocks


def generate(agent_binary: str) -> dict[str, str]:
    """Runs every example against the agent; gives marker name -> block text."""
    return asyncio.run(generate_async(agent_binary))


def extract(document: str) -> dict[str, str]:
    """The blocks between the markers of the document, by marker name."""
    return {match.group(1): match.group(2) for match in MARKER.finditer(document)}


def update(document: str, blocks: dict[str, str]) -> str:
    """The document with every marked block replaced; every block must have
    exactly one marker pair and every marker a block."""
    names = [match.group(1) for match in MARKER.finditer(document)]
    missing = sorted(set(blocks) - set(names))
    unknown = sorted(set(names) - set(blocks))
    doubled = sorted({name for name in names if names.count(name) > 1})
    if missing or unknown or doubled:
        raise ValueError(f"markers missing: {missing}, without example: {unknown}, "
                         f"doubled: {doubled}")
    return MARKER.sub(lambda m: f"<!-- example: {m.group(1)} -->\n{blocks[m.group(1)]}"
                                "<!-- /example -->\n", document)


def stale_blocks(shown: dict[str, str], answered: dict[str, str]) -> list[str]:
    """Each block the document shows otherwise than the agent answered, as a diff."""
    stale = []
    for name in answered:
        if shown.get(name) != answered[name]:
            diff = "\n".join(difflib.unified_diff(
                shown.get(name, "").splitlines(), answered[name].splitlines(),
                "document", "agent", lineterm=""))
            stale.append(f"example {name}:\n{diff}")
    return stale


def command_line(description: str, document: Path, generate_blocks, script: str) -> int:
    """The command line of an examples script: rewrite `document`, or --check it."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--agent", default=os.environ.get("PLOVIK_AGENT_BINARY",
                                                          str(DEFAULT_AGENT)))
    parser.add_argument("--document", default=str(document))
    parser.add_argument("--check", action="store_true",
                        help="only compare; exit 1 when the document is stale")
    args = parser.parse_args()
    path = Path(args.document)
    text = path.read_text(encoding="utf-8")
    updated = update(text, generate_blocks(args.agent))
    if args.check:
        if updated != text:
            print(f"{path}: the examples differ from what the agent answers; run {script}",
                  file=sys.stderr)
            return 1
        return 0
    if updated != text:
        path.write_text(updated, encoding="utf-8")
        print(f"{path}: examples updated")
    else:
        print(f"{path}: examples already current")
    return 0


def main() -> int:
    return command_line(__doc__.splitlines()[0], DOCUMENT, generate,
                        "tools/protocol_examples.py")


if __name__ == "__main__":
    sys.exit(main())
