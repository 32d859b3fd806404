#!/usr/bin/python3
"""Cost of what finished jobs leave running (not a test; numbers only).

Run:  /usr/bin/python3 bench/jobs_leftovers.py [--agent A] [--followed] [--jobs 100]
                                               [--processes 10]

JOBS finished jobs each leave PROCESSES sleeping orphans (`(setsid sleep &)`).
Once their number stops changing, on one agent: its CPU over 5 idle seconds, the round trip of "stat"
(median of 20) and of "process_start" (median of 5); the switch to
"restricted" ending a running job (it also ends the leftovers); the
leftovers made again, and the time from SIGINT to the agent's exit, with
what outlived it. --followed sets PLOVIK_JOB_CGROUPS=0.
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import conftest  # noqa: E402
from gateway_requests import request  # noqa: E402
from test_jobs import live_processes_with, new_marker, write_settings  # noqa: E402

LEFT = "for i in $(seq {count}); do (setsid sleep {marker} >/dev/null 2>&1 &); done"


def timed(call) -> float:
    began = time.monotonic()
    call()
    return time.monotonic() - began


def cpu_ticks(pid: int) -> int:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wait_gone(marker: str, limit: float) -> float:
    began = time.monotonic()
    while live_processes_with(marker) and time.monotonic() - began < limit:
        time.sleep(0.01)
    return time.monotonic() - began


def leave(gateway, jobs: int, processes: int, marker: str) -> float:
    began = time.monotonic()
    for _ in range(jobs):
        request(gateway, "exec", wait=120, command=LEFT.format(count=processes, marker=marker))
    return time.monotonic() - began


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=str(ROOT / "build/ci/apps/agent/plovik-agent"))
    parser.add_argument("--followed", action="store_true")
    parser.add_argument("--jobs", type=int, default=100)
    parser.add_argument("--processes", type=int, default=10)
    args = parser.parse_args()
    conftest.AGENT_BINARY = args.agent
    variables = {"PLOVIK_JOB_CGROUPS": "0"} if args.followed else {}
    loop = conftest.LoopThread()
    markers = []
    try:
        with tempfile.TemporaryDirectory() as scratch:
            home = Path(scratch)
            with conftest.connected_agent(loop, home, **variables) as (gateway, agent, _):
                gateway.next_event(conftest.MCP, "open")
                marker = new_marker()
                markers.append(marker)
                setup = leave(gateway, args.jobs, args.processes, marker)
                # Trees beyond the agent's cap are killed beside the jobs'
                # ends: the idle figures are taken once that is done.
                settled = time.monotonic() + 30
                while time.monotonic() < settled:
                    left = len(live_processes_with(marker))
                    time.sleep(1)
                    if len(live_processes_with(marker)) == left:
                        break
                before = cpu_ticks(agent.pid)
                time.sleep(5)
                cpu = (cpu_ticks(agent.pid) - before) / os.sysconf("SC_CLK_TCK") / 5 * 100
                finishes = []
                stats = [timed(lambda: request(gateway, "stat", wait=120, path="/"))
                         for _ in range(20)]
                starts = []
                for _ in range(5):
                    job = {}
                    starts.append(timed(lambda: job.update(
                        request(gateway, "process_start", wait=120, command="true"))))
                    ended = time.monotonic()
                    while request(gateway, "process_read", wait=120,
                                  process_id=job["processId"])["status"] == "running":
                        time.sleep(0.01)
                    finishes.append(time.monotonic() - ended)
                running = new_marker()
                markers.append(running)
                request(gateway, "process_start", wait=120, command=f"sleep {running}")
                while not live_processes_with(running):
                    time.sleep(0.01)
                write_settings(home, "restricted")
                denied = wait_gone(running, 30)
                leftovers_denied = wait_gone(marker, 30)
                write_settings(home, "full")
                again = new_marker()
                markers.append(again)
                leave(gateway, args.jobs, args.processes, again)
                left_again = len(live_processes_with(again))
                began = time.monotonic()
                agent.interrupt(signal.SIGINT)
                agent.wait_exit(60)
                interrupt = time.monotonic() - began
                survivors = len(live_processes_with(again))
        print(f"mode {'followed' if args.followed else 'contained'}, {args.jobs} x "
              f"{args.processes}: setup {setup:.1f} s, {left} left running")
        print(f"  agent CPU while idle: {cpu:.1f} %")
        print(f"  stat median {statistics.median(stats) * 1000:.1f} ms, "
              f"max {max(stats) * 1000:.1f} ms")
        print(f"  process_start median {statistics.median(starts) * 1000:.1f} ms, "
              f"max {max(starts) * 1000:.1f} ms")
        print(f"  a quick job seen finished {statistics.median(finishes) * 1000:.1f} ms "
              f"after its start (median)")
        print(f"  restricted: the running job gone after {denied:.2f} s, "
              f"the leftovers after {leftovers_denied:.2f} s more")
        print(f"  SIGINT with {left_again} left running: exit after {interrupt:.2f} s, "
              f"{survivors} outlived it")
    finally:
        for marker in markers:
            for pid in live_processes_with(marker):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        loop.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
