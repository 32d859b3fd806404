#!/usr/bin/python3
"""Generates the example lines of docs/mcp-stdio.md from a real run.

Builds a small home folder, starts the real `plovik-agent --mcp-stdio`, sends
every line of EXAMPLES in order and writes each line and the reply to it into
the document between the markers

    <!-- example: NAME -->
    ...
    <!-- /example -->

Values that differ from run to run (the home folder, process ids, elapsed
seconds, the agent's random job ids) are masked in a stable way, so the same
agent gives the same document. tests/test_mcp_doc.py runs the same examples
and fails when the document differs from what the agent answers.

    mcp_examples.py                   # rewrites docs/mcp-stdio.md
    mcp_examples.py --check           # exit 1 when the document is stale
    mcp_examples.py --agent BINARY    # default: build/default/apps/agent/plovik-agent
"""

from __future__ import annotations

import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))

import protocol_examples  # noqa: E402
from protocol_examples import SHOWN_HOME, command_line, compact  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
DOCUMENT = ROOT / "docs" / "mcp-stdio.md"
REPLY_TIMEOUT = 15.0
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
MODERN_META = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
               "io.modelcontextprotocol/clientCapabilities": {},
               "io.modelcontextprotocol/clientInfo": {"name": "example-client",
                                                      "version": "1.0.0"}}


@dataclass
class Example:
    """One line sent to the server and shown with its reply.

    name: the marker name. message: the JSON-RPC message, or raw text to send
    as it is; "{job:NAME}" in a string stands for the processId the example
    NAME got. reply: False for a notification (nothing is awaited or shown).
    pretty: the reply is shown indented (the tool list). settings: access
    settings written before the line and removed after it.
    """

    name: str
    message: Any
    reply: bool = True
    pretty: bool = False
    settings: Optional[dict] = None


def call(request_id: Any, tool: str, modern: bool = False, **arguments: Any) -> dict:
    params: dict = {"name": tool, "arguments": arguments}
    if modern:
        params["_meta"] = MODERN_META
    return {"jsonrpc": "2.0", "id": request_id, "method": "tools/call", "params": params}


EXAMPLES: list[Example] = [
    # The stateless revision.
    Example("discover", {"jsonrpc": "2.0", "id": "d1", "method": "server/discover",
                         "params": {"_meta": MODERN_META}}),
    Example("modern-call", call("m1", "get_file_info", True, path="~/notes.txt")),
    Example("modern-list", {"jsonrpc": "2.0", "id": "m2", "method": "tools/list",
                            "params": {"_meta": MODERN_META}}, pretty=True),
    # The session revision.
    Example("initialize", {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                           "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                                      "clientInfo": {"name": "example-client",
                                                     "version": "1.0.0"}}}),
    Example("initialized", {"jsonrpc": "2.0", "method": "notifications/initialized"},
            reply=False),
    Example("ping", {"jsonrpc": "2.0", "id": 2, "method": "ping"}),
    # One call of each tool.
    Example("get-file-info", call(3, "get_file_info", path="~/notes.txt")),
    Example("list-directory", call(4, "list_directory", path="~/src")),
    Example("read-text-file", call(5, "read_text_file", path="~/notes.txt")),
    Example("search-file-names", call(6, "search_file_names", path="~", query="report")),
    Example("write-file", call(7, "write_file", path="~/drafts/todo.txt",
                               content="call the bank\npay rent\n")),
    Example("edit-file", call(8, "edit_file", path="~/notes.txt", old="milk", new="oat milk")),
    Example("create-directory", call(9, "create_directory", path="~/archive")),
    Example("move-path", call(10, "move_path", path="~/drafts/todo.txt",
                              destination="~/archive/todo.txt")),
    Example("delete-path", call(11, "delete_path", path="~/archive/todo.txt")),
    # While only the job of the set-up runs: the list's order is by elapsed
    # seconds, and jobs started within the same second could come either way.
    Example("list-commands", call(15, "list_commands")),
    Example("run-command", call(12, "run_command",
                                command="printf 'hello\\n'; printf 'careful\\n' >&2")),
    Example("start-command", call(13, "start_command", command="sleep 1; echo done")),
    Example("read-command-output", call(14, "read_command_output",
                                        process_id="{job:start-command}", stdout_cursor="0",
                                        stderr_cursor="0")),
    Example("stop-command", call(16, "stop_command", process_id="{job:long-job}")),
    Example("get-access-settings", call(17, "get_access_settings"),
            settings={"mode": "restricted", "allowedPaths": ["{home}/src"]}),
    # Cancellation.
    Example("cancel-call", call("long", "run_command", command="sleep 600"), reply=False),
    Example("cancel", {"jsonrpc": "2.0", "method": "notifications/cancelled",
                       "params": {"requestId": "long", "reason": "the user pressed stop"}},
            reply=False),
    # Refusals and errors.
    Example("error-protected", call(20, "read_text_file", path="~/.ssh/id_ed25519")),
    Example("error-status-only", call(21, "run_command", command="ls"),
            settings={"mode": "status_only"}),
    Example("error-not-json", "{\"jsonrpc\":\"2.0\",\"id\":22,"),
    Example("error-batch", [{"jsonrpc": "2.0", "id": 23, "method": "ping"}]),
    Example("error-not-request", {"jsonrpc": "2.0", "id": 24, "result": {}}),
    Example("error-unknown-method", {"jsonrpc": "2.0", "id": 25, "method": "resources/list"}),
    Example("error-unknown-tool", call(26, "format_disk")),
    Example("error-arguments", {"jsonrpc": "2.0", "id": 27, "method": "tools/call",
                                "params": {"name": "get_file_info", "arguments": "~"}}),
    Example("error-cursor", {"jsonrpc": "2.0", "id": 28, "method": "tools/list",
                             "params": {"cursor": "page-2"}}),
    Example("error-unsupported-version",
            {"jsonrpc": "2.0", "id": 29, "method": "tools/list",
             "params": {"_meta": dict(MODERN_META, **{
                 "io.modelcontextprotocol/protocolVersion": "1900-01-01"})}}),
    Example("error-missing-capabilities",
            {"jsonrpc": "2.0", "id": 30, "method": "tools/list",
             "params": {"_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28"}}}),
]


def make_home(home: Path) -> None:
    """The gateway examples' files, and the agent's own folder, which the
    settings examples write into."""
    protocol_examples.make_home(home)
    (home / ".config" / "plovik").mkdir(parents=True)


class Masks:
    """Stable stand-ins for what varies between runs: the agent's job ids
    are numbered in the order they first appear."""

    def __init__(self, home: str) -> None:
        self.home = home
        self.jobs: dict[str, str] = {}

    def __call__(self, text: str) -> str:
        text = text.replace(self.home, SHOWN_HOME)
        text = re.sub(r'"pid":\d+', '"pid":4321', text)
        text = re.sub(r'\\"pid\\":\d+', '\\"pid\\":4321', text)
        text = re.sub(r'(\\?)"elapsedSeconds(\\?)":\d+', r'\1"elapsedSeconds\2":0', text)
        text = re.sub(r'"size":\d+,"type":"directory"', '"size":4096,"type":"directory"', text)
        text = re.sub(r'\\"size\\":\d+,\\"type\\":\\"directory\\"',
                      '\\"size\\":4096,\\"type\\":\\"directory\\"', text)
        return UUID.sub(self._job, text)

    def _job(self, match: re.Match) -> str:
        shown = self.jobs.setdefault(match.group(0), f"00000000-0000-4000-8000-"
                                                     f"{len(self.jobs) + 1:012d}")
        return shown


class Server:
    def __init__(self, agent: str, home: Path) -> None:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home)}
        self.proc = subprocess.Popen([agent, "--mcp-stdio"], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines: "queue.Queue[bytes]" = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in iter(self.proc.stdout.readline, b""):
            self.lines.put(line)

    def send(self, text: str) -> None:
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def reply_to(self, request_id: Any) -> str:
        deadline = time.monotonic() + REPLY_TIMEOUT
        while True:
            line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if json.loads(line).get("id") == request_id:
                return line.decode().rstrip("\n")

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(15)


def substitute(value: Any, jobs: dict[str, str]) -> Any:
    if isinstance(value, str):
        return re.sub(r"\{job:([a-z_-]+)\}", lambda m: jobs[m.group(1)], value)
    if isinstance(value, list):
        return [substitute(v, jobs) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, jobs) for k, v in value.items()}
    return value


def render(example: Example, line: str, reply: Optional[str], masks: Masks,
           settings: Optional[dict]) -> str:
    out = []
    if settings is not None:
        out += ["Access settings file:", "", "```json", masks(compact(settings)), "```", ""]
    out += ["Line sent:" if reply is None else "Request:", "", "```json", masks(line), "```", ""]
    if reply is not None:
        shown = masks(reply)
        if example.pretty:
            shown = json.dumps(json.loads(shown), ensure_ascii=False, indent=2)
        out += ["Reply:", "", "```json", shown, "```", ""]
    return "\n".join(out)


def generate(agent: str) -> dict[str, str]:
    blocks: dict[str, str] = {}
    with tempfile.TemporaryDirectory(prefix="plovik-mcp-examples-") as scratch:
        home = Path(scratch) / "home"
        home.mkdir()
        make_home(home)
        masks = Masks(str(home))
        server = Server(agent, home)
        jobs: dict[str, str] = {}
        settings_file = home / ".config" / "plovik" / "access-policy.json"
        try:
            server.send(compact(call("setup", "start_command", True, command="sleep 600")))
            jobs["long-job"] = json.loads(server.reply_to("setup"))["result"][
                "structuredContent"]["processId"]
            for example in EXAMPLES:
                message = substitute(example.message, jobs)
                line = message if isinstance(message, str) else compact(message)
                settings = None
                if example.settings is not None:
                    settings = json.loads(compact(example.settings).replace("{home}",
                                                                            str(home)))
                    settings_file.write_text(compact(settings))
                try:
                    server.send(line)
                    reply = None
                    if example.reply:
                        request_id = message.get("id") if isinstance(message, dict) else None
                        reply = server.reply_to(request_id)
                        if example.name == "start-command":
                            # Its output is read only once it has ended.
                            jobs[example.name] = json.loads(reply)["result"][
                                "structuredContent"]["processId"]
                            time.sleep(1.5)
                finally:
                    settings_file.unlink(missing_ok=True)
                blocks[example.name] = render(example, line, reply, masks, settings)
        finally:
            server.close()
    return blocks


def main() -> int:
    return command_line(__doc__.splitlines()[0], DOCUMENT, generate, "tools/mcp_examples.py")


if __name__ == "__main__":
    sys.exit(main())
