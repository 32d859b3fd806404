"""The agent's stdio MCP front end (`--mcp-stdio`) through real MCP clients:
the TypeScript SDK 1.x client, the 2.x client in "auto" and pinned
2026-07-28 mode, and the Inspector's CLI with --strict in both eras. Every
tool is called through each; refusals, cancellation and the end of input are
checked through the SDK client, whose way of stopping a server (stdin closed,
SIGTERM 2 s later) is the one users meet. The clients come from the cache
that tools/install-mcp-clients fills."""

from __future__ import annotations

import json
import os
import re
import subprocess
import uuid
from pathlib import Path

import pytest

from conftest import AGENT_BINARY, SANITIZED, SANITIZER_MARKS, UNDER_WINE, agent_env, wait_until
from test_jobs import live_processes_with, new_marker
import mcp_clients

# Each tool: name, arguments, then readOnly / destructive / idempotent / openWorld.
TOOLS = [
    ("get_file_info", ["path"], (True, False, True, False)),
    ("list_directory", ["path"], (True, False, True, False)),
    ("read_text_file", ["path"], (True, False, True, False)),
    ("search_file_names", ["path", "query"], (True, False, True, False)),
    ("write_file", ["path", "content"], (False, True, True, False)),
    ("edit_file", ["path", "old", "new"], (False, True, False, False)),
    ("create_directory", ["path"], (False, False, False, False)),
    ("move_path", ["path", "destination"], (False, False, False, False)),
    ("delete_path", ["path"], (False, True, False, False)),
    ("run_command", ["command", "cwd"], (False, True, False, True)),
    ("start_command", ["command", "cwd"], (False, True, False, True)),
    ("read_command_output", ["process_id", "stdout_cursor", "stderr_cursor"],
     (True, False, True, False)),
    ("list_commands", [], (True, False, True, False)),
    ("stop_command", ["process_id"], (False, True, True, False)),
    ("get_access_settings", [], (True, False, True, False)),
]
OPTIONAL_ARGUMENTS = {"cwd", "stdout_cursor", "stderr_cursor"}
HINTS = ("readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint")
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
FILE_CHANGES = "file modifications require Full Access in local settings"
SHELL = "shell requires Full Access in local Plovik settings"
DISABLED = "access disabled in local Plovik settings"
OUTSIDE = "path outside selected files and folders"
PROTECTED = "Plovik credentials and OS secret folders are protected"
UNKNOWN_JOB = "unknown or expired process; use the same device_id"

CLIENTS = mcp_clients.clients_dir()
linux_only = pytest.mark.skipif(UNDER_WINE, reason="the SDK 1.x client is the one run under Wine")


@pytest.fixture(scope="module")
def clients() -> Path:
    if not mcp_clients.installed(CLIENTS):
        message = f"no MCP clients in {CLIENTS}: run tools/install-mcp-clients"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    return CLIENTS


def native_path(path: Path) -> str:
    """A path as the agent under test spells it (Z:\\... under Wine)."""
    return "Z:" + str(path).replace("/", "\\") if UNDER_WINE else str(path)


def write_settings(home: Path, settings: dict) -> None:
    path = home / ".config" / "plovik" / "access-policy.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.with_suffix(".tmp").write_text(json.dumps(settings))
    os.replace(path.with_suffix(".tmp"), path)


def quick_command() -> tuple[str, str]:
    """A command that prints a line and exits 0, and that line."""
    return ("echo hello", "hello") if UNDER_WINE else ("printf 'hello\\n'", "hello")


def tree_command() -> tuple[str, str]:
    """A long command whose tree has processes outside the shell's own
    group, and the marker that finds them."""
    if UNDER_WINE:
        count = str(100000 + uuid.uuid4().int % 800000)
        return (f'cmd /d /c "ping -n {count} 127.0.0.1 >NUL" & ping -n {count} 127.0.0.1 >NUL',
                count)
    marker = new_marker()
    return f"(setsid sh -c 'sleep {marker} & exit' &); sleep {marker}", marker


def agent_server(home: Path) -> dict:
    env = agent_env(home)
    for name in ("PLOVIK_WINDOWS_AGENT", "PLOVIK_WINEPREFIX"):
        if name in os.environ:
            env[name] = os.environ[name]
    return {"command": AGENT_BINARY, "args": ["--mcp-stdio"], "env": env}


class Session:
    """One client library connected to one agent."""

    def __init__(self, clients: Path, flavour: str, home: Path, negotiation: str = "") -> None:
        self.driver = mcp_clients.Driver(clients, flavour)
        self.closed = None
        extra = {"negotiation": negotiation} if negotiation else {}
        try:
            # Strict: the client refuses to send what the agent did not declare.
            self.connected = self.driver.ok("connect", server=agent_server(home), strict=True,
                                            **extra)
        except BaseException:
            self.driver.finish()
            raise

    def tools(self) -> list[dict]:
        return self.driver.ok("list")["tools"]

    def result(self, name: str, **arguments) -> dict:
        return self.driver.ok("call", name=name, arguments=arguments)["result"]

    def close(self) -> dict:
        """The client's own close; the agent must have ended cleanly."""
        self.closed = self.driver.ok("close")
        reports = [line for line in self.closed["stderr"].splitlines()
                   if any(mark in line for mark in SANITIZER_MARKS)]
        assert not reports, self.closed["stderr"][-6000:]
        assert (self.closed["exitCode"], self.closed["signal"]) == (0, None), self.closed
        return self.closed

    def finish(self) -> None:
        try:
            if self.closed is None and self.driver.proc.poll() is None:
                self.close()
        finally:
            self.driver.finish()


@pytest.fixture
def session(clients, home):
    """session(flavour="sdk1", negotiation="") connects a client to a fresh
    agent; each is closed (and its agent's end checked) at teardown."""
    opened = []

    def connect(flavour: str = "sdk1", negotiation: str = "") -> Session:
        opened.append(Session(clients, flavour, home, negotiation))
        return opened[-1]
    yield connect
    for each in opened:
        each.finish()


def data(result: dict) -> dict:
    """A successful structured result: its text content is the compact JSON
    of its structuredContent."""
    assert not result.get("isError"), result
    structured = result["structuredContent"]
    assert [c["type"] for c in result["content"]] == ["text"], result
    assert result["content"][0]["text"] == json.dumps(structured, separators=(",", ":"),
                                                      ensure_ascii=False), result
    return structured


def refusal(result: dict) -> str:
    assert result.get("isError") is True, result
    return mcp_clients.tool_text(result)


def check_tool_list(tools: list[dict]) -> None:
    assert [t["name"] for t in tools] == [name for name, _, _ in TOOLS]
    for tool, (name, arguments, hints) in zip(tools, TOOLS):
        assert tool["title"] and len(tool["description"]) > 40, name
        schema = tool["inputSchema"]
        assert schema["type"] == "object", name
        assert sorted(schema.get("properties", {})) == sorted(arguments), name
        assert sorted(schema.get("required", [])) == sorted(
            a for a in arguments if a not in OPTIONAL_ARGUMENTS), name
        assert tuple(tool["annotations"][h] for h in HINTS) == hints, name
        if name != "read_text_file":
            assert tool["outputSchema"]["type"] == "object", name


def exercise_every_tool(call, home: Path, same_process: bool = True) -> None:
    """Calls each tool once, in an order where each builds on the last, and
    checks its result and its effect. `call(name, **arguments)` gives the
    tool result; with same_process False each call has an agent of its own
    (the Inspector's CLI), so a job's id is unknown to the next call."""
    work = home / "work"
    work.mkdir(exist_ok=True)
    written = data(call("write_file", path="~/work/notes.txt", content="Buy milk\n"))
    assert written["bytesWritten"] == 9 and (work / "notes.txt").read_bytes() == b"Buy milk\n"
    read = call("read_text_file", path="~/work/notes.txt")
    assert not read.get("isError") and mcp_clients.tool_text(read) == "Buy milk\n", read
    assert "content" not in read.get("structuredContent", {}), read
    assert data(call("edit_file", path="~/work/notes.txt", old="milk",
                     new="oat milk"))["replacements"] == 1
    assert (work / "notes.txt").read_bytes() == b"Buy oat milk\n"
    info = data(call("get_file_info", path="~/work/notes.txt"))
    assert (info["file"], info["directory"], info["bytes"]) == (True, False, 13)
    data(call("create_directory", path="~/work/archive"))
    assert (work / "archive").is_dir()
    listed = data(call("list_directory", path="~/work"))
    assert [(e["name"], e["type"]) for e in listed["entries"]] == [
        ("archive", "directory"), ("notes.txt", "file")]
    found = data(call("search_file_names", path="~/work", query="NOTES"))
    assert [Path(m.replace("\\", "/")).name for m in found["matches"]] == ["notes.txt"]
    data(call("move_path", path="~/work/notes.txt", destination="~/work/archive/notes.txt"))
    assert (work / "archive" / "notes.txt").is_file() and not (work / "notes.txt").exists()
    data(call("delete_path", path="~/work/archive/notes.txt"))
    assert not (work / "archive" / "notes.txt").exists()

    command, line = quick_command()
    ran = data(call("run_command", command=command, cwd="~/work"))
    assert (ran["status"], ran["exitCode"], ran["stdout"].strip()) == ("completed", 0, line)
    command, marker = tree_command()
    started = data(call("start_command", command=command))
    job = started["processId"]
    # The agent's own id, not one of the client's JSON-RPC ids.
    assert UUID.match(job) and started["status"] == "running", started
    if same_process:
        wait_until(lambda: len(live_processes_with(marker)) >= 2, 10, "the job's tree")
        page = data(call("read_command_output", process_id=job, stdout_cursor="0",
                         stderr_cursor="0"))
        assert page["status"] == "running" and page["processId"] == job
        assert job in [p["processId"] for p in data(call("list_commands"))["processes"]]
        assert data(call("stop_command", process_id=job))["stopRequested"] is True
    else:
        assert refusal(call("read_command_output", process_id=job)) == UNKNOWN_JOB
        assert data(call("list_commands"))["processes"] == []
        assert refusal(call("stop_command", process_id=job)) == UNKNOWN_JOB
    # Stopped, or ended with the agent that started it.
    wait_until(lambda: not live_processes_with(marker), 5, "the job's tree to end")

    settings = data(call("get_access_settings"))
    assert settings["mode"] == "full" and settings["allowedPaths"] == []
    assert (settings["fileChangesAllowed"], settings["shellAllowed"]) == (True, True)
    assert native_path(home / ".ssh") in settings["protectedFolders"]


def test_sdk_client_serves_every_tool(session, home):
    client = session()
    assert client.connected["clientVersion"] == "1.32.3"
    assert client.connected["protocolVersion"] == "2025-11-25"
    assert client.connected["serverVersion"]["name"]
    check_tool_list(client.tools())
    exercise_every_tool(client.result, home)


def test_sdk_client_refusals_in_each_mode_and_one_tool_list(session, home):
    """The settings file is read afresh for each call on one connection; a
    refusal is an isError result with the agent's fixed message, and the tool
    list does not change with the mode."""
    (home / "work").mkdir()
    (home / "work" / "a.txt").write_text("a\n")
    (home / "other.txt").write_text("b\n")
    (home / ".ssh").mkdir()
    (home / ".ssh" / "id").write_text("secret\n")
    command, _ = quick_command()
    allowed = native_path(home / "work")
    cases = [
        ({"mode": "status_only"}, [
            ("read_text_file", {"path": "~/work/a.txt"}, DISABLED),
            ("write_file", {"path": "~/work/a.txt", "content": "x"}, FILE_CHANGES),
            ("run_command", {"command": command}, SHELL)]),
        ({"mode": "restricted", "allowedPaths": [allowed]}, [
            ("read_text_file", {"path": "~/other.txt"}, OUTSIDE),
            ("delete_path", {"path": "~/work/a.txt"}, FILE_CHANGES),
            ("start_command", {"command": command}, SHELL)]),
        ({"mode": "full"}, [
            ("read_text_file", {"path": "~/.ssh/id"}, PROTECTED),
            ("list_directory", {"path": "~/.config/plovik"}, PROTECTED),
            ("read_text_file", {"path": "~/missing.txt"}, "file does not exist or access denied")]),
    ]
    client = session()
    first_list = client.tools()
    for settings, refusals in cases:
        write_settings(home, settings)
        for name, arguments, message in refusals:
            assert refusal(client.result(name, **arguments)) == message, (settings, name)
        reported = data(client.result("get_access_settings"))
        assert reported["mode"] == settings["mode"]
        assert reported["allowedPaths"] == settings.get("allowedPaths", [])
        assert reported["fileChangesAllowed"] == reported["shellAllowed"] == (
            settings["mode"] == "full")
        assert client.tools() == first_list
    # Refused means untouched.
    assert (home / "work" / "a.txt").read_text() == "a\n"


def test_sdk_client_cancelled_run_command_stops_its_tree(session):
    client = session()
    command, marker = tree_command()
    cancelled = client.driver.send("call", name="run_command", arguments={"command": command},
                                   cancelAfterMs=800)
    # The client gives up at once and tells the agent (notifications/cancelled).
    assert not cancelled["ok"] and "cancelled by the test" in cancelled["error"]["message"]
    wait_until(lambda: not live_processes_with(marker), 5, "the cancelled job's tree to end")
    jobs = data(client.result("list_commands"))["processes"]
    assert [job["status"] for job in jobs] == ["cancelled"], jobs
    client.driver.ok("ping")


def test_sdk_client_calls_beyond_four_in_flight_wait_their_turn(session, home):
    """Four commands that each hold a call for its 2 s wait, and quick calls
    sent with them: the quick ones wait for a free place, none is refused,
    every call is answered."""
    client = session()
    slow = "ping -n 4 127.0.0.1 >NUL" if UNDER_WINE else "sleep 3"
    calls = [{"name": "run_command", "arguments": {"command": slow}}] * 4 + [
        {"name": "get_file_info", "arguments": {"path": "~"}},
        {"name": "list_directory", "arguments": {"path": "~"}},
        {"name": "get_access_settings", "arguments": {}}]
    answers = client.driver.ok("parallel", calls=calls, timeoutMs=15000)["results"]
    assert all(answer["ok"] for answer in answers), answers
    assert [data(a["result"])["status"] for a in answers[:4]] == ["running"] * 4
    assert data(answers[4]["result"])["directory"] is True
    data(answers[5]["result"])
    assert data(answers[6]["result"])["mode"] == "full"
    client.driver.ok("ping")


def test_sdk_client_close_with_a_job_running_ends_tree_and_agent(session):
    client = session()
    command, marker = tree_command()
    data(client.result("start_command", command=command))
    wait_until(lambda: len(live_processes_with(marker)) >= 2, 10, "the job's tree")
    closed = client.close()
    # Within 1 s of the end of input, well before the client's SIGTERM at 2 s
    # (under a sanitizer: before that SIGTERM).
    assert closed["exitMs"] < (2000 if SANITIZED else 1000), closed
    assert not live_processes_with(marker), "a process of the job outlived the agent"


@linux_only
@pytest.mark.parametrize("negotiation", ["auto", "2026-07-28"])
def test_client2_serves_every_tool_in_the_current_revision(session, home, negotiation):
    """In "auto" mode the client starts the agent twice (a probe, then the
    real one): the probe changes nothing on disk."""
    before = sorted(str(p) for p in home.rglob("*"))
    client = session("client2", negotiation)
    assert sorted(str(p) for p in home.rglob("*")) == before
    assert client.connected["clientVersion"] == "2.6.0"
    assert (client.connected["era"], client.connected["protocolVersion"]) == (
        "modern", "2026-07-28")
    check_tool_list(client.tools())
    exercise_every_tool(client.result, home)


def inspector(clients: Path, home: Path, era: str, *arguments: str) -> subprocess.CompletedProcess:
    server = agent_server(home)
    environment = [item for key, value in server["env"].items()
                   for item in ("-e", f"{key}={value}")]
    return subprocess.run(
        [*mcp_clients.inspector(clients), "--protocol-era", era, "--format", "json",
         *environment, *arguments, "--", server["command"], *server["args"]],
        env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
             "HOME": str(home.parent / "inspector")},
        capture_output=True, text=True, timeout=60, cwd=home)


@linux_only
@pytest.mark.parametrize("era", ["legacy", "modern"])
def test_inspector_strict_lists_the_tools_and_calls_them(clients, home, era):
    (home.parent / "inspector").mkdir(exist_ok=True)
    listed = inspector(clients, home, era, "--strict", "--method", "tools/list")
    # --strict exits 6 on an error-severity schema problem and reports every
    # problem, warnings too, on stderr; the agent's schemas have none.
    assert listed.returncode == 0, listed.stderr
    assert not re.search(r"^(Warning|Error)\b", listed.stderr, re.M), listed.stderr
    check_tool_list(json.loads(listed.stdout)["result"]["tools"])

    def call(name: str, **arguments) -> dict:
        ran = inspector(clients, home, era, "--method", "tools/call", "--tool-name", name,
                        "--tool-args-json", json.dumps(arguments))
        assert not any(mark in ran.stderr for mark in SANITIZER_MARKS), ran.stderr
        return json.loads(ran.stdout)["result"]
    if era == "modern":
        exercise_every_tool(call, home, same_process=False)
    else:
        info = data(call("get_file_info", path="~"))
        assert info["directory"] is True
        assert refusal(call("read_text_file", path="~/.ssh/id")) == PROTECTED
