#!/usr/bin/python3
"""Development gateway for the Plovik agent.

Serves the two channels of the agent on one loopback port: the account channel
on /agent/ws and the MCP channel on /agent/mcp. It checks the upgrade's
"Authorization: Bearer <credential>" header, greets each channel with "ready",
prints everything that arrives, and sends requests on the MCP channel, either
from a script or typed by hand.

    dev_gateway.py --credential-file token.txt                 # interactive
    dev_gateway.py --credential-file token.txt --script demo_session.json \
                   --interrupt-pid 1234

Interactive mode reads one line at a time from standard input: a short
command, one to one onto an operation (type help for the list), whose reply is
shown readably as well, or a raw JSON object. For example:

    stat ~/notes.txt
    write ~/a.txt "first line\nsecond line"
    exec ls -la
    out 3f1c2d4e-...          (a job's output to its end, following the cursors)
    demo read hello.txt
    {"mode": "list", "demo": true}

A JSON line without "type" is completed with "type": "fs_request" and, when it
has no "id", a fresh one.

A script is a JSON list of steps, played in order once both channels are up.
A step is a request object (sent on the MCP channel; its reply is awaited by
id), or an object with any of these keys:
    "say":      a line to print first
    "delay":    seconds to wait first (keep it small)
    "wait_for": "heartbeat" waits for the next heartbeat on each channel
    "request":  the request object to send
    "expect":   keys and values that the reply must hold (else the script fails)

The class Gateway is the reusable core: the end-to-end tests import it as
their fake gateway.
"""

from __future__ import annotations

import argparse
import asyncio
import http
import json
import os
import shlex
import signal
import sys
import threading
import time
import uuid
from dataclasses import dataclass
from typing import Any, Callable, Iterable, NamedTuple, Optional

import websockets
from websockets.exceptions import ConnectionClosed

ACCOUNT = "account"
MCP = "mcp"
DEFAULT_PATHS = {"/agent/ws": ACCOUNT, "/agent/mcp": MCP}
DEFAULT_PORT = 8788
READY = "ready"
HEARTBEATS = {ACCOUNT: '{"type":"heartbeat"}', MCP: "heartbeat"}
CLOSE_ABNORMAL = 1006   # the peer vanished without a Close frame
CLOSE_NO_CODE = 1005    # a Close frame that carried no code
MAX_MESSAGE_BYTES = 16 * 1024 * 1024


@dataclass
class Event:
    """One thing that happened on a channel.

    kind is "open" (an upgrade was accepted), "text", "binary" or "closed";
    data is the text, the bytes, or for "closed" the close code (1006 when the
    peer dropped the connection without a Close frame, 1005 for a Close frame
    without a code). connection counts the channel's accepted upgrades from 1.
    """

    kind: str
    data: Any
    connection: int
    at: float


async def wait_for_change(changed: asyncio.Event, deadline: float, what: str) -> None:
    """Waits until `changed` is set again or the monotonic deadline passes;
    raises TimeoutError(what) when the deadline had already passed."""
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        raise TimeoutError(what)
    changed.clear()
    try:
        await asyncio.wait_for(changed.wait(), remaining)
    except asyncio.TimeoutError:
        pass


def reply_to(request_id: str) -> Callable[[Event], bool]:
    """Matches the text event that is the reply (a JSON object) with this id."""
    def is_reply(event: Event) -> bool:
        if event.kind != "text":
            return False
        try:
            value = json.loads(event.data)
        except ValueError:
            return False
        return isinstance(value, dict) and value.get("id") == request_id
    return is_reply


class Mailbox:
    """The events of one channel in arrival order, with a reading cursor.

    get() returns the next event after the cursor that matches, and moves the
    cursor past it; events skipped on the way stay in .events only.
    """

    def __init__(self) -> None:
        self.events: list[Event] = []
        self._cursor = 0
        self._changed = asyncio.Event()

    def put(self, event: Event) -> None:
        self.events.append(event)
        self._changed.set()

    async def get(self, timeout: float,
                  match: Optional[Callable[[Event], bool]] = None) -> Event:
        deadline = time.monotonic() + timeout
        while True:
            while self._cursor < len(self.events):
                event = self.events[self._cursor]
                self._cursor += 1
                if match is None or match(event):
                    return event
            await wait_for_change(self._changed, deadline, "no matching event before the deadline")


class _Status(NamedTuple):
    """An HTTP status outside the standard list (websockets needs value and phrase)."""

    value: int
    phrase: str


def http_status(code: int) -> Any:
    try:
        return http.HTTPStatus(code)
    except ValueError:
        return _Status(code, "Nonstandard")


def complete_request(message: dict) -> dict:
    """A request as typed by hand: adds "type" and a fresh "id" when missing."""
    if "type" in message:
        return message
    completed = {"type": "fs_request", **message}
    completed.setdefault("id", str(uuid.uuid4()))
    return completed


def describe_close(code: Optional[int]) -> str:
    if code == CLOSE_ABNORMAL:
        return "connection dropped without a Close frame (1006)"
    if code == CLOSE_NO_CODE:
        return "closed by a Close frame without code (1005)"
    return f"closed with code {code}"


class Gateway:
    """A gateway serving the agent's channels on host:port (port 0: any free one).

    credential: the only accepted bearer credential; None accepts any.
    send_ready: the channels greeted with "ready" right after the upgrade.
    log: called with each readable line (None: silent).
    All methods run on the event loop that ran start().
    """

    def __init__(self, credential: Optional[str] = None, *, host: str = "127.0.0.1",
                 port: int = 0, ssl_context: Any = None,
                 paths: dict[str, str] = DEFAULT_PATHS,
                 send_ready: Iterable[str] = (ACCOUNT, MCP),
                 log: Optional[Callable[[str], None]] = None) -> None:
        self.credential = credential
        self.host = host
        self.port = port
        self.ssl_context = ssl_context
        self.paths = dict(paths)
        self.send_ready = set(send_ready)
        self.log = log
        channels = list(self.paths.values())
        self.mailboxes = {name: Mailbox() for name in channels}
        self.upgrades: dict[str, list] = {name: [] for name in channels}
        self.connections: dict[str, Any] = {name: None for name in channels}
        self._refusals: dict[str, list[int]] = {name: [] for name in channels}
        self._accepted = {name: 0 for name in channels}
        self._server: Any = None
        self._started = time.monotonic()

    async def start(self) -> None:
        self._started = time.monotonic()
        self._server = await websockets.serve(
            self._serve, self.host, self.port, ssl=self.ssl_context,
            process_request=self._process_request, ping_interval=None,
            ping_timeout=None, compression=None, max_size=MAX_MESSAGE_BYTES,
            close_timeout=2)
        self.port = self._server.sockets[0].getsockname()[1]

    async def stop(self) -> None:
        if self._server is None:
            return
        self._server.close()
        await self._server.wait_closed()
        self._server = None

    def url(self, channel: str) -> str:
        scheme = "wss" if self.ssl_context is not None else "ws"
        path = next(p for p, name in self.paths.items() if name == channel)
        return f"{scheme}://{self.host}:{self.port}{path}"

    def refuse_next(self, channel: str, status: int) -> None:
        """Answer the channel's next upgrade with this HTTP status instead of 101."""
        self._refusals[channel].append(status)

    def connection(self, channel: str) -> Any:
        ws = self.connections[channel]
        if ws is None:
            raise RuntimeError(f"{channel} channel is not connected")
        return ws

    async def send(self, channel: str, data: str | bytes) -> None:
        """A text frame for str, a binary frame for bytes."""
        self.note(channel, f"-> binary frame {data!r}" if isinstance(data, bytes) else f"-> {data}")
        await self.connection(channel).send(data)

    async def ping(self, channel: str, payload: bytes) -> Any:
        """Sends a Ping; gives a future that resolves when its Pong comes back."""
        self.note(channel, f"-> Ping {payload!r}")
        return await self.connection(channel).ping(payload)

    async def pong(self, channel: str, payload: bytes) -> None:
        """Sends an unsolicited Pong."""
        self.note(channel, f"-> Pong {payload!r}")
        await self.connection(channel).pong(payload)

    def abort(self, channel: str) -> None:
        """Drops the TCP connection without a Close frame."""
        self.note(channel, "-> (dropping the connection without a Close frame)")
        self.connection(channel).transport.abort()

    async def next_event(self, channel: str, timeout: float,
                         match: Optional[Callable[[Event], bool]] = None) -> Event:
        return await self.mailboxes[channel].get(timeout, match)

    async def wait_text(self, channel: str, text: str, timeout: float) -> Event:
        return await self.next_event(
            channel, timeout, lambda e: e.kind == "text" and e.data == text)

    async def request(self, message: dict, timeout: float = 10.0) -> str:
        """Sends a request on the MCP channel; gives the raw text of its reply."""
        message = complete_request(message)
        await self.send(MCP, json.dumps(message))
        wanted = message.get("id")

        return (await self.next_event(MCP, timeout, reply_to(wanted))).data

    def note(self, channel: str, text: str) -> None:
        if self.log is not None:
            stamp = time.monotonic() - self._started
            self.log(f"{stamp:7.2f}s {channel:<7} {text}")

    async def _process_request(self, path: str, headers: Any) -> Any:
        channel = self.paths.get(path.split("?", 1)[0])
        if channel is None:
            return http.HTTPStatus.NOT_FOUND, [], b""
        self.upgrades[channel].append(headers)
        if self._refusals[channel]:
            status = http_status(self._refusals[channel].pop(0))
            self.note(channel, f"upgrade refused on purpose (HTTP {status.value})")
            return status, [], b""
        if self.credential is not None and \
                headers.get_all("Authorization") != ["Bearer " + self.credential]:
            self.note(channel, "upgrade refused: wrong or missing bearer credential (HTTP 401)")
            return http.HTTPStatus.UNAUTHORIZED, [], b""
        return None

    async def _serve(self, ws: Any) -> None:
        channel = self.paths[ws.path.split("?", 1)[0]]
        self._accepted[channel] += 1
        number = self._accepted[channel]
        mailbox = self.mailboxes[channel]
        self.connections[channel] = ws
        mailbox.put(Event("open", None, number, time.monotonic()))
        checked = "bearer credential checked" if self.credential is not None else "any credential"
        self.note(channel, f"connected (connection {number}, {checked})")
        code = CLOSE_ABNORMAL
        try:
            if channel in self.send_ready:
                await self.send(channel, READY)
            while True:
                message = await ws.recv()
                kind = "text" if isinstance(message, str) else "binary"
                mailbox.put(Event(kind, message, number, time.monotonic()))
                self.note(channel, f"<- {message}" if kind == "text"
                          else f"<- binary frame {message!r}")
        except ConnectionClosed as closed:
            code = closed.rcvd.code if closed.rcvd is not None else CLOSE_ABNORMAL
        finally:
            if self.connections[channel] is ws:
                self.connections[channel] = None
            mailbox.put(Event("closed", code, number, time.monotonic()))
            self.note(channel, describe_close(code))


def read_credential(args: argparse.Namespace) -> str:
    if args.credential_file:
        with open(args.credential_file, encoding="utf-8") as f:
            return f.read().strip()
    return args.credential.strip()


def reply_matches(reply: str, expect: Optional[dict]) -> bool:
    if not expect:
        return True
    value = json.loads(reply)
    return all(value.get(key) == wanted for key, wanted in expect.items())


async def play(gateway: Gateway, steps: list, interrupt_pid: Optional[int],
               timeout: float) -> int:
    """Plays the script; 0 when every reply came and matched, else 1."""
    say = gateway.log or print
    channels = list(gateway.mailboxes)
    for channel in channels:
        await gateway.next_event(channel, timeout, lambda e: e.kind == "open")
    failures = 0
    for step in steps:
        is_step = isinstance(step, dict) and (
            set(step) & {"say", "delay", "wait_for", "request", "expect"})
        request = step.get("request") if is_step else step
        if is_step and step.get("say"):
            say(f"==== {step['say']}")
        if is_step and step.get("delay"):
            await asyncio.sleep(float(step["delay"]))
        if is_step and step.get("wait_for") == "heartbeat":
            for channel in channels:
                await gateway.wait_text(channel, HEARTBEATS[channel], timeout)
        if request is None:
            continue
        reply = await gateway.request(request, timeout)
        if not reply_matches(reply, step.get("expect") if is_step else None):
            say(f"!!!! unexpected reply, wanted {json.dumps(step['expect'])}")
            failures += 1
    if interrupt_pid is not None:
        say(f"==== interrupting the agent (SIGINT to pid {interrupt_pid})")
        os.kill(interrupt_pid, signal.SIGINT)
        for channel in channels:
            closed = await gateway.next_event(channel, timeout, lambda e: e.kind == "closed")
            if closed.data != CLOSE_NO_CODE:
                failures += 1
    return 1 if failures else 0


def read_stdin_lines() -> asyncio.Queue:
    """Standard input, line by line, on a daemon thread (so that an interrupt
    never waits for a line); None marks the end of input."""
    loop = asyncio.get_running_loop()
    lines: asyncio.Queue = asyncio.Queue()

    def read() -> None:
        try:
            for line in sys.stdin:
                loop.call_soon_threadsafe(lines.put_nowait, line)
            loop.call_soon_threadsafe(lines.put_nowait, None)
        except RuntimeError:   # the loop is gone: the gateway is stopping
            pass

    threading.Thread(target=read, daemon=True).start()
    return lines


CONSOLE_HELP = """\
Short commands (PATH as the agent takes it: ~, ~/x, relative to the home folder, or absolute;
quote words with blanks as in a shell; in TEXT, OLD and NEW \\n stands for a line break):
  stat PATH                 list [PATH]               read PATH
  search PATH QUERY         write PATH TEXT           edit PATH OLD NEW
  mkdir PATH                move PATH DESTINATION     delete PATH
  exec COMMAND...           run a shell command, wait up to 2 s for it (the rest of the line)
  start COMMAND...          start a shell command without waiting
  ps                        list the jobs
  out ID                    read a job's output to its end, following the cursors
                            (type any line to stop following; the job goes on)
  stop ID                   stop a job
  demo list [PATH]          demo read PATH          (inside ~/Plovik-Test)
  help
A line starting with { is sent as raw JSON: "type" and a fresh "id" are added when missing,
and its reply is shown only as received."""

CONSOLE_REPLY_TIMEOUT = 30.0
OUT_POLL_SECONDS = 0.5


class ConsoleError(ValueError):
    """A typed line that forms no request; the text says why."""


def unescape(text: str) -> str:
    r"""\n is a line break, \t a tab and \\ one backslash; nothing else changes."""
    out, i = [], 0
    while i < len(text):
        pair = text[i:i + 2]
        if pair in ("\\n", "\\t", "\\\\"):
            out.append({"\\n": "\n", "\\t": "\t", "\\\\": "\\"}[pair])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


# verb: (mode, the argument keys in order, how many of them may be left out,
# keys whose words take \n escapes)
SHORT_COMMANDS: dict[str, tuple[str, tuple[str, ...], int, tuple[str, ...]]] = {
    "stat": ("stat", ("path",), 0, ()),
    "list": ("list", ("path",), 1, ()),
    "read": ("read", ("path",), 0, ()),
    "search": ("search", ("path", "query"), 0, ()),
    "write": ("write", ("path", "content"), 0, ("content",)),
    "edit": ("edit", ("path", "old", "new"), 0, ("old", "new")),
    "mkdir": ("mkdir", ("path",), 0, ()),
    "move": ("move", ("path", "destination"), 0, ()),
    "delete": ("delete", ("path",), 0, ()),
    "ps": ("process_list", (), 0, ()),
    "stop": ("process_stop", ("process_id",), 0, ()),
}
SHELL_COMMANDS = {"exec": "exec", "start": "process_start"}
DEFAULT_LIST_PATH = "~"
USAGE_NAMES = {"content": "TEXT", "process_id": "ID"}


def form_request(line: str) -> Optional[dict]:
    """The request (without "type" and "id") that a typed short command stands
    for; None for help. Raises ConsoleError for a line that forms none."""
    verb, _, rest = line.strip().partition(" ")
    if verb == "help":
        return None
    if verb in SHELL_COMMANDS:
        if not rest.strip():
            raise ConsoleError(f"usage: {verb} COMMAND...")
        return {"mode": SHELL_COMMANDS[verb], "command": rest.lstrip(" ")}
    splitter = shlex.shlex(rest, posix=True, punctuation_chars=False)
    splitter.whitespace_split = True
    splitter.escape = ""   # backslashes stay for unescape(): write a.txt one\ntwo
    splitter.commenters = ""   # a "#" is part of a name
    try:
        words = list(splitter)
    except ValueError as error:
        raise ConsoleError(f"cannot split the line: {error}") from None
    if verb == "demo":
        if not words or words[0] not in ("list", "read") or len(words) > 2 or \
                (words[0] == "read" and len(words) != 2):
            raise ConsoleError("usage: demo list [PATH] | demo read PATH")
        request = {"mode": words[0], "demo": True}
        if len(words) == 2:
            request["path"] = words[1]
        return request
    if verb == "out":
        if len(words) != 1:
            raise ConsoleError("usage: out ID")
        return {"mode": "process_read", "process_id": words[0],
                "stdout_cursor": "0", "stderr_cursor": "0"}
    if verb not in SHORT_COMMANDS:
        raise ConsoleError(f"unknown command {verb!r}; type help")
    mode, keys, optional, escaped = SHORT_COMMANDS[verb]
    if not len(keys) - optional <= len(words) <= len(keys):
        usage = " ".join(USAGE_NAMES.get(key, key.upper()) for key in keys)
        if optional:
            usage = usage.rsplit(" ", 1)[0] + f" [{usage.rsplit(' ', 1)[-1]}]" \
                if " " in usage else f"[{usage}]"
        raise ConsoleError(f"usage: {verb} {usage}".rstrip())
    if verb == "list" and not words:
        words = [DEFAULT_LIST_PATH]
    request = {"mode": mode}
    for key, word in zip(keys, words):
        request[key] = unescape(word) if key in escaped else word
    return request


def describe_reply(reply: dict) -> list[str]:
    """A reply as lines for a person: the text of a read or a page as it is,
    listings one entry a line, other results as key: value."""
    if reply.get("ok") is not True:
        return [f"error: {reply.get('error')}"]
    data = reply.get("data")
    if not isinstance(data, dict):
        return [f"ok: {json.dumps(data)}"]
    if "content" in data:
        return str(data["content"]).splitlines() or ["(empty file)"]
    if "entries" in data:
        return [f"{entry.get('type', ''):<9} {entry.get('size', ''):>9}  {entry.get('name')}"
                for entry in data["entries"]] or ["(empty folder)"]
    if "matches" in data:
        return list(data["matches"]) or ["(no match)"]
    if "processes" in data:
        return [f"{job.get('processId')}  {job.get('status'):<9} exit {job.get('exitCode')}  "
                f"{job.get('elapsedSeconds')} s  pid {job.get('pid')}"
                for job in data["processes"]] or ["(no jobs)"]
    if "stdoutCursor" in data:
        return page_lines(data) + [job_line(data)]
    return [f"{key}: {json.dumps(value, ensure_ascii=False)}" for key, value in data.items()]


def page_lines(snapshot: dict) -> list[str]:
    lines = str(snapshot.get("stdout", "")).splitlines()
    lines += ["stderr| " + line for line in str(snapshot.get("stderr", "")).splitlines()]
    return lines


def job_line(snapshot: dict) -> str:
    dropped = " (older output was dropped)" if snapshot.get("stdoutTruncated") or \
        snapshot.get("stderrTruncated") else ""
    return (f"[job {snapshot.get('processId')}: {snapshot.get('status')}, exit "
            f"{snapshot.get('exitCode')}, {snapshot.get('elapsedSeconds')} s]{dropped}")


def say(lines: Iterable[str]) -> None:
    for line in lines:
        print(line, flush=True)


async def follow_output(gateway: Gateway, request: dict, lines: asyncio.Queue) -> None:
    """Pages a job's output to its end by cursor; stops early when a new line
    is typed (the line is kept for the console)."""
    while True:
        reply = json.loads(await gateway.request(dict(request), CONSOLE_REPLY_TIMEOUT))
        if reply.get("ok") is not True or not isinstance(reply.get("data"), dict):
            say(describe_reply(reply))
            return
        data = reply["data"]
        say(page_lines(data))
        request["stdout_cursor"] = data.get("stdoutCursor", request["stdout_cursor"])
        request["stderr_cursor"] = data.get("stderrCursor", request["stderr_cursor"])
        if data.get("hasMore"):
            continue
        if data.get("status") != "running":
            say([job_line(data)])
            return
        if not lines.empty():
            say(["(stopped following; the job goes on)"])
            return
        await asyncio.sleep(OUT_POLL_SECONDS)


async def run_short_command(gateway: Gateway, line: str, lines: asyncio.Queue) -> None:
    try:
        request = form_request(line)
    except ConsoleError as error:
        say([str(error)])
        return
    if request is None:
        say([CONSOLE_HELP])
        return
    if gateway.connections.get(MCP) is None:
        say(["the mcp channel is not connected"])
        return
    try:
        if request["mode"] == "process_read":
            await follow_output(gateway, request, lines)
            return
        reply = await gateway.request(request, CONSOLE_REPLY_TIMEOUT)
    except TimeoutError:
        say([f"no reply within {CONSOLE_REPLY_TIMEOUT:.0f} s"])
        return
    say(describe_reply(json.loads(reply)))


async def interactive(gateway: Gateway) -> int:
    """Sends each typed request; at the end of input keeps serving until interrupted."""
    lines = read_stdin_lines()
    while (line := await lines.get()) is not None:
        line = line.strip()
        if not line:
            continue
        if not line.startswith("{"):
            await run_short_command(gateway, line, lines)
            continue
        try:
            message = json.loads(line)
        except ValueError as error:
            print(f"not JSON ({error}); type help for the short commands", flush=True)
            continue
        if not isinstance(message, dict):
            print("type one JSON object per line", flush=True)
            continue
        if gateway.connections.get(MCP) is None:
            print("the mcp channel is not connected", flush=True)
            continue
        await gateway.send(MCP, json.dumps(complete_request(message)))
    await asyncio.Event().wait()
    return 0


async def run(args: argparse.Namespace) -> int:
    """Serves until the script ends or, interactively, until SIGINT or SIGTERM."""
    gateway = Gateway(read_credential(args), host=args.host, port=args.port,
                      log=lambda line: print(line, flush=True))
    await gateway.start()
    print(f"Development gateway on ws://{args.host}:{gateway.port}/agent/ws (account) "
          f"and ws://{args.host}:{gateway.port}/agent/mcp (mcp)", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    if args.script is None:
        work = asyncio.ensure_future(interactive(gateway))
    else:
        with open(args.script, encoding="utf-8") as f:
            steps = json.load(f)
        work = asyncio.ensure_future(play(gateway, steps, args.interrupt_pid, args.timeout))
    stopper = asyncio.ensure_future(stop.wait())
    try:
        done, _ = await asyncio.wait({work, stopper}, return_when=asyncio.FIRST_COMPLETED)
        if work not in done:
            work.cancel()
            return 0 if args.script is None else 130
        return work.result()
    except TimeoutError:
        print("gave up: the agent did not answer in time", flush=True)
        return 1
    finally:
        stopper.cancel()
        await gateway.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description="Development gateway for the Plovik agent")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--credential", help="the device credential to accept")
    source.add_argument("--credential-file", help="a file holding the device credential")
    parser.add_argument("--script", help="JSON list of steps to play instead of reading stdin")
    parser.add_argument("--interrupt-pid", type=int,
                        help="after the script, send SIGINT to this process")
    parser.add_argument("--timeout", type=float, default=20.0,
                        help="seconds to wait for each connection, heartbeat or reply")
    args = parser.parse_args()
    if args.interrupt_pid is not None and args.script is None:
        parser.error("--interrupt-pid needs --script")
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
