"""Each reply leaves as one WebSocket frame in large socket writes, however
large: seen from inside, by tracing the agent's own writes to its socket."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import conftest
from conftest import MCP

CONTROL = "\x01" * 253  # six bytes each once escaped in JSON


def can_trace() -> bool:
    """strace is there and may attach to a process that started it."""
    if shutil.which("strace") is None:
        return False
    script = ("strace -qq -o /dev/null -p $$ & tracer=$!; i=0; "
              "while ! grep -q 'TracerPid:[[:space:]]*[1-9]' /proc/$$/status; do "
              "i=$((i+1)); [ $i -gt 100 ] && { kill $tracer; exit 1; }; sleep 0.05; done")
    try:
        return subprocess.run(["sh", "-c", script], capture_output=True,
                              timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def control_tree(home: Path, prefix: int, tail: int) -> str:
    """A folder whose search for "m" gives 100 matches, each path long and full
    of control characters; gives the root as a request path."""
    root = home
    for name in ("a", "b", "c"):
        root = root / (name + CONTROL[:prefix])
    chain = root
    for depth in range(1, 5):
        chain = chain / (f"m{depth}" + CONTROL[:prefix])
    chain.mkdir(parents=True)
    for i in range(96):
        (chain / (f"m{i:03d}" + CONTROL[:tail])).write_text("")
    return str(root)


# A write as the trace shows it: the system call, its first bytes, the size.
WRITE = re.compile(r'^\d+\s+(?:write|sendmsg|sendto|writev)\((\d+), .*?"((?:\\x[0-9a-f]{2})*)"'
                   r'.*= (\d+)$')


def socket_writes(trace: Path, at_least: int) -> list:
    """(first bytes, size) of every write of at least `at_least` bytes."""
    out = []
    for line in trace.read_text(errors="replace").splitlines():
        match = WRITE.match(line)
        if match and int(match.group(3)) >= at_least:
            out.append((bytes.fromhex(match.group(2).replace("\\x", "")), int(match.group(3))))
    return out


def frame_payload_length(head: bytes) -> int:
    """The payload length a client frame header announces (FIN and text
    opcode required)."""
    assert head[0] == 0x81, f"not a whole text frame: first byte {head[0]:#x}"
    length = head[1] & 0x7F
    if length == 126:
        return int.from_bytes(head[2:4], "big")
    if length == 127:
        return int.from_bytes(head[2:10], "big")
    return length


@pytest.mark.skipif(not can_trace(), reason="needs strace allowed to trace its child")
@pytest.mark.parametrize("prefix, tail, over_a_mebibyte", [(253, 250, True), (110, 200, False)])
def test_a_large_reply_is_one_frame_in_large_writes(start, home, tmp_path, monkeypatch, prefix,
                                                    tail, over_a_mebibyte):
    root = control_tree(home, prefix, tail)
    trace = tmp_path / "trace"
    wrapper = tmp_path / "agent-traced"
    # The tracer attaches to the wrapper, which then becomes the agent: the
    # agent keeps its own process id and so gets the console interrupt.
    # (The leak checker of a sanitized build cannot run while traced.)
    wrapper.write_text(
        "#!/bin/sh\n"
        "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n"
        "strace -f -qq -xx -s 10 -o \"$TRACE\" -e trace=write,writev,sendto,sendmsg "
        "-e signal=none -p $$ &\n"
        "while ! grep -q 'TracerPid:[[:space:]]*[1-9]' /proc/$$/status; do sleep 0.05; done\n"
        f"exec \"{conftest.AGENT_BINARY}\" \"$@\"\n")
    wrapper.chmod(0o755)
    monkeypatch.setattr(conftest, "AGENT_BINARY", str(wrapper))
    gateway, _, _ = start(TRACE=str(trace))
    gateway.next_event(MCP, "open")
    reply = gateway.request({"type": "fs_request", "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
                             "mode": "search", "path": root, "query": "m"})
    found = len(json.loads(reply)["data"]["matches"])
    size = len(reply.encode())
    del reply  # a megabyte of control characters is no help in a failure report
    assert found == 100
    if over_a_mebibyte:
        assert size > 1024 * 1024, "beyond a common 1 MiB frame limit"
    else:
        assert 400 * 1024 < size < 1024 * 1024
    writes = socket_writes(trace, 4096)
    # The reply's frame: its header announces the whole message.
    heads = [w for w in writes if w[0][:1] == b"\x81" and frame_payload_length(w[0]) == size]
    assert len(heads) == 1, [(h.hex(), n) for h, n in writes]
    # The frame is handed to the system whole: each write takes what the
    # socket accepts at once (64 KiB on loopback here), never a small buffer's
    # worth at a time.
    sizes = [n for _, n in socket_writes(trace, 1)]
    reply_writes = sizes[sizes.index(heads[0][1]):]
    reply_writes = reply_writes[:next(i for i in range(len(reply_writes))
                                      if sum(reply_writes[:i + 1]) >= size) + 1]
    assert sum(reply_writes) / len(reply_writes) >= 16 * 1024, reply_writes
