#!/usr/bin/python3
"""Benchmark of shell-job output capture (not a test; numbers only).

Run:  /usr/bin/python3 bench/jobs_bench.py [--agent build/ci/apps/agent/plovik-agent]

1. Capture throughput: a job writes 2 GiB into the agent; the command itself
   takes the time from its start to the end of its writer (the agent has
   then read all but the last pipe-full), so no poll of the job's status is
   in the figure. The same shell line with `cat > /dev/null` as the reader is
   timed the same way, interleaved, three times each; the ratio is the
   reference time over the agent's. The agent's peak resident memory (VmHWM)
   is reported after a 20 MiB and after the 2 GiB runs.
2. Paging: 10,000,000 bytes pass through a job whose command reads a FIFO
   that this script fills only as fast as it pages them out with
   process_read, so nothing is dropped; the bytes delivered and the time are
   compared with the same FIFO stream read by `cat`.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import conftest  # noqa: E402
from gateway_requests import request  # noqa: E402

MIB = 1 << 20
PAGING_BYTES = 10_000_000
WINDOW = 192 * 1024   # bytes written ahead of the reader, below the 256 KiB ring


def peak_rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


# Nanoseconds before and after the writer, on standard error.
TIMED = 's=$(date +%s%N); head -c {size} /dev/zero{sink}; e=$(date +%s%N); echo $s $e >&2'


def timed(stderr: str) -> float:
    began, ended = (int(n) for n in stderr.split())
    return (ended - began) / 1e9


def capture(gateway, size: int) -> float:
    job = request(gateway, "process_start", command=TIMED.format(size=size, sink=""))
    while True:
        # Only the status matters here: the listing carries no output.
        listed = request(gateway, "process_list")["processes"]
        if next(p["status"] for p in listed if p["processId"] == job["processId"]) != "running":
            break
        time.sleep(0.05)
    page = request(gateway, "process_read", process_id=job["processId"],
                   stdout_cursor=str(size))
    assert page["status"] == "completed", page
    return timed(page["stderr"])


def raw_capture(size: int) -> float:
    done = subprocess.run(["/bin/sh", "-c", TIMED.format(size=size, sink=" | cat > /dev/null")],
                          check=True, capture_output=True, text=True)
    return timed(done.stderr)


def feed(fifo: Path, chunk: bytes, total: int, reader_at: list) -> None:
    with open(fifo, "wb", buffering=0) as out:
        written = 0
        while written < total:
            if reader_at is not None and written - reader_at[0] > WINDOW:
                time.sleep(0.0002)
                continue
            piece = chunk[: min(len(chunk), total - written)]
            out.write(piece)
            written += len(piece)


def paging(gateway, folder: Path) -> tuple[int, float, bool]:
    fifo = folder / "paging.fifo"
    os.mkfifo(fifo)
    chunk = (b"0123456789abcdef" * 4096)[:32768]
    reader_at = [0]
    job = request(gateway, "process_start", command=f"cat {fifo}")
    began = time.monotonic()
    writer = threading.Thread(target=feed, args=(fifo, chunk, PAGING_BYTES, reader_at))
    writer.start()
    delivered, cursor, truncated = 0, "0", False
    while True:
        page = request(gateway, "process_read", process_id=job["processId"],
                       stdout_cursor=cursor)
        delivered += len(page["stdout"].encode())
        truncated = truncated or page["stdoutTruncated"]
        cursor = page["stdoutCursor"]
        reader_at[0] = int(cursor)
        if page["status"] != "running" and not page["hasMore"]:
            break
    elapsed = time.monotonic() - began
    writer.join()
    os.unlink(fifo)
    return delivered, elapsed, truncated


def raw_paging(folder: Path) -> float:
    fifo = folder / "raw.fifo"
    os.mkfifo(fifo)
    chunk = (b"0123456789abcdef" * 4096)[:32768]
    began = time.monotonic()
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.DEVNULL)
    feed(fifo, chunk, PAGING_BYTES, None)
    reader.wait()
    elapsed = time.monotonic() - began
    os.unlink(fifo)
    return elapsed


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=str(ROOT / "build/ci/apps/agent/plovik-agent"))
    args = parser.parse_args()
    conftest.AGENT_BINARY = args.agent
    loop = conftest.LoopThread()
    with tempfile.TemporaryDirectory(prefix="plovik-bench-") as temporary:
        folder = Path(temporary)
        home = folder / "home"
        home.mkdir()
        with conftest.connected_agent(loop, home) as (gateway, agent, _):
            gateway.next_event(conftest.MCP, "open")
            capture(gateway, 20 * MIB)
            rss_small = peak_rss_kib(agent.pid)
            size = 2048 * MIB
            ratios = []
            for _ in range(3):
                raw = raw_capture(size)
                through_agent = capture(gateway, size)
                ratios.append(raw / through_agent)
                print(f"capture of 2 GiB: agent {2048 / through_agent:.0f} MiB/s "
                      f"({through_agent:.2f} s), cat {2048 / raw:.0f} MiB/s ({raw:.2f} s), "
                      f"ratio {raw / through_agent:.2f}")
            rss_large = peak_rss_kib(agent.pid)
            print(f"capture ratios: {', '.join(f'{r:.2f}' for r in ratios)}")
            print(f"agent peak RSS: {rss_small} KiB after 20 MiB, {rss_large} KiB after 3 x 2 GiB")
            raw_page = raw_paging(folder)
            delivered, paged, truncated = paging(gateway, folder)
            print(f"paging 10,000,000 bytes: delivered {delivered:,} bytes in {paged:.2f} s "
                  f"({delivered / paged / MIB:.1f} MiB/s), truncated {truncated}; "
                  f"cat of the same stream {raw_page:.2f} s")
    loop.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
