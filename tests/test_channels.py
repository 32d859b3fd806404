"""Both gateway channels against the development gateway: the upgrade, the
confirmations and status files, heartbeats, refused frames and upgrades,
reconnection, and the orderly stop."""

from __future__ import annotations

import concurrent.futures
import json
import os
import re
import signal
import ssl
import subprocess
import time
from typing import Callable, NamedTuple, Optional

import pytest

from conftest import (ACCOUNT, AGENT_BINARY, EVENT_TAG, MCP, FakeGateway, agent_env, closed_port,
                      connected_agent, new_credential, running_agent, running_gateway,
                      status_file, wait_until)

CONNECTED = "Plovik {} transport connected; account-bound device credentials enforced"
FULL_ACCESS = "Full Access enabled; scope-authorized MCP operations use saved local permissions"
CONNECTION_UNAVAILABLE = "Plovik {} connection unavailable; retrying."
TRANSPORT_EVENT = '{{"channel":"{}","httpStatus":{},"kind":"transport","pid":{},"status":"{}"}}'
REQUEST_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
BOTH = (ACCOUNT, MCP)
OTHER = {ACCOUNT: MCP, MCP: ACCOUNT}


def wait_status_files(home, channels=BOTH) -> None:
    for channel in channels:
        wait_until(lambda: status_file(home, channel).exists(), 5, f"{channel} status file")


def test_connect_sends_credential_announces_and_confirms(start, home):
    before = int(time.time())
    gateway, agent, credential = start(PLOVIK_ACTIVITY_EVENTS="1")
    wait_status_files(home)
    for channel in BOTH:
        (upgrade,) = gateway.upgrades(channel)
        assert upgrade.get_all("Authorization") == ["Bearer " + credential], channel
        agent.wait_line("stdout", CONNECTED.format(channel))
        agent.wait_line("stdout", EVENT_TAG + TRANSPORT_EVENT.format(
            channel, "null", agent.pid, "socket_connected"))
        content = status_file(home, channel).read_text()
        match = re.fullmatch(r'\{"channel":"%s","connected":true,"last_heartbeat":(\d+),'
                             r'"pid":%d\}' % (channel, agent.own_pid), content)
        assert match, f"{channel}: {content!r}"
        assert before <= int(match[1]) <= time.time() + 1, f"{channel}: timestamp"
    # The second line says whether jobs can be protected here.
    assert agent.lines("stderr")[:1] == [FULL_ACCESS] and len(agent.lines("stderr")) == 2


class Confirmation(NamedTuple):
    name: str
    confirm: Callable[[FakeGateway, str], None]


CONFIRMATIONS = [
    Confirmation("text ready", lambda gateway, channel: gateway.send(channel, "ready")),
    Confirmation("text pong", lambda gateway, channel: gateway.send(channel, "pong")),
    Confirmation("answered Ping", lambda gateway, channel: gateway.ping_and_wait_pong(
        channel, b"plovik-ping \x00\xff" + channel.encode())),
]


@pytest.mark.parametrize("row", CONFIRMATIONS, ids=lambda r: r.name)
def test_status_file_written_only_when_gateway_confirms(start, home, row):
    gateway, agent, _ = start(gateway_options={"send_ready": ()})
    for channel in BOTH:
        agent.wait_line("stdout", CONNECTED.format(channel))
        assert not status_file(home, channel).exists(), f"{row.name}: {channel} before confirming"
    for channel in BOTH:
        row.confirm(gateway, channel)
        wait_status_files(home, [channel])
    for channel in BOTH:
        assert gateway.events(channel, "closed") == [], f"{row.name}: {channel} stays open"


def test_first_heartbeat_ten_seconds_after_connecting(start):
    gateway, _, _ = start()
    opened = {channel: gateway.next_event(channel, "open") for channel in BOTH}
    for channel, heartbeat in ((ACCOUNT, '{"type":"heartbeat"}'), (MCP, "heartbeat")):
        first = gateway.next_event(channel, "text", timeout=16)
        assert first.data == heartbeat, channel
        assert first.at - opened[channel].at >= 9.0, f"{channel}: heartbeat came early"


class Answer(NamedTuple):
    name: str
    request: dict
    reply: str


ANSWERS = [
    Answer("stat of a missing path",
           {"type": "fs_request", "id": REQUEST_ID, "mode": "stat", "path": "/x"},
           '{"error":"path not accessible","id":"%s","ok":false,"type":"fs_result"}' % REQUEST_ID),
    Answer("no mode", {"type": "fs_request", "id": REQUEST_ID.upper()},
           '{"error":"unknown operation","id":"%s","ok":false,"type":"fs_result"}'
           % REQUEST_ID.upper()),
    Answer("mode in capitals", {"id": "-" * 36, "type": "fs_request", "mode": "LIST"},
           '{"error":"unknown operation","id":"%s","ok":false,"type":"fs_result"}' % ("-" * 36)),
]


def test_mcp_requests_answered_byte_exact(start):
    gateway, _, _ = start()
    gateway.next_event(MCP, "open")
    for row in ANSWERS:
        assert gateway.request(row.request) == row.reply, row.name
    assert gateway.events(MCP, "closed") == [], "answering keeps the connection"


# Frames that end the connection: (row name, channel, what the gateway sends).
class RefusedFrame(NamedTuple):
    name: str
    channel: str
    send: Callable[[FakeGateway, str], None]


def text(message: str) -> Callable[[FakeGateway, str], None]:
    return lambda gateway, channel: gateway.send(channel, message)


FS_REQUEST = json.dumps({"type": "fs_request", "id": REQUEST_ID, "mode": "stat", "path": "/x"})

REFUSED_FRAMES = [
    RefusedFrame(f"{channel} binary frame", channel,
                 lambda gateway, channel: gateway.send(channel, b"\x00\x01binary"))
    for channel in BOTH
] + [
    RefusedFrame(f"{channel} unsolicited Pong", channel,
                 lambda gateway, channel: gateway.pong(channel, b"unasked"))
    for channel in BOTH
] + [
    RefusedFrame("account text hello", ACCOUNT, text("hello")),
    RefusedFrame("account well-formed fs_request", ACCOUNT, text(FS_REQUEST)),
    RefusedFrame("mcp text not JSON", MCP, text("hello")),
    RefusedFrame("mcp JSON array", MCP, text('[{"type":"fs_request"}]')),
    RefusedFrame("mcp object without type", MCP, text('{"id":"%s","mode":"stat"}' % REQUEST_ID)),
] + [
    RefusedFrame(f"{channel} {word!r}", channel, text(word))
    for channel in BOTH for word in ("Ready", " ready", '"ready"')
]


class Outcome(NamedTuple):
    close_code: Optional[int] = None
    reconnect_gap: float = 0.0
    other_channel_drops: int = 0
    stderr: tuple = ()
    events: tuple = ()
    pid: int = 0
    error: Optional[str] = None


def play_refused_frame(loop_thread, home, row: RefusedFrame) -> Outcome:
    try:
        with connected_agent(loop_thread, home, PLOVIK_ACTIVITY_EVENTS="1") as \
                (gateway, agent, _):
            wait_status_files(home)
            row.send(gateway, row.channel)
            closed = gateway.next_event(row.channel, "closed")
            reopened = gateway.next_event(row.channel, "open")
            agent.wait_line("stderr", CONNECTION_UNAVAILABLE.format(row.channel))
            return Outcome(closed.data, reopened.at - closed.at,
                           len(gateway.events(OTHER[row.channel], "closed")),
                           tuple(agent.lines("stderr")), tuple(agent.events()), agent.pid)
    except Exception as error:  # reported by the row's own test
        return Outcome(error=f"{type(error).__name__}: {error}")


@pytest.fixture(scope="module")
def refused_frame_outcomes(loop_thread, tmp_path_factory):
    """Plays every row at once, each with its own agent: the retry delay grows
    with each failure, so one agent cannot serve them all quickly."""
    with concurrent.futures.ThreadPoolExecutor(len(REFUSED_FRAMES)) as pool:
        futures = {
            row.name: pool.submit(play_refused_frame, loop_thread,
                                  tmp_path_factory.mktemp("home"), row)
            for row in REFUSED_FRAMES}
        return {name: future.result() for name, future in futures.items()}


@pytest.mark.parametrize("row", REFUSED_FRAMES, ids=lambda r: r.name)
def test_refused_frame_drops_connection_and_reconnects(refused_frame_outcomes, row):
    outcome = refused_frame_outcomes[row.name]
    assert outcome.error is None, f"{row.name}: {outcome.error}"
    assert outcome.close_code == 1006, f"{row.name}: dropped without a Close frame"
    assert outcome.reconnect_gap >= 0.8, f"{row.name}: reconnected after the 1 s delay"
    assert outcome.other_channel_drops == 0, f"{row.name}: the other channel is untouched"
    assert CONNECTION_UNAVAILABLE.format(row.channel) in outcome.stderr, row.name
    assert TRANSPORT_EVENT.format(row.channel, "null", outcome.pid, "unavailable") \
        in outcome.events, f"{row.name}: transport event"
    assert not [e for e in outcome.events if '"operation"' in e], f"{row.name}: nothing ran"


def test_gateway_dropping_the_connection_is_a_connection_failure(start, home):
    gateway, agent, _ = start()
    wait_status_files(home)
    gateway.abort(ACCOUNT)
    gateway.next_event(ACCOUNT, "closed")
    agent.wait_line("stderr", CONNECTION_UNAVAILABLE.format(ACCOUNT))
    assert gateway.next_event(ACCOUNT, "open").connection == 2


class RefusedUpgrade(NamedTuple):
    name: str
    channel: str
    status: int
    line: str
    state: str


REFUSED_UPGRADES = [
    RefusedUpgrade("mcp 401", MCP, 401,
                   "Plovik mcp authorization rejected (HTTP 401); retrying only that channel.",
                   "unauthorized"),
    RefusedUpgrade("account 401", ACCOUNT, 401, "Plovik account authorization rejected "
                   "(HTTP 401); retrying only that channel.", "unauthorized"),
    RefusedUpgrade("account 403", ACCOUNT, 403,
                   "Plovik account Gateway refused WebSocket (HTTP 403 Forbidden).", "http_error"),
    RefusedUpgrade("mcp 503", MCP, 503,
                   "Plovik mcp Gateway refused WebSocket (HTTP 503 Service Unavailable).",
                   "http_error"),
    RefusedUpgrade("account nonstandard 470", ACCOUNT, 470,
                   "Plovik account Gateway refused WebSocket (HTTP 470 <unknown status code>).",
                   "http_error"),
]


@pytest.mark.parametrize("row", REFUSED_UPGRADES, ids=lambda r: r.name)
def test_refused_upgrade_reported_and_only_that_channel_retried(loop_thread, home, stack, row):
    credential = new_credential()
    gateway = stack.enter_context(running_gateway(loop_thread, credential=credential))
    gateway.refuse_next(row.channel, row.status)
    agent = stack.enter_context(running_agent(agent_env(
        home, PLOVIK_WS_URL=gateway.url(ACCOUNT), PLOVIK_MCP_WS_URL=gateway.url(MCP),
        PLOVIK_DEVICE_TOKEN=credential, PLOVIK_ACTIVITY_EVENTS="1")))
    agent.wait_line("stderr", row.line)
    agent.wait_line("stdout", EVENT_TAG + TRANSPORT_EVENT.format(
        row.channel, row.status, agent.pid, row.state))
    other = OTHER[row.channel]
    wait_status_files(home, [other])
    assert gateway.next_event(row.channel, "open", timeout=5).connection == 1, \
        f"{row.name}: retried and accepted"
    assert gateway.events(other, "closed") == [], f"{row.name}: {other} stays connected"
    assert len(gateway.upgrades(other)) == 1, f"{row.name}: {other} not reconnected"


def test_gateway_not_running_retries_with_growing_delay(home, stack):
    port = closed_port()
    agent = stack.enter_context(running_agent(agent_env(
        home, PLOVIK_WS_URL=f"ws://127.0.0.1:{port}/agent/ws", PLOVIK_DEVICE_TOKEN=new_credential(),
        PLOVIK_ACTIVITY_EVENTS="1")))
    line = "Plovik account transport unavailable; retrying."
    first = agent.wait_line("stderr", line)
    second = agent.wait_line("stderr", line, timeout=5, count=2)
    third = agent.wait_line("stderr", line, timeout=6, count=3)
    assert second - first >= 0.8, "first wait is 1 s"
    assert third - second >= 1.8, "second wait is 2 s"
    assert TRANSPORT_EVENT.format(ACCOUNT, "null", agent.pid, "unavailable") in agent.events()


def test_gateway_with_untrusted_certificate_is_refused(loop_thread, home, stack, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", str(key), "-out", str(cert), "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    gateway = stack.enter_context(running_gateway(loop_thread, ssl_context=context))
    assert gateway.url(ACCOUNT).startswith("wss://127.0.0.1:")
    agent = stack.enter_context(running_agent(agent_env(
        home, PLOVIK_WS_URL=gateway.url(ACCOUNT), PLOVIK_DEVICE_TOKEN=new_credential())))
    agent.wait_line("stderr", "Plovik account transport unavailable; retrying.")
    assert gateway.upgrades(ACCOUNT) == [], "no upgrade, so no credential, reaches it"


class Interrupt(NamedTuple):
    name: str
    signum: int
    connected: bool


INTERRUPTS = [
    Interrupt("SIGINT while connected", signal.SIGINT, True),
    Interrupt("SIGTERM while connected", signal.SIGTERM, True),
    Interrupt("SIGINT while waiting to retry", signal.SIGINT, False),
]


@pytest.mark.parametrize("row", INTERRUPTS, ids=lambda r: r.name)
def test_interrupt_closes_channels_and_exits_cleanly(loop_thread, home, stack, row):
    if row.connected:
        gateway, agent, _ = stack.enter_context(connected_agent(loop_thread, home))
        wait_status_files(home)
    else:
        port = closed_port()
        agent = stack.enter_context(running_agent(agent_env(
            home, PLOVIK_WS_URL=f"ws://127.0.0.1:{port}/agent/ws",
            PLOVIK_MCP_WS_URL=f"ws://127.0.0.1:{port}/agent/mcp",
            PLOVIK_DEVICE_TOKEN=new_credential())))
        for channel in BOTH:
            agent.wait_line("stderr", f"Plovik {channel} transport unavailable; retrying.")
    agent.interrupt(row.signum)
    assert agent.wait_exit(10) == 0, f"{row.name}: exit status; stderr {agent.lines('stderr')[-30:]}"
    if row.connected:
        for channel in BOTH:
            closed = gateway.next_event(channel, "closed")
            assert closed.data == 1005, f"{row.name}: {channel} Close frame without code"
        assert not [line for line in agent.lines("stderr") if "retrying" in line], row.name
    for channel in BOTH:
        assert not status_file(home, channel).exists(), f"{row.name}: {channel} status file"


def test_closed_output_pipe_does_not_stop_the_agent(loop_thread, home, stack):
    """The host application may stop reading standard output; the agent's
    lines then fail to be written, but it keeps serving requests."""
    credential = new_credential()
    gateway = stack.enter_context(running_gateway(loop_thread, credential=credential))
    env = agent_env(home, PLOVIK_WS_URL=gateway.url(ACCOUNT), PLOVIK_MCP_WS_URL=gateway.url(MCP),
                    PLOVIK_DEVICE_TOKEN=credential, PLOVIK_ACTIVITY_EVENTS="1")
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc = subprocess.Popen([AGENT_BINARY], env=env, stdin=subprocess.DEVNULL, stdout=write_end,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    stack.callback(proc.wait)
    stack.callback(lambda: proc.poll() is None and os.kill(proc.pid, signal.SIGKILL))
    gateway.next_event(MCP, "open")
    reply = gateway.request({"type": "fs_request", "id": "0" * 36, "mode": "stat", "path": "/x"})
    assert '"error":"path not accessible"' in reply
    assert proc.poll() is None
