"""The agent as a local MCP server (--mcp-stdio), driven by raw JSON-RPC lines:
framing and error codes, every tool in both protocol revisions, refusals by
the access settings, cancellation, ping while a command waits, queueing
beyond four calls in flight, and the stop at end of input and on a signal
(every job tree gone, exit 0 within 1 s, no status file touched)."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Any, Optional

import pytest

from conftest import (AGENT_BINARY, EVENT_TAG, SANITIZED, SANITIZER_MARKS, UNDER_WINE,
                      agent_env, wait_until)
from test_jobs import live_processes_with, new_marker

MODERN = "2026-07-28"
META = {"_meta": {"io.modelcontextprotocol/protocolVersion": MODERN,
                  "io.modelcontextprotocol/clientCapabilities": {}}}
# The stop after end of input or a signal; sanitizers slow every step.
STOP_LIMIT = 3.0 if SANITIZED else 1.0
TOOLS = [
    # name, readOnly, destructive, idempotent, openWorld, structured
    ("get_file_info", True, False, True, False, True),
    ("list_directory", True, False, True, False, True),
    ("read_text_file", True, False, True, False, False),
    ("search_file_names", True, False, True, False, True),
    ("write_file", False, True, True, False, True),
    ("edit_file", False, True, False, False, True),
    ("create_directory", False, False, False, False, True),
    ("move_path", False, False, False, False, True),
    ("delete_path", False, True, False, False, True),
    ("run_command", False, True, False, True, True),
    ("start_command", False, True, False, True, True),
    ("read_command_output", True, False, True, False, True),
    ("list_commands", True, False, True, False, True),
    ("stop_command", False, True, True, False, True),
    ("get_access_settings", True, False, True, False, True),
]


def compact(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


class Server:
    """One `plovik-agent --mcp-stdio`, its output collected line by line."""

    def __init__(self, env: dict) -> None:
        self.proc = subprocess.Popen([AGENT_BINARY, "--mcp-stdio"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.stdout: list[bytes] = []
        self.stderr: list[str] = []
        self._changed = threading.Condition()
        self._next = 0  # the first stdout line not yet taken by next_line()
        self._readers = [threading.Thread(target=self._read, args=(stream, sink), daemon=True)
                         for stream, sink in ((self.proc.stdout, self.stdout),
                                              (self.proc.stderr, self.stderr))]
        for reader in self._readers:
            reader.start()
        self._ids = 0

    def _read(self, stream, sink: list) -> None:
        for raw in iter(stream.readline, b""):
            with self._changed:
                sink.append(raw if sink is self.stdout else raw.decode("utf-8", "replace"))
                self._changed.notify_all()

    def write(self, data: bytes) -> None:
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, message: dict) -> None:
        self.write(compact(message).encode() + b"\n")

    def new_id(self) -> str:
        self._ids += 1
        return f"r{self._ids}"

    def request(self, method: str, params: Optional[dict] = None, timeout: float = 10.0,
                modern: bool = False) -> dict:
        message: dict = {"jsonrpc": "2.0", "id": self.new_id(), "method": method}
        if params is not None or modern:
            message["params"] = {**(params or {}), **(META if modern else {})}
        self.send(message)
        return self.reply_to(message["id"], timeout)

    def call(self, name: str, modern: bool = False, timeout: float = 10.0,
             **arguments: Any) -> dict:
        reply = self.request("tools/call", {"name": name, "arguments": arguments}, timeout,
                             modern)
        assert "result" in reply, reply
        return reply["result"]

    def replies(self) -> list[dict]:
        with self._changed:
            return [json.loads(line) for line in self.stdout]

    def reply_to(self, request_id: Any, timeout: float = 10.0) -> dict:
        def find():
            return next((r for r in self.replies() if r.get("id") == request_id), None)
        return self._wait(find, timeout, f"reply to {request_id!r}")

    def next_line(self, timeout: float = 10.0) -> dict:
        """The next stdout line not taken yet (for replies that carry id null)."""
        def take():
            with self._changed:
                if len(self.stdout) > self._next:
                    self._next += 1
                    return json.loads(self.stdout[self._next - 1])
            return None
        return self._wait(take, timeout, "a reply line")

    def skip_lines(self) -> None:
        with self._changed:
            self._next = len(self.stdout)

    def _wait(self, predicate, timeout: float, what: str):
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                value = predicate()
                if value is not None:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no {what}; stdout {self.stdout[-5:]}, "
                                         f"stderr {self.stderr[-5:]}")
                self._changed.wait(remaining)

    def initialize(self, version: str = "2025-11-25") -> dict:
        reply = self.request("initialize", {"protocolVersion": version, "capabilities": {},
                                            "clientInfo": {"name": "raw", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return reply

    def close_input(self) -> None:
        self.proc.stdin.close()

    def finish(self) -> None:
        """Ends the server if it still runs; fails on a sanitizer report or on
        anything but whole JSON-RPC lines on standard output."""
        if self.proc.poll() is None:
            self.close_input()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("no exit within 15 s of the end of input")
        for reader in self._readers:
            reader.join(5)
        reports = [line for line in self.stderr if any(m in line for m in SANITIZER_MARKS)]
        assert not reports, "".join(self.stderr)
        assert self.proc.returncode == 0, self.proc.returncode
        for line in self.stdout:
            assert line.endswith(b"\n") and not line.endswith(b"\r\n"), line
            message = json.loads(line)
            assert message["jsonrpc"] == "2.0" and "id" in message, line


@pytest.fixture
def serve(home: Path):
    servers: list[Server] = []

    def start(**variables: Optional[str]) -> Server:
        server = Server(agent_env(home, **variables))
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.finish()


def write_settings(home: Path, settings: Optional[Any]) -> None:
    path = home / ".config" / "plovik" / "access-policy.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    if settings is None:
        path.unlink(missing_ok=True)
    else:
        path.write_text(settings if isinstance(settings, str) else json.dumps(settings))


# ---------------------------------------------------------------------------
# Framing and error codes

INITIALIZED = [
    # line, expected code, expected id
    (b"this is not json", -32700, None),
    (b'{"jsonrpc":"2.0","id":1,"method":', -32700, None),
    (b'[{"jsonrpc":"2.0","id":2,"method":"ping"}]', -32600, None),
    (b'"ping"', -32600, None),
    (b'{"id":3,"method":"ping"}', -32600, 3),
    (b'{"jsonrpc":"1.0","id":4,"method":"ping"}', -32600, 4),
    (b'{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}', -32600, None),
    (b'{"jsonrpc":"2.0","id":5.5,"method":"ping"}', -32600, None),
    (b'{"jsonrpc":"2.0","id":6,"result":{}}', -32600, 6),
    (b'{"jsonrpc":"2.0","id":7,"method":7}', -32600, 7),
    (b'{"jsonrpc":"2.0","id":8,"method":"resources/list"}', -32601, 8),
    (b'{"jsonrpc":"2.0","id":9,"method":"tools/call","params":[1]}', -32602, 9),
    (b'{"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"format_disk"}}',
     -32602, 10),
    (b'{"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"arguments":{}}}', -32602, 11),
    (b'{"jsonrpc":"2.0","id":12,"method":"tools/call",'
     b'"params":{"name":"get_file_info","arguments":"~"}}', -32602, 12),
    (b'{"jsonrpc":"2.0","id":13,"method":"tools/list","params":{"cursor":"x"}}', -32602, 13),
    (b'{"jsonrpc":"2.0","id":"s","method":"tools/list","params":{"_meta":'
     b'{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}}', -32602, "s"),
    (b'{"jsonrpc":"2.0","id":14,"method":"tools/list","params":{"_meta":'
     b'{"io.modelcontextprotocol/protocolVersion":"1900-01-01",'
     b'"io.modelcontextprotocol/clientCapabilities":{}}}}', -32022, 14),
    (b'{"jsonrpc":"2.0","id":15,"method":"ping","params":{"_meta":'
     b'{"io.modelcontextprotocol/protocolVersion":"2026-07-28",'
     b'"io.modelcontextprotocol/clientCapabilities":{}}}}', -32601, 15),
    (b'{"jsonrpc":"2.0","id":16,"method":"server/discover"}', -32602, 16),
    (b'{"jsonrpc":"2.0","id":17,"method":"tools/list","params":{"_meta":'
     b'{"io.modelcontextprotocol/protocolVersion":2026,'
     b'"io.modelcontextprotocol/clientCapabilities":{}}}}', -32602, 17),
    (b'[' * 300 + b']' * 300, -32600, None),
]

BEFORE_INITIALIZE = [
    (b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}', -32602, 1),
    (b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_commands"}}',
     -32602, 2),
]


@pytest.mark.parametrize("initialized", [True, False], ids=["initialized", "before initialize"])
def test_framing_and_error_codes(serve, initialized):
    server = serve()
    if initialized:
        server.initialize()
    server.skip_lines()
    cases = INITIALIZED if initialized else BEFORE_INITIALIZE
    for line, code, request_id in cases:
        # Blank lines and notifications, known or not, get no reply.
        server.write(b"\n  \r\n" + b'{"jsonrpc":"2.0","method":"notifications/whatever"}\n')
        server.write(line + b"\r\n" if code == -32700 else line + b"\n")
        reply = server.next_line()
        assert reply["id"] == request_id and reply["error"]["code"] == code, (line, reply)
        assert isinstance(reply["error"]["message"], str) and reply["error"]["message"]
    if initialized:
        unsupported = next(r for r in server.replies() if r.get("id") == 14)
        assert unsupported["error"]["data"] == {"requested": "1900-01-01",
                                                "supported": [MODERN]}
    # ping is answered in either state, and each case gave exactly one line.
    ping = server.request("ping")
    assert ping == {"id": ping["id"], "jsonrpc": "2.0", "result": {}}
    assert len(server.replies()) == len(cases) + (2 if initialized else 1)


def test_line_over_the_message_limit_is_refused_and_the_server_goes_on(serve, home):
    server = serve()
    server.initialize()
    server.skip_lines()
    content = "x" * (4 * 1024 * 1024)
    big = {"jsonrpc": "2.0", "id": 99, "method": "tools/call",
           "params": {"name": "write_file", "arguments": {"path": "~/big", "content": content}}}
    server.write(compact(big).encode() + b"\n")
    reply = server.next_line(30)
    assert reply["id"] is None and reply["error"]["code"] == -32600, reply
    assert server.request("ping")["result"] == {}
    assert not (home / "big").exists()
    # Just within the limit: read in whole (and refused by the operation).
    fits = dict(big, id=100)
    fits["params"] = {"name": "write_file",
                      "arguments": {"path": "~/big", "content": "y" * (4 * 1024 * 1024 - 200)}}
    server.write(compact(fits).encode() + b"\n")
    result = server.reply_to(100, 30)["result"]
    assert result == {"content": [{"text": "invalid argument length or characters",
                                   "type": "text"}], "isError": True}


def test_initialize_answers_the_version_asked_for_if_known(serve):
    server = serve()
    for asked, answered in (("2025-06-18", "2025-06-18"), ("2024-11-05", "2024-11-05"),
                            ("2025-11-25", "2025-11-25"), ("1999-01-01", "2025-11-25")):
        result = server.initialize(asked)["result"]
        assert result["protocolVersion"] == answered
        assert result["capabilities"] == {"tools": {"listChanged": False}}
        assert result["serverInfo"]["name"] == "plovik-agent"


# ---------------------------------------------------------------------------
# The tools


def test_tool_list_is_fixed_and_complete_in_both_revisions(serve, home):
    server = serve()
    modern = server.request("tools/list", modern=True)["result"]
    assert modern["resultType"] == "complete" and modern["ttlMs"] >= 0
    assert modern["cacheScope"] in ("public", "private")
    assert modern["_meta"]["io.modelcontextprotocol/serverInfo"]["name"] == "plovik-agent"
    server.initialize()
    legacy = server.request("tools/list")["result"]
    assert set(legacy) == {"tools"}
    write_settings(home, {"mode": "status_only"})
    assert server.request("tools/list")["result"] == legacy, "the same list in every mode"
    assert modern["tools"] == legacy["tools"]
    assert [t["name"] for t in legacy["tools"]] == [row[0] for row in TOOLS]
    for tool, (name, read_only, destructive, idempotent, open_world, structured) in zip(
            legacy["tools"], TOOLS):
        assert tool["title"] and len(tool["description"]) > 60, name
        assert tool["annotations"] == {"title": tool["title"], "readOnlyHint": read_only,
                                       "destructiveHint": destructive,
                                       "idempotentHint": idempotent,
                                       "openWorldHint": open_world}, name
        schema = tool["inputSchema"]
        assert schema["type"] == "object" and set(schema["required"]) <= set(
            schema["properties"]), name
        assert ("outputSchema" in tool) == structured, name
    described = {t["name"]: t["description"] for t in legacy["tools"]}
    for words in ("64 KiB", "200 entries", "4 folder levels", "100 matches"):
        assert any(words in text for text in described.values()), words
    for words in ("2 seconds", "stdoutCursor", "Cancelling this call stops the command",
                  "1 hour", "lost when this server stops"):
        assert words in described["run_command"], words
    discover = server.request("server/discover", modern=True)["result"]
    assert discover["supportedVersions"] == [MODERN] and "tools" in discover["capabilities"]
    assert discover["resultType"] == "complete" and "ttlMs" in discover


def check_structured(result: dict) -> dict:
    """A structured result: its text is the compact JSON of its data."""
    assert "isError" not in result, result
    data = result["structuredContent"]
    assert result["content"] == [{"type": "text", "text": compact(data)}]
    return data


@pytest.mark.skipif(UNDER_WINE, reason="POSIX paths and shell commands")
@pytest.mark.parametrize("modern", [False, True], ids=["2025-11-25", "2026-07-28"])
def test_every_tool_through_raw_lines(serve, home, modern):
    (home / "notes.txt").write_text("Buy milk and bread.\n")
    (home / "src").mkdir()
    (home / "src" / "report-1.txt").write_text("figures\n")
    server = serve(PLOVIK_ACTIVITY_EVENTS="1")
    if not modern:
        server.initialize()

    def call(name, **arguments):
        result = server.call(name, modern, **arguments)
        if modern:
            assert result.pop("resultType") == "complete"
            assert result.pop("_meta")["io.modelcontextprotocol/serverInfo"]["version"]
        return result

    h = str(home)
    assert check_structured(call("get_file_info", path="~/notes.txt")) == {
        "bytes": 20, "directory": False, "file": True, "path": f"{h}/notes.txt",
        "symlink": False}
    listing = check_structured(call("list_directory", path="~"))
    assert [e["name"] for e in listing["entries"]] == ["notes.txt", "src"]
    assert call("read_text_file", path="notes.txt") == {
        "content": [{"type": "text", "text": "Buy milk and bread.\n"}]}
    assert check_structured(call("search_file_names", path="~", query="REPORT"))["matches"] == [
        f"{h}/src/report-1.txt"]
    assert check_structured(call("write_file", path="~/todo.txt", content="pay rent\n")) == {
        "bytesWritten": 9, "path": f"{h}/todo.txt"}
    assert check_structured(call("edit_file", path="~/todo.txt", old="rent", new="bills")) == {
        "path": f"{h}/todo.txt", "replacements": 1}
    assert (home / "todo.txt").read_text() == "pay bills\n"
    assert check_structured(call("create_directory", path="~/archive")) == {
        "created": f"{h}/archive"}
    assert check_structured(call("move_path", path="~/todo.txt",
                                 destination="~/archive/todo.txt")) == {
        "from": f"{h}/todo.txt", "to": f"{h}/archive/todo.txt"}
    assert check_structured(call("delete_path", path="~/archive/todo.txt"))["deleted"] == (
        f"{h}/archive/todo.txt")
    ran = check_structured(call("run_command", command="printf 'hello'; printf 'oops' >&2",
                                cwd="~/src"))
    assert (ran["status"], ran["exitCode"], ran["stdout"], ran["stderr"]) == (
        "completed", 0, "hello", "oops")
    assert len(ran["processId"]) == 36 and ran["processId"].count("-") == 4
    started = check_structured(call("start_command", command="sleep 60"))
    assert started["status"] == "running" and started["processId"] != ran["processId"]
    page = check_structured(call("read_command_output", process_id=ran["processId"],
                                 stdout_cursor="2"))
    assert page["stdout"] == "llo" and page["stdoutCursor"] == "5"
    listed = check_structured(call("list_commands"))
    assert {p["processId"] for p in listed["processes"]} == {ran["processId"],
                                                             started["processId"]}
    stopped = check_structured(call("stop_command", process_id=started["processId"]))
    assert stopped["stopRequested"] is True
    settings = check_structured(call("get_access_settings"))
    assert settings == {"allowedPaths": [], "fileChangesAllowed": True, "mode": "full",
                        "protectFoldersFromJobs": False, "protectedFolders": [f"{h}/.config/plovik", f"{h}/.ssh", f"{h}/.aws",
                                             f"{h}/.gnupg", f"{h}/Library/Keychains"],
                        "shellAllowed": True}
    # A model's extra keys never reach the dispatcher: this stays a stat.
    assert check_structured(call("get_file_info", path="~/notes.txt", mode="delete",
                                 id="0" * 36, demo=True))["file"] is True
    assert (home / "notes.txt").exists()
    # Activity events went to standard error, standard output held replies only.
    wait_until(lambda: any(line.startswith(EVENT_TAG) for line in server.stderr), 5,
               "event lines on standard error")
    assert not any(line.startswith(EVENT_TAG.encode()) for line in server.stdout)


REFUSALS = [
    # settings, tool, arguments, message
    ({"mode": "status_only"}, "get_file_info", {"path": "~"},
     "access disabled in local Plovik settings"),
    ({"mode": "restricted", "allowedPaths": ["{home}/src"]}, "read_text_file",
     {"path": "~/notes.txt"}, "path outside selected files and folders"),
    ({"mode": "restricted", "allowedPaths": ["{home}/src"]}, "write_file",
     {"path": "~/src/x", "content": "x"},
     "file modifications require Full Access in local settings"),
    ({"mode": "restricted", "allowedPaths": ["{home}/src"]}, "run_command", {"command": "true"},
     "shell requires Full Access in local Plovik settings"),
    (None, "read_text_file", {"path": "~/.ssh/id_ed25519"},
     "Plovik credentials and OS secret folders are protected"),
    (None, "read_text_file", {"path": "~/src/../.ssh/config"},
     "parent-directory traversal denied"),
    (None, "get_file_info", {"path": 7}, "missing string argument"),
]


@pytest.mark.skipif(UNDER_WINE, reason="POSIX paths")
def test_refusals_are_error_results_with_the_agents_message(serve, home):
    (home / "notes.txt").write_text("x")
    (home / "src").mkdir()
    server = serve()
    server.initialize()
    for settings, tool, arguments, message in REFUSALS:
        shown = json.loads(json.dumps(settings).replace("{home}", str(home))) if settings else None
        write_settings(home, shown)
        result = server.call(tool, **arguments)
        assert result == {"content": [{"type": "text", "text": message}], "isError": True}, (
            tool, settings)


@pytest.mark.parametrize("settings, mode, allowed, changes, jobs_kept_out", [
    (None, "full", [], True, False),
    ({"mode": "full"}, "full", [], True, False),
    ({"mode": "full", "protectFoldersFromJobs": True}, "full", [], True, True),
    ({"mode": "restricted", "allowedPaths": ["/srv/data", "~/src"]}, "restricted",
     ["/srv/data", "~/src"], False, False),
    ({"mode": "status_only"}, "status_only", [], False, False),
    ("{not json", "status_only", [], False, False),
], ids=["missing file", "full", "jobs kept out", "restricted", "status_only", "unusable file"])
def test_access_settings_as_they_stand_now(serve, home, settings, mode, allowed, changes,
                                           jobs_kept_out):
    server = serve()
    server.initialize()
    write_settings(home, settings)
    data = check_structured(server.call("get_access_settings"))
    assert (data["mode"], data["allowedPaths"], data["fileChangesAllowed"],
            data["shellAllowed"], data["protectFoldersFromJobs"]) == (
                mode, allowed, changes, changes, jobs_kept_out)
    # The five under the home folder first; Windows adds those under
    # USERPROFILE (where it names another folder) and APPDATA's gnupg.
    folders = data["protectedFolders"]
    assert [re.split(r"[/\\]", p)[-1] for p in folders[:5]] == [
        "plovik", ".ssh", ".aws", ".gnupg", "Keychains"]
    assert len(folders) == 5 or UNDER_WINE
    assert all(p.startswith("/") or re.match(r"[A-Z]:\\", p) for p in folders)


@pytest.mark.skipif(UNDER_WINE, reason="Wine gives every program a home folder")
def test_without_a_home_folder_nothing_is_allowed(home):
    env = agent_env(home)
    del env["HOME"]
    server = Server(env)
    try:
        server.initialize()
        assert check_structured(server.call("get_access_settings")) == {
            "allowedPaths": [], "fileChangesAllowed": False, "mode": "status_only",
            "protectFoldersFromJobs": False, "protectedFolders": [], "shellAllowed": False}
        assert server.call("get_file_info", path="/") == {
            "content": [{"type": "text", "text": "home unavailable"}], "isError": True}
    finally:
        server.finish()


# ---------------------------------------------------------------------------
# Cancellation, ping, parallel calls


def tree_command(home: Path, marker: str, name: str = "pids") -> str:
    """A command whose shell and background child note their pids, then wait."""
    return (f"echo $$ > {home}/{name}; sleep {marker} & echo $! >> {home}/{name}; "
            f"sleep {marker}")


def tree_pids(home: Path, name: str = "pids") -> list[int]:
    path = home / name
    wait_until(lambda: path.exists() and len(path.read_text().split()) == 2, 10, "the pids")
    return [int(p) for p in path.read_text().split()]


@pytest.mark.skipif(UNDER_WINE, reason="POSIX shell commands")
@pytest.mark.parametrize("modern", [False, True], ids=["2025-11-25", "2026-07-28"])
def test_cancelled_run_command_stops_its_tree_and_gets_no_reply(serve, home, modern):
    marker = new_marker()
    server = serve()
    if not modern:
        server.initialize()
    params = {"name": "run_command", "arguments": {"command": tree_command(home, marker)},
              **(META if modern else {})}
    server.send({"jsonrpc": "2.0", "id": "job-1", "method": "tools/call", "params": params})
    tree_pids(home)
    assert live_processes_with(marker)
    server.send({"jsonrpc": "2.0", "method": "notifications/cancelled",
                 "params": {"requestId": "job-1", "reason": "the user pressed stop"}})
    wait_until(lambda: not live_processes_with(marker), 5, "the job's tree to end")
    # Unknown, malformed and repeated cancellations are ignored.
    for params in ({"requestId": "nobody"}, {"requestId": None}, [], {"requestId": "job-1"}):
        server.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": params})
    # Past the 2 s the call would have waited: still no reply for it.
    time.sleep(2.5)
    listed = server.call("list_commands", modern)["structuredContent"]["processes"]
    assert [p["status"] for p in listed] == ["cancelled"]
    assert not [r for r in server.replies() if r.get("id") == "job-1"]


@pytest.mark.skipif(UNDER_WINE, reason="POSIX shell commands")
def test_run_command_cancelled_at_once_never_runs_its_command(serve, home):
    """A cancellation right behind its call comes while the job is still
    being started, or before: the command must not run to its end anyway."""
    server = serve()
    server.initialize()
    lines = b""
    for i in range(6):
        call = {"jsonrpc": "2.0", "id": f"quick-{i}", "method": "tools/call",
                "params": {"name": "run_command",
                           "arguments": {"command": f"sleep 0.5; echo > {home}/ran-{i}"}}}
        cancel = {"jsonrpc": "2.0", "method": "notifications/cancelled",
                  "params": {"requestId": f"quick-{i}"}}
        lines += compact(call).encode() + b"\n" + compact(cancel).encode() + b"\n"
    server.write(lines)
    time.sleep(3)
    assert not list(home.glob("ran-*"))
    assert not [r for r in server.replies() if str(r.get("id")).startswith("quick-")]
    listed = server.call("list_commands")["structuredContent"]["processes"]
    assert all(p["status"] == "cancelled" for p in listed), listed


@pytest.mark.skipif(UNDER_WINE, reason="POSIX shell commands")
def test_ping_is_answered_while_run_command_waits(serve, home):
    server = serve()
    server.initialize()
    server.send({"jsonrpc": "2.0", "id": "slow", "method": "tools/call",
                 "params": {"name": "run_command", "arguments": {"command": "sleep 10"}}})
    for i in range(3):
        assert server.request("ping")["result"] == {}
        assert server.request("tools/list")["result"]["tools"]
    assert not [r for r in server.replies() if r.get("id") == "slow"], "ping waited"
    slow = server.reply_to("slow")["result"]["structuredContent"]
    assert slow["status"] == "running"


@pytest.mark.skipif(UNDER_WINE, reason="POSIX shell commands")
def test_calls_beyond_four_in_flight_wait_their_turn(serve, home):
    server = serve()
    server.initialize()
    # Four commands first, then more than the 16 calls that may wait besides:
    # the server then stops reading until one starts. Waiting file calls run
    # when a place comes free, as commands do.
    def line(i: int) -> bytes:
        call = ({"name": "run_command", "arguments": {"command": f"sleep 0.2; echo {i}"}}
                if i < 4 or i % 2 else {"name": "get_file_info", "arguments": {"path": "~"}})
        message = {"jsonrpc": "2.0", "id": f"c{i}", "method": "tools/call", "params": call}
        return compact(message).encode() + b"\n"
    calls = 24
    server.write(b"".join(line(i) for i in range(calls)))
    assert server.request("ping", timeout=20)["result"] == {}
    # Only four at once: the fifth starts once one has ended, so no call is
    # refused as busy and no job as one too many.
    results = [server.reply_to(f"c{i}", 20)["result"] for i in range(calls)]
    for i, result in enumerate(results):
        data = check_structured(result)
        if "status" in data:
            assert (data["status"], data["stdout"]) == ("completed", f"{i}\n")
        else:
            assert data["directory"] is True
    assert sum("status" in check_structured(r) for r in results) == 14


# ---------------------------------------------------------------------------
# The stop


def untouched_config(home: Path) -> dict:
    folder = home / ".config" / "plovik"
    return {p.name: p.read_bytes() for p in folder.iterdir()} if folder.exists() else {}


@pytest.mark.skipif(UNDER_WINE, reason="POSIX shell commands")
@pytest.mark.parametrize("ending", ["end of input", "SIGTERM", "SIGINT"])
def test_stop_kills_every_tree_and_exits_within_a_second(serve, home, ending):
    status = home / ".config" / "plovik"
    status.mkdir(parents=True)
    (status / "connection-status.json").write_text('{"connected":true}')
    before = untouched_config(home)
    marker = new_marker()
    server = serve(PLOVIK_MCP_CONNECTION_STATUS_FILE=str(home / "mcp-status.json"))
    server.initialize()
    started = server.call("start_command", command=tree_command(home, marker, "a"))
    assert started["structuredContent"]["status"] == "running"
    # A finished job that left a process running.
    server.call("run_command", command=f"sleep {marker} & echo $! > {home}/b")
    tree_pids(home, "a")
    assert len(live_processes_with(marker)) == 4
    # A complete request without its newline is ignored.
    server.write(compact({"jsonrpc": "2.0", "id": "partial", "method": "ping"}).encode())
    began = time.monotonic()
    if ending == "end of input":
        server.close_input()
    else:
        server.proc.send_signal(getattr(signal, ending))
    assert server.proc.wait(STOP_LIMIT + 1) == 0
    assert time.monotonic() - began < STOP_LIMIT, "the stop took too long"
    assert not live_processes_with(marker)
    assert not [r for r in server.replies() if r.get("id") == "partial"]
    assert untouched_config(home) == before and not (home / "mcp-status.json").exists()


@pytest.mark.skipif(UNDER_WINE, reason="POSIX shell commands")
@pytest.mark.parametrize("held", ["replies unread", "lists unread", "calls waiting"])
def test_end_of_input_is_seen_while_no_line_is_read(home, held):
    """No line is read while 16 MiB of replies wait for a client that does
    not read them, or while 16 calls wait behind four running, and the reader
    must not wait in a write of its own answers: a client that closes its end
    of input meanwhile still sees the stop within the bound."""
    marker = new_marker()
    (home / "f").write_text("x" * 60000)
    method, call, count = {
        "replies unread": ("tools/call", {"name": "read_text_file",
                                          "arguments": {"path": "~/f"}}, 400),
        "lists unread": ("tools/list", {}, 20),
        "calls waiting": ("tools/call", {"name": "run_command",
                                         "arguments": {"command": f"sleep {marker}"}}, 21),
    }[held]
    proc = subprocess.Popen([AGENT_BINARY, "--mcp-stdio"], env=agent_env(home),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    lines = [{"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                         "clientInfo": {"name": "raw", "version": "1"}}}]
    lines += [{"jsonrpc": "2.0", "id": i + 1, "method": method, "params": call}
              for i in range(count)]
    proc.stdin.write(b"".join(compact(m).encode() + b"\n" for m in lines))
    proc.stdin.flush()
    time.sleep(3 if SANITIZED else 1)
    began = time.monotonic()
    proc.stdin.close()
    try:
        assert proc.wait(STOP_LIMIT + 1) == 0
    finally:
        proc.kill()
        proc.wait()
    assert time.monotonic() - began < STOP_LIMIT, "the stop took too long"
    assert not live_processes_with(marker)
    stderr = proc.stderr.read().decode("utf-8", "replace")
    assert not any(m in stderr for m in SANITIZER_MARKS), stderr


def test_end_of_input_right_away_exits_cleanly(serve, home):
    server = serve()
    server.close_input()
    assert server.proc.wait(STOP_LIMIT + 1) == 0
    assert not (home / ".config").exists()
    assert server.stdout == []


# ---------------------------------------------------------------------------
# The Windows agent under Wine (cmd's commands through the test prefix's
# stand-in for Windows PowerShell)


def windows_tree(server: Server, name: str = "start_command", **extra: Any) -> tuple[dict, str]:
    from test_jobs_windows import tree_command
    command, marker = tree_command()
    return server.call(name, command=command, **extra), marker


@pytest.mark.skipif(not UNDER_WINE, reason="the Windows agent under Wine only")
def test_windows_tools_and_cancellation(serve, home):
    (home / "notes.txt").write_bytes(b"line one\nline two\n")
    server = serve()
    server.initialize()
    assert check_structured(server.call("get_file_info", path="~/notes.txt"))["bytes"] == 18
    assert server.call("read_text_file", path="notes.txt")["content"][0]["text"] == (
        "line one\nline two\n")
    assert check_structured(server.call("write_file", path="~/out.txt", content="a\nb\n"))[
        "bytesWritten"] == 4
    assert (home / "out.txt").read_bytes() == b"a\nb\n", "no carriage return added"
    ran = check_structured(server.call("run_command", command="echo text & exit 3"))
    assert (ran["status"], ran["exitCode"], ran["stdout"].strip()) == ("failed", 3, "text")
    from test_jobs_windows import tree_command
    command, marker = tree_command()
    server.send({"jsonrpc": "2.0", "id": "job", "method": "tools/call",
                 "params": {"name": "run_command", "arguments": {"command": command}}})
    wait_until(lambda: len(live_processes_with(marker)) >= 2, 10, "the job's tree")
    server.send({"jsonrpc": "2.0", "method": "notifications/cancelled",
                 "params": {"requestId": "job"}})
    wait_until(lambda: not live_processes_with(marker), 10, "the tree to end")
    time.sleep(2.5)
    assert not [r for r in server.replies() if r.get("id") == "job"]


@pytest.mark.skipif(not UNDER_WINE, reason="the Windows agent under Wine only")
@pytest.mark.parametrize("ending", ["end of input", "SIGINT"])
def test_windows_stop_kills_every_tree_and_exits_within_a_second(serve, home, ending):
    server = serve()
    server.initialize()
    started, marker = windows_tree(server)
    assert started["structuredContent"]["status"] == "running"
    wait_until(lambda: len(live_processes_with(marker)) >= 2, 10, "the job's tree")
    began = time.monotonic()
    if ending == "end of input":
        server.close_input()
    else:
        server.proc.send_signal(signal.SIGINT)
    assert server.proc.wait(STOP_LIMIT + 2) == 0
    assert time.monotonic() - began < STOP_LIMIT, "the stop took too long"
    wait_until(lambda: not live_processes_with(marker), 5, "the tree to end")
    assert not (home / ".config").exists()
