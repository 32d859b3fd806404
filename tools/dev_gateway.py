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

Interactive mode reads one JSON object per line from standard input; a line
without "type" is completed with "type": "fs_request" and, when it has no
"id", a fresh one. For example:

    {"mode": "list", "demo": true}
    {"mode": "read", "demo": true, "path": "hello.txt"}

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
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no matching event before the deadline")
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), remaining)
            except asyncio.TimeoutError:
                pass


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

        def is_reply(event: Event) -> bool:
            if event.kind != "text":
                return False
            try:
                value = json.loads(event.data)
            except ValueError:
                return False
            return isinstance(value, dict) and value.get("id") == wanted

        return (await self.next_event(MCP, timeout, is_reply)).data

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


async def interactive(gateway: Gateway) -> int:
    """Sends each typed request; at the end of input keeps serving until interrupted."""
    lines = read_stdin_lines()
    while (line := await lines.get()) is not None:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError as error:
            print(f"not JSON ({error}); type one JSON object per line", flush=True)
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
