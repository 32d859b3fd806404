#!/usr/bin/python3
"""Benchmark of what protecting a job costs (not a test; numbers only).

Run:  /usr/bin/python3 bench/job_protection_bench.py [--agent build/ci/apps/agent/plovik-agent]
                                                      [--runs 200] [--nobody]

"exec" of `true`, timed from the request to the reply (which comes once the
job has ended), alternately with "protectFoldersFromJobs" true and false in
the settings (the agent reads them afresh for each request), so that both
kinds see the same machine. The difference of the medians is the cost of the
protection per job: the namespaces, the mounts, the Landlock domain. With
--nobody the agent runs as the nobody user.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import conftest  # noqa: E402
from gateway_requests import request  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=conftest.AGENT_BINARY)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--nobody", action="store_true")
    options = parser.parse_args()

    scratch = Path(tempfile.mkdtemp(prefix="plovik-protect-bench-"))
    scratch.chmod(0o755)
    binary = scratch / "plovik-agent"
    shutil.copy(options.agent, binary)
    binary.chmod(0o755)
    home = scratch / "home"
    settings = home / ".config" / "plovik" / "access-policy.json"
    settings.parent.mkdir(parents=True)
    settings.write_text('{"mode":"full"}')
    argv = [str(binary)]
    if options.nobody:
        subprocess.run(["chown", "-R", "nobody:nogroup", str(home)], check=True)
        argv = ["/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + argv
    loop = conftest.LoopThread()
    credential = conftest.new_credential()
    times: dict[bool, list[float]] = {True: [], False: []}
    try:
        with conftest.running_gateway(loop, credential=credential) as gateway:
            env = conftest.agent_env(home, PLOVIK_WS_URL=gateway.url(conftest.ACCOUNT),
                                     PLOVIK_MCP_WS_URL=gateway.url(conftest.MCP),
                                     PLOVIK_DEVICE_TOKEN=credential)
            conftest.AGENT_BINARY = argv[0]
            with conftest.running_agent(env, tuple(argv[1:])) as agent:
                gateway.next_event(conftest.MCP, "open")
                print(agent.lines("stderr")[-1])
                for i in range(options.runs * 2 + 10):
                    protect = i % 2 == 0
                    settings.write_text(json.dumps({"mode": "full",
                                                    "protectFoldersFromJobs": protect}))
                    began = time.perf_counter()
                    job = request(gateway, "exec", command="true")
                    took = time.perf_counter() - began
                    if job["status"] != "completed":
                        raise SystemExit(f"job ended {job['status']}: {job}")
                    if i >= 10:  # the first few warm the agent up
                        times[protect].append(took * 1000)
    finally:
        loop.close()
        shutil.rmtree(scratch, ignore_errors=True)

    def line(name: str, values: list[float]) -> str:
        values = sorted(values)
        p90 = values[int(len(values) * 0.9)]
        return f"{name:<12} median {statistics.median(values):6.2f} ms  p90 {p90:6.2f} ms"

    print(f"exec of `true`, {options.runs} each, interleaved, as "
          f"{'nobody' if options.nobody else 'root'}:")
    print(line("unprotected", times[False]))
    print(line("protected", times[True]))
    print(f"cost per job (difference of medians): "
          f"{statistics.median(times[True]) - statistics.median(times[False]):.2f} ms")


if __name__ == "__main__":
    main()
