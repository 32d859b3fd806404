"""The agent against peers and hosts that misbehave: a gateway that floods and
never reads, one that never answers, slow name look-ups, a host that never
reads standard output, a hostile request, and the promises around them
(status files, preview hiding)."""

from __future__ import annotations

import contextlib
import json
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import NamedTuple

import pytest
import websockets

from conftest import (ACCOUNT, AGENT_BINARY, EVENT_TAG, MCP, SANITIZED, agent_env, new_credential,
                      running_agent, running_gateway, status_file, wait_until)
from raw_gateway import RawGateway, flood, hold

REQUEST_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
HEARTBEAT = "heartbeat"

SLOW_LOOKUP_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Delays every look-up of "localhost" by SLOW_LOOKUP_SECONDS. */
int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **res) {
  int (*real)(const char *, const char *, const struct addrinfo *, struct addrinfo **) =
      dlsym(RTLD_NEXT, "getaddrinfo");
  const char *delay = getenv("SLOW_LOOKUP_SECONDS");
  if (node && delay && strcmp(node, "localhost") == 0) sleep((unsigned)atoi(delay));
  return real(node, service, hints, res);
}
"""


@pytest.fixture(scope="session")
def slow_lookup(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("shim")
    source = folder / "slow_lookup.c"
    source.write_text(SLOW_LOOKUP_SOURCE)
    library = folder / "slow_lookup.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"],
                   check=True)
    return library


@pytest.fixture
def raw_gateways():
    made = []

    def make(*args, **kwargs) -> RawGateway:
        made.append(RawGateway(*args, **kwargs))
        return made[-1]
    yield make
    for gateway in made:
        gateway.stop()


def stat_request(n: int) -> str:
    return json.dumps({"type": "fs_request", "id": f"{n:036d}", "mode": "stat", "path": "/"})


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_interrupt_ends_agent_stuck_writing_to_a_gateway_that_never_reads(
        loop_thread, home, stack, raw_gateways, signum):
    credential = new_credential()
    gateway = stack.enter_context(running_gateway(loop_thread, credential=credential))
    stalled = threading.Event()
    flooder = raw_gateways(flood(stat_request, stalled), receive_buffer=4096)
    agent = stack.enter_context(running_agent(agent_env(
        home, PLOVIK_WS_URL=gateway.url(ACCOUNT), PLOVIK_MCP_WS_URL=flooder.url(),
        PLOVIK_DEVICE_TOKEN=credential)))
    assert stalled.wait(30), "the agent kept reading"
    wait_until(lambda: status_file(home, MCP).exists(), 5, "mcp status file")
    agent.interrupt(signum)
    started = time.monotonic()
    assert agent.wait_exit(10) == 0
    assert time.monotonic() - started < 10
    for channel in (ACCOUNT, MCP):
        assert not status_file(home, channel).exists(), channel


def test_interrupt_while_the_gateway_never_answers_the_upgrade(home, stack, raw_gateways):
    silent = raw_gateways(hold, upgrade=False)
    agent = stack.enter_context(running_agent(agent_env(
        home, PLOVIK_WS_URL=silent.url(path="/agent/ws"), PLOVIK_DEVICE_TOKEN=new_credential())))
    wait_until(lambda: silent.accepted, 5, "the TCP connection")
    agent.interrupt()
    started = time.monotonic()
    assert agent.wait_exit(10) == 0
    # The attempt's own limit is 30 s: the interrupt must end it at once.
    assert time.monotonic() - started < 3


def test_interrupt_during_a_slow_look_up_ends_the_agent_and_connects_nothing(
        home, stack, raw_gateways, slow_lookup):
    listener = raw_gateways(hold)
    agent = stack.enter_context(running_agent(agent_env(
        home, PLOVIK_WS_URL=listener.url("localhost", "/agent/ws"),
        PLOVIK_DEVICE_TOKEN=new_credential(), LD_PRELOAD=str(slow_lookup),
        SLOW_LOOKUP_SECONDS="10")))
    time.sleep(0.5)  # the look-up is under way
    agent.interrupt()
    started = time.monotonic()
    assert agent.wait_exit(10) == 0
    assert time.monotonic() - started < 3
    assert listener.accepted == [], "a connection left after the interrupt"


def test_slow_look_up_on_one_channel_does_not_hold_up_the_other(
        loop_thread, home, stack, slow_lookup):
    credential = new_credential()
    gateway = stack.enter_context(running_gateway(loop_thread, credential=credential))
    started = time.monotonic()
    agent = stack.enter_context(running_agent(agent_env(
        home, PLOVIK_WS_URL=gateway.url(ACCOUNT),
        PLOVIK_MCP_WS_URL=gateway.url(MCP).replace("127.0.0.1", "localhost"),
        PLOVIK_DEVICE_TOKEN=credential, LD_PRELOAD=str(slow_lookup), SLOW_LOOKUP_SECONDS="3")))
    gateway.next_event(ACCOUNT, "open", timeout=5)
    assert time.monotonic() - started < 2, "account channel waited for the mcp look-up"
    assert gateway.events(MCP, "open") == [], "mcp connected before its look-up ended"
    gateway.next_event(MCP, "open", timeout=10)
    assert time.monotonic() - started >= 3


def test_host_that_never_reads_standard_output_does_not_stop_the_channel(
        loop_thread, home, stack):
    credential = new_credential()
    gateway = stack.enter_context(running_gateway(loop_thread, credential=credential))
    env = agent_env(home, PLOVIK_WS_URL=gateway.url(ACCOUNT), PLOVIK_MCP_WS_URL=gateway.url(MCP),
                    PLOVIK_DEVICE_TOKEN=credential, PLOVIK_ACTIVITY_EVENTS="1")
    proc = subprocess.Popen([AGENT_BINARY], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    stack.callback(lambda: proc.poll() is None and os.kill(proc.pid, signal.SIGKILL))
    gateway.next_event(MCP, "open")
    # Two event lines a request: far more than the pipe holds.
    for n in range(1500):
        reply = gateway.request(json.loads(stat_request(n)), timeout=2)
        assert f'"id":"{n:036d}"' in reply, n
    last = gateway.next_event(MCP, "text", timeout=12)
    while last.data != HEARTBEAT:
        last = gateway.next_event(MCP, "text", timeout=12)
    following = gateway.next_event(MCP, "text", timeout=12)
    assert following.data == HEARTBEAT
    assert following.at - last.at < 10.6
    os.kill(proc.pid, signal.SIGINT)
    assert proc.wait(15) == 0
    proc.stdout.close()


def peak_memory_kib(pid: int) -> int:
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"VmHWM:\s+(\d+) kB", status)[1])


HOSTILE_VALUES = {
    "two million nested arrays": "[" * 2_000_000 + "]" * 2_000_000,
    "two million values": "[" + ",".join(["0"] * 2_000_000) + "]",
}


@pytest.mark.parametrize("name", HOSTILE_VALUES)
def test_hostile_request_costs_no_more_than_a_few_times_its_size(loop_thread, home, stack, name):
    credential = new_credential()
    gateway = stack.enter_context(running_gateway(loop_thread, credential=credential))
    agent = stack.enter_context(running_agent(agent_env(
        home, PLOVIK_WS_URL=gateway.url(ACCOUNT), PLOVIK_MCP_WS_URL=gateway.url(MCP),
        PLOVIK_DEVICE_TOKEN=credential)))
    gateway.next_event(MCP, "open")
    hostile = ('{"type":"fs_request","id":"%s","mode":"stat","x":' % REQUEST_ID
               + HOSTILE_VALUES[name] + "}")
    assert len(hostile) < 4 * 1024 * 1024
    gateway.send(MCP, hostile)
    closed = gateway.next_event(MCP, "closed", timeout=10)
    assert closed.data == 1006, "refused like text that is not JSON"
    assert gateway.next_event(MCP, "open", timeout=5).connection == 2
    assert agent.proc.poll() is None
    if not SANITIZED:
        assert peak_memory_kib(agent.pid) < 64 * 1024


def test_status_file_exists_only_while_the_connection_lasts(loop_thread, home, stack):
    credential = new_credential()
    gateway = stack.enter_context(running_gateway(loop_thread, credential=credential))
    stack.enter_context(running_agent(agent_env(
        home, PLOVIK_WS_URL=gateway.url(ACCOUNT), PLOVIK_MCP_WS_URL=gateway.url(MCP),
        PLOVIK_DEVICE_TOKEN=credential)))
    wait_until(lambda: status_file(home, MCP).exists(), 5, "mcp status file")
    gateway.abort(MCP)
    # The retry comes a second later; the file must be gone before it.
    wait_until(lambda: not status_file(home, MCP).exists(), 0.9, "mcp status file removed")
    assert status_file(home, ACCOUNT).exists(), "the other channel is untouched"


class PreviewRow(NamedTuple):
    name: str
    path: str
    hidden: bool


def test_preview_hides_the_loaded_credential(loop_thread, home, stack, tmp_path):
    # No hiding word and no long run of word characters: only the agent's
    # knowledge of its own credential can hide it.
    credential = "ab.cd.ef.gh.ij.kl.mn.op.qr.st.uv.wx.yz"
    details = tmp_path / "details"
    details.write_text("on")
    gateway = stack.enter_context(running_gateway(loop_thread, credential=credential))
    agent = stack.enter_context(running_agent(agent_env(
        home, PLOVIK_WS_URL=gateway.url(ACCOUNT), PLOVIK_MCP_WS_URL=gateway.url(MCP),
        PLOVIK_DEVICE_TOKEN=credential, PLOVIK_ACTIVITY_EVENTS="1",
        PLOVIK_ACTIVITY_DETAILS_FILE=str(details))))
    gateway.next_event(MCP, "open")
    rows = [PreviewRow("plain path", "/srv/notes.txt", False),
            PreviewRow("credential in the path", f"/srv/{credential.upper()}/x", True)]
    for row in rows:
        gateway.request({"type": "fs_request", "id": REQUEST_ID, "mode": "stat",
                         "path": row.path})

    def begins() -> list:
        return [json.loads(e) for e in agent.events() if '"running"' in e]
    wait_until(lambda: len(begins()) == len(rows), 5, "begin events")
    for row, event in zip(rows, begins()):
        assert event.get("previewHidden", False) == row.hidden, row.name
        assert ("preview" in event) == (not row.hidden), row.name


def test_message_over_4_mib_is_the_one_refusal_closed_with_a_code(start):
    """The agent closes with 1009 (message too big) for a message over the
    limit, unlike every other refusal, which drops the connection without a
    Close frame; the channel then reconnects."""
    gateway, _, _ = start()
    gateway.next_event(MCP, "open")
    # The agent may close while the message is still being sent.
    with contextlib.suppress(websockets.exceptions.ConnectionClosed):
        gateway.send(MCP, "x" * (4 * 1024 * 1024 + 1))
    assert gateway.next_event(MCP, "closed", timeout=10).data == 1009
    gateway.send(ACCOUNT, "not a confirmation")
    assert gateway.next_event(ACCOUNT, "closed", timeout=10).data == 1006
    gateway.next_event(MCP, "open", timeout=10)
