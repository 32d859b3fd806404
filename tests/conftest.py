"""Shared pieces of the end-to-end tests: the real agent binary, run against
the development gateway (tools/dev_gateway.py) in a background event loop."""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Optional

import pytest

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

import dev_gateway  # noqa: E402
from dev_gateway import ACCOUNT, MCP  # noqa: E402,F401

# Absolute, so that a client started in another folder still finds it.
AGENT_BINARY = os.path.abspath(os.environ.get(
    "PLOVIK_AGENT_BINARY", str(ROOT / "build/default/apps/agent/plovik-agent")))
# Set by tools/run-windows-tests: the binary is the Windows agent under Wine.
UNDER_WINE = os.environ.get("PLOVIK_UNDER_WINE") == "1"
# Set by the test script when the binary carries a sanitizer, whose own
# memory use makes memory figures meaningless.
SANITIZED = os.environ.get("PLOVIK_SANITIZED") == "1"
EVENT_TAG = "@plovik.activity/v1 "
# Every test, its set-up and tear-down included, ends within this or fails.
TEST_TIME_LIMIT = 180
# What a sanitizer writes when it finds something.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer")
STATUS_FILES = {ACCOUNT: "connection-status.json", MCP: "mcp-connection-status.json"}


def new_credential() -> str:
    return "plovik_" + secrets.token_hex(20)


def closed_port() -> int:
    """A loopback port that nothing listens on (just released by the kernel)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_file(home: Path, channel: str) -> Path:
    return home / ".config" / "plovik" / STATUS_FILES[channel]


def wait_until(predicate: Callable[[], Any], timeout: float, what: str) -> Any:
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def agent_env(home: Path, **variables: Optional[str]) -> dict:
    """A clean environment: PATH, HOME, the sanitizers' options and the given
    variables (None leaves one out)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home)}
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    env.update({k: v for k, v in variables.items() if v is not None})
    return env


class LoopThread:
    """An asyncio event loop on a daemon thread; the gateways live on it."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self._thread.start()

    def run(self, coro: Any, timeout: float = 30.0) -> Any:
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def close(self) -> None:
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(5)


class FakeGateway:
    """The development gateway, driven synchronously from a test."""

    def __init__(self, loop: LoopThread, **options: Any) -> None:
        self._loop = loop

        async def make() -> dev_gateway.Gateway:
            gateway = dev_gateway.Gateway(**options)
            await gateway.start()
            return gateway

        self.core = loop.run(make())

    @property
    def port(self) -> int:
        return self.core.port

    def url(self, channel: str) -> str:
        return self.core.url(channel)

    def next_event(self, channel: str, kind: str, timeout: float = 5.0) -> dev_gateway.Event:
        return self._loop.run(
            self.core.next_event(channel, timeout, lambda e: e.kind == kind), timeout + 5)

    def events(self, channel: str, kind: Optional[str] = None) -> list:
        return [e for e in list(self.core.mailboxes[channel].events)
                if kind is None or e.kind == kind]

    def upgrades(self, channel: str) -> list:
        return list(self.core.upgrades[channel])

    def send(self, channel: str, data: str | bytes) -> None:
        self._loop.run(self.core.send(channel, data))

    def ping_and_wait_pong(self, channel: str, payload: bytes, timeout: float = 5.0) -> None:
        async def ping() -> None:
            waiter = await self.core.ping(channel, payload)
            await asyncio.wait_for(waiter, timeout)
        self._loop.run(ping(), timeout + 5)

    def pong(self, channel: str, payload: bytes) -> None:
        self._loop.run(self.core.pong(channel, payload))

    def abort(self, channel: str) -> None:
        async def abort() -> None:
            self.core.abort(channel)
        self._loop.run(abort())

    def refuse_next(self, channel: str, status: int) -> None:
        async def refuse() -> None:
            self.core.refuse_next(channel, status)
        self._loop.run(refuse())

    def request(self, message: dict, timeout: float = 10.0) -> str:
        return self._loop.run(self.core.request(message, timeout), timeout + 5)

    def stop(self) -> None:
        self._loop.run(self.core.stop())


class Agent:
    """One run of the agent binary; its output lines are collected as they come."""

    def __init__(self, env: dict, args: tuple = (), prefix: tuple = ()) -> None:
        # `prefix`: a command that runs the agent in its place and keeps its
        # pid (setpriv, say).
        self.proc = subprocess.Popen([*prefix, AGENT_BINARY, *args], env=env,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self._windows_pid: Optional[int] = None
        self._lines: dict[str, list[tuple[float, str]]] = {"stdout": [], "stderr": []}
        self._changed = threading.Condition()
        self._readers = [
            threading.Thread(target=self._read, args=(name, stream), daemon=True)
            for name, stream in (("stdout", self.proc.stdout), ("stderr", self.proc.stderr))]
        for reader in self._readers:
            reader.start()

    def _read(self, name: str, stream: Any) -> None:
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if UNDER_WINE:
                line = self._linux_pid(line)
            with self._changed:
                self._lines[name].append((time.monotonic(), line))
                self._changed.notify_all()

    @property
    def own_pid(self) -> int:
        """The id the agent gives itself in its files: under Wine the Windows
        one, known once it has reported an event."""
        with self._changed:
            return self._windows_pid if self._windows_pid is not None else self.pid

    def _linux_pid(self, line: str) -> str:
        """Under Wine the agent's Windows process id differs from the Linux
        one the tests know; its own id in an event is shown as the Linux one."""
        if line.startswith(EVENT_TAG) and '"pid":' in line:
            with self._changed:
                if self._windows_pid is None:
                    self._windows_pid = json.loads(line[len(EVENT_TAG):]).get("pid")
            if self._windows_pid is not None:
                line = line.replace(f'"pid":{self._windows_pid},', f'"pid":{self.pid},')
                line = line.replace(f'"pid":{self._windows_pid}}}', f'"pid":{self.pid}}}')
        return line

    def lines(self, stream: str) -> list[str]:
        with self._changed:
            return [text for _, text in self._lines[stream]]

    def events(self) -> list[str]:
        """The activity event lines, without their tag."""
        return [line[len(EVENT_TAG):] for line in self.lines("stdout")
                if line.startswith(EVENT_TAG)]

    def wait_line(self, stream: str, text: str, timeout: float = 5.0, count: int = 1) -> float:
        """Waits until `text` has appeared `count` times as a whole line; gives
        the arrival time of the last of them."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                times = [at for at, line in self._lines[stream] if line == text]
                if len(times) >= count:
                    return times[count - 1]
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"{stream} line {text!r} (x{count}) not seen; got {self.lines(stream)}")
                self._changed.wait(remaining)

    def interrupt(self, signum: int = signal.SIGINT) -> None:
        os.kill(self.pid, signum)

    def wait_exit(self, timeout: float = 10.0) -> int:
        code = self.proc.wait(timeout)
        for reader in self._readers:
            reader.join(5)
        return code

    def stop(self) -> None:
        """Ends the agent as the host application would (SIGINT) and fails
        when it does not exit with status 0 in time, or when a sanitizer
        reported anything. An agent that already exited is only checked."""
        problem = None
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGINT)
            try:
                if self.proc.wait(15) != 0:
                    problem = f"exit status {self.proc.returncode} after SIGINT"
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait()
                problem = "no exit within 15 s of SIGINT"
        for reader in self._readers:
            reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        reports = [line for line in self.lines("stderr")
                   if any(mark in line for mark in SANITIZER_MARKS)]
        if reports:
            first = next(i for i, line in enumerate(self.lines("stderr"))
                         if any(mark in line for mark in SANITIZER_MARKS))
            problem = "sanitizer report:\n" + "\n".join(self.lines("stderr")[max(0, first - 2):][:150])
        if problem:
            raise AssertionError(f"agent {self.pid}: {problem}")


@pytest.fixture(scope="session")
def loop_thread():
    loop = LoopThread()
    yield loop
    loop.close()


@contextlib.contextmanager
def running_gateway(loop: LoopThread, **options: Any):
    gateway = FakeGateway(loop, **options)
    try:
        yield gateway
    finally:
        gateway.stop()


@contextlib.contextmanager
def running_agent(env: dict, args: tuple = (), prefix: tuple = ()):
    agent = Agent(env, args, prefix)
    try:
        yield agent
    finally:
        agent.stop()


class TestTimeLimit(Exception):
    pass


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    """A test that hangs fails instead of holding the run for ever."""
    def expire(signum, frame):
        raise TestTimeLimit(f"{item.nodeid} ran over {TEST_TIME_LIMIT} s")
    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(TEST_TIME_LIMIT)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def stack():
    """Agents and gateways entered here are stopped at teardown, agents first."""
    with contextlib.ExitStack() as exits:
        yield exits


@pytest.fixture
def home(tmp_path: Path) -> Path:
    path = tmp_path / "home"
    path.mkdir()
    return path


@contextlib.contextmanager
def connected_agent(loop: LoopThread, home: Path, *, mcp: bool = True,
                    gateway_options: Optional[dict] = None, prefix: tuple = (),
                    **variables: Optional[str]):
    """A gateway and an agent pointed at it with a fresh credential; gives
    (gateway, agent, credential) once the agent has started."""
    credential = new_credential()
    with running_gateway(loop, credential=credential, **(gateway_options or {})) as gateway:
        env = agent_env(home, PLOVIK_WS_URL=gateway.url(ACCOUNT),
                        PLOVIK_MCP_WS_URL=gateway.url(MCP) if mcp else None,
                        PLOVIK_DEVICE_TOKEN=credential, **variables)
        with running_agent(env, prefix=prefix) as agent:
            yield gateway, agent, credential


@pytest.fixture
def start(loop_thread, home, stack):
    """start(**options) runs connected_agent for this test and gives its triple."""
    def start_pair(**options: Any):
        return stack.enter_context(connected_agent(loop_thread, home, **options))
    return start_pair


# What the Windows agent under Wine cannot show, by test (a node id prefix).
WINE_CANNOT_SHOW = {
    "test_startup.py::test_credential_refused_and_status_files_cleared[token file is a symbolic":
        "Wine cannot make links",
    "test_file_ops.py::": "the expected replies spell POSIX paths and hold links",
    "test_demo_fs.py::test_demo_list_and_read_stay_inside_the_test_folder":
        "the test folder holds links, which Wine cannot make",
    "test_jobs.py::": "POSIX shell commands; test_jobs_windows.py runs cmd's instead",
    "test_channels.py::test_interrupt_closes_channels_and_exits_cleanly[SIGTERM":
        "SIGTERM ends a Wine process without reaching the console handler",
    "test_robustness.py::test_interrupt_ends_agent_stuck_writing_to_a_gateway_that_never_reads"
    "[SIGTERM]": "SIGTERM ends a Wine process without reaching the console handler",
}


def pytest_collection_modifyitems(config, items):
    if not UNDER_WINE:
        return
    for item in items:
        # The node id from the tests folder, wherever pytest was started.
        test_id = Path(str(item.fspath)).name + "::" + item.nodeid.split("::", 1)[1]
        for prefix, reason in WINE_CANNOT_SHOW.items():
            if test_id.startswith(prefix):
                item.add_marker(pytest.mark.skip(reason=f"under Wine: {reason}"))
