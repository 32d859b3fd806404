"""The development gateway's console: short commands typed on standard input,
against the real agent. Each command must form exactly its request, and its
reply must be shown readably."""

from __future__ import annotations

import json
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Optional

import pytest

from conftest import AGENT_BINARY, ROOT, agent_env, new_credential

SENT = re.compile(r"^\s*[\d.]+s mcp\s+-> (\{.*\})$")
PORT_LINE = re.compile(r"^Development gateway on ws://127\.0\.0\.1:(\d+)/agent/ws")


class Console:
    """dev_gateway.py in interactive mode, its output collected line by line."""

    def __init__(self, credential_file: Path) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, "-u", str(ROOT / "tools" / "dev_gateway.py"),
             "--credential-file", str(credential_file), "--port", "0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines: list[str] = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()

    def wait_for(self, predicate: Callable[[str], bool], after: int = 0,
                 timeout: float = 15.0) -> str:
        """The first line after index `after` for which predicate is true."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self.lines[after:]:
                    if predicate(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no matching console line; got {self.lines[after:]}")
                self._changed.wait(remaining)

    def type(self, line: str) -> int:
        """Types one line; gives the index from which its output is read."""
        with self._changed:
            mark = len(self.lines)
        assert self.proc.stdin is not None
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return mark

    def sent_request(self, mark: int) -> dict:
        """The next request the gateway sent after `mark`, without its id."""
        line = self.wait_for(lambda text: SENT.match(text) is not None, mark)
        request = json.loads(SENT.match(line).group(1))
        request_id = request.pop("id")
        assert re.fullmatch(r"[0-9a-f-]{36}", request_id), line
        return request

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)


@pytest.fixture
def console(tmp_path, home, stack):
    """A console gateway and the agent connected to it; gives the console once
    the MCP channel is up."""
    credential = new_credential()
    token = tmp_path / "token"
    token.write_text(credential + "\n")
    console = Console(token)
    stack.callback(console.stop)
    port = PORT_LINE.match(console.wait_for(lambda line: PORT_LINE.match(line) is not None))
    url = f"ws://127.0.0.1:{port.group(1)}"
    agent = subprocess.Popen(
        [AGENT_BINARY], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        env=agent_env(home, PLOVIK_WS_URL=url + "/agent/ws", PLOVIK_MCP_WS_URL=url + "/agent/mcp",
                      PLOVIK_DEVICE_TOKEN=credential))

    def stop_agent() -> None:
        agent.send_signal(signal.SIGINT)
        try:
            assert agent.wait(10) == 0, "the agent ends with status 0 on SIGINT"
        finally:
            agent.kill()
            agent.wait()
    stack.callback(stop_agent)
    console.wait_for(lambda line: re.search(r"mcp\s+connected \(connection 1", line) is not None)
    return console


def is_line(text: str) -> Callable[[str], bool]:
    return lambda line: line == text


def test_short_commands_form_their_requests(console, home):
    (home / "Plovik-Test").mkdir()
    (home / "Plovik-Test" / "hello.txt").write_text("hello from the test folder\n")
    job = "0123abcd-0000-4000-8000-00000000beef"
    rows = [
        ("stat ~/notes.txt", {"type": "fs_request", "mode": "stat", "path": "~/notes.txt"}),
        ('write ~/a.txt "two words\\nand a line"',
         {"type": "fs_request", "mode": "write", "path": "~/a.txt",
          "content": "two words\nand a line"}),
        ("read ~/a.txt", {"type": "fs_request", "mode": "read", "path": "~/a.txt"}),
        ('search "~/my docs" report#1', {"type": "fs_request", "mode": "search",
                                         "path": "~/my docs", "query": "report#1"}),
        ("exec ls -la  'my dir'",
         {"type": "fs_request", "mode": "exec", "command": "ls -la  'my dir'"}),
        (f"out {job}", {"type": "fs_request", "mode": "process_read", "process_id": job,
                        "stdout_cursor": "0", "stderr_cursor": "0"}),
        ("demo read hello.txt", {"type": "fs_request", "mode": "read", "demo": True,
                                 "path": "hello.txt"}),
    ]
    for typed, expected in rows:
        mark = console.type(typed)
        assert console.sent_request(mark) == expected, typed
        # Each command waits for its reply before the next line is read: its
        # readable form (or an error line) shows before the next request.
        console.wait_for(lambda line: not line.startswith(" ") and not SENT.match(line), mark)
    # The demo read is answered on every branch: its content is shown as text.
    console.wait_for(is_line("hello from the test folder"))


def test_raw_json_lines_and_typing_mistakes(console):
    mark = console.type('{"mode": "list", "demo": true}')
    assert console.sent_request(mark) == {"type": "fs_request", "mode": "list", "demo": True}
    console.wait_for(lambda line: '<- {"error":"test folder missing"' in line, mark)
    mark = console.type("stat")
    console.wait_for(is_line("usage: stat PATH"), mark)
    mark = console.type("teleport ~/x")
    console.wait_for(is_line("unknown command 'teleport'; type help"), mark)
    mark = console.type("help")
    console.wait_for(lambda line: line.startswith("  out ID"), mark)


def test_replies_are_shown_readably(console, home):
    mark = console.type('write ~/a.txt "first\\nsecond\\n"')
    console.wait_for(is_line("bytesWritten: 13"), mark)
    mark = console.type("read ~/a.txt")
    first = console.wait_for(is_line("first"), mark)
    console.wait_for(is_line("second"), console.lines.index(first, mark))
    mark = console.type("stat ~/a.txt")
    console.wait_for(is_line("file: true"), mark)
    console.wait_for(is_line("bytes: 13"), mark)
    mark = console.type("exec printf 'hi\\n'")
    console.wait_for(is_line("hi"), mark)
    console.wait_for(lambda line: re.fullmatch(r"\[job [0-9a-f-]{36}: completed, exit 0, \d+ s\]",
                                               line) is not None, mark)
    mark = console.type("start for i in 1 2 3; do echo line$i; sleep 0.3; done")
    started = console.wait_for(lambda line: line.startswith("[job "), mark)
    job: Optional[str] = re.match(r"\[job ([0-9a-f-]{36}): running", started).group(1)
    mark = console.type(f"out {job}")
    for text in ("line1", "line2", "line3"):
        mark = console.lines.index(console.wait_for(is_line(text), mark), mark)
    console.wait_for(lambda line: line.startswith(f"[job {job}: completed, exit 0"), mark)
