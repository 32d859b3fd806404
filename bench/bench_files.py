#!/usr/bin/python3
"""File-operation benchmark of the Plovik agent (not a test).

    /usr/bin/python3 bench/bench_files.py [--agent PATH ...] [--blocks N]

Measures on this machine, all sides in one run and interleaved (blocks of
requests to each side, in a fresh random order every round, so that a change
of load while the run lasts touches every side alike):
  * the round trip of "stat" and of a 60 KiB "read" through each agent,
    against a bare WebSocket echo client answering the same requests with
    replies of the same sizes, through the same development gateway code;
  * "search" over a generated tree of 20,000 files in 1,000 folders, against
    `find` run as a process with the same depth and name filter;
  * each agent's start-up to the end of `--startup-smoke`, and its resident
    memory once both channels are up and before any request.
Prints the medians and the ratios (targets: stat <= 1.2x, read <= 1.3x the
echo; search no slower than find). Give --agent twice to compare two builds
in the same run; the build/ci agent is the default.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import secrets
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

import websockets  # noqa: E402

from dev_gateway import ACCOUNT, MCP, Gateway  # noqa: E402

READ_BYTES = 60 * 1024
TREE_TOP, TREE_MID, TREE_LEAF, FILES_PER_FOLDER = 10, 10, 10, 20   # 1,000 leaf folders
QUERY = "Needle"


def make_home(home: Path) -> Path:
    (home / "bench").mkdir(parents=True)
    (home / "bench" / "small.txt").write_text("small\n")
    (home / "bench" / "read.txt").write_text(("0123456789abcde\n" * (READ_BYTES // 16)))
    tree = home / "tree"
    count = 0
    for a in range(TREE_TOP):
        for b in range(TREE_MID):
            for c in range(TREE_LEAF):
                leaf = tree / f"top{a}" / f"mid{b}" / f"leaf{c}"
                leaf.mkdir(parents=True)
                for f in range(FILES_PER_FOLDER):
                    # One file in 400 matches: 50 matches, under the limit of
                    # 100, so the whole tree is walked.
                    name = f"needle-{count}.txt" if count % 400 == 0 else f"file-{count}.dat"
                    (leaf / name).touch()
                    count += 1
    return tree


def request(fields: dict) -> dict:
    return {"type": "fs_request", "id": str(uuid.uuid4()), **fields}


async def start_agent(agent: str, home: Path, gateway: Gateway, credential: str):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
           "PLOVIK_WS_URL": gateway.url(ACCOUNT), "PLOVIK_MCP_WS_URL": gateway.url(MCP),
           "PLOVIK_DEVICE_TOKEN": credential}
    proc = await asyncio.create_subprocess_exec(
        agent, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    for channel in (MCP, ACCOUNT):
        await gateway.next_event(channel, 10, lambda e: e.kind == "open")
    return proc


async def echo_peer(url: str, credential: str, sizes: dict[str, int]) -> None:
    """Connects as the agent would and answers each request with a reply of
    the size the agent gives for that operation; runs in a process of its
    own, like the agent, so both sides cross the same process boundary."""
    ws = await websockets.connect(url, compression=None, max_size=None,
                                  extra_headers={"Authorization": "Bearer " + credential})
    async for message in ws:
        if message == "ready":
            continue
        value = json.loads(message)
        head = '{"id":"%s","ok":true,"type":"fs_result","pad":"' % value["id"]
        size = sizes[value["mode"]]
        await ws.send(head + "x" * max(0, size - len(head) - 2) + '"}')


async def echo_client(gateway: Gateway, credential: str,
                      sizes: dict[str, int]) -> asyncio.subprocess.Process:
    proc = await asyncio.create_subprocess_exec(
        sys.executable, __file__, "--echo-peer", gateway.url(MCP), credential, json.dumps(sizes))
    await gateway.next_event(MCP, 10, lambda e: e.kind == "open")
    return proc


def median_us(samples: list[float]) -> float:
    return statistics.median(samples) * 1e6


def resident_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def startup_times(agents: list[str], runs: int) -> dict[str, list[float]]:
    """`--startup-smoke` of every agent, interleaved run by run."""
    times: dict[str, list[float]] = {agent: [] for agent in agents}
    for _ in range(runs):
        for agent in random.sample(agents, len(agents)):
            start = time.perf_counter()
            subprocess.run([agent, "--startup-smoke"], stdout=subprocess.DEVNULL, check=True)
            times[agent].append(time.perf_counter() - start)
    return times


class Side:
    """One peer answering requests through a gateway of its own: an agent,
    or the echo client."""

    def __init__(self, name: str, credential: str) -> None:
        self.name = name
        self.gateway = Gateway(credential)
        self.proc: asyncio.subprocess.Process | None = None
        self.samples: dict[str, list[float]] = {}

    async def call(self, case: str, fields: dict, timeout: float = 10.0) -> None:
        start = time.perf_counter()
        reply = await self.gateway.request(request(fields), timeout)
        self.samples.setdefault(case, []).append(time.perf_counter() - start)
        assert '"ok":true' in reply, (self.name, reply[:200])

    async def stop(self) -> None:
        """Also when the process has ended already, so that every side is stopped."""
        if self.proc is not None and self.proc.returncode is None:
            try:
                self.proc.terminate()
            except ProcessLookupError:
                pass
            await self.proc.wait()
        await self.gateway.stop()


async def interleave(sides: list[Side], cases: list[tuple[str, dict, int]], blocks: int,
                     extra: dict[str, callable] | None = None) -> None:
    """`blocks` rounds; in each, every side runs a block of every case, the
    blocks of one round in random order."""
    for _ in range(blocks):
        work = [(side, case) for side in sides for case in cases]
        work += [(None, (name, None, 1)) for name in (extra or {})]
        random.shuffle(work)
        for side, (name, fields, size) in work:
            for _ in range(size):
                if side is None:
                    extra[name]()
                else:
                    await side.call(name, fields, 60)


async def run(args: argparse.Namespace) -> int:
    agents = args.agent or [str(ROOT / "build/ci/apps/agent/plovik-agent")]
    with tempfile.TemporaryDirectory(prefix="plovik-bench-") as scratch:
        home = Path(scratch) / "home"
        tree = make_home(home)
        credential = "plovik_" + secrets.token_hex(20)
        stat = {"mode": "stat", "path": "~/bench/small.txt"}
        read = {"mode": "read", "path": "~/bench/read.txt"}
        search = {"mode": "search", "path": "~/tree", "query": QUERY}

        sides = [Side(f"agent {i + 1}", credential) for i in range(len(agents))]
        echo = Side("echo", credential)
        resident = {}
        try:
            sizes = {}
            for side, agent in zip(sides, agents):
                await side.gateway.start()
                side.proc = await start_agent(agent, home, side.gateway, credential)
                # Both channels are up; the greeting's status writes settle first.
                await asyncio.sleep(0.5)
                resident[side.name] = resident_kib(side.proc.pid)
                for fields in (stat, read):
                    reply = await side.gateway.request(request(fields))
                    assert '"ok":true' in reply, reply
                    sizes[fields["mode"]] = len(reply.encode())
                search_reply = json.loads(await side.gateway.request(request(search), 60))
                agent_matches = len(search_reply["data"]["matches"])
            await echo.gateway.start()
            echo.proc = await echo_client(echo.gateway, credential, sizes)

            await interleave(sides + [echo], [("stat", stat, args.block),
                                              ("read 60 KiB", read, args.block // 2)],
                             args.blocks)

            find_command = ["find", str(tree), "-maxdepth", "5", "-iname", f"*{QUERY}*"]
            find_matches = len(subprocess.run(find_command, capture_output=True, text=True,
                                              check=True).stdout.splitlines())
            find_times: list[float] = []

            def run_find() -> None:
                start = time.perf_counter()
                subprocess.run(find_command, stdout=subprocess.DEVNULL, check=True)
                find_times.append(time.perf_counter() - start)

            await interleave(sides, [("search", search, 1)], args.search_rounds,
                             {"find": run_find})
        finally:
            for side in sides + [echo]:
                await side.stop()
        starts = startup_times(agents, args.startup_runs)

    print(f"machine: {len(os.sched_getaffinity(0))} usable logical processors; medians over "
          f"{args.blocks} interleaved rounds of {args.block} stat and {args.block // 2} read "
          f"per side; {args.search_rounds} search and find rounds")
    for i, (side, agent) in enumerate(zip(sides, agents)):
        print(f"agent {i + 1}: {agent}")
        print(f"  {'case':<14}{'agent us':>12}{'baseline us':>14}{'ratio':>8}  target")
        for name, target in (("stat", 1.2), ("read 60 KiB", 1.3)):
            a, e = median_us(side.samples[name]), median_us(echo.samples[name])
            print(f"  {name:<14}{a:>12.0f}{e:>14.0f}{a / e:>8.2f}  <= {target} x echo "
                  f"(reply {sizes['stat' if name == 'stat' else 'read']} bytes)")
        a, f = median_us(side.samples["search"]), median_us(find_times)
        print(f"  {'search':<14}{a:>12.0f}{f:>14.0f}{a / f:>8.2f}  <= 1.0 x find "
              f"({agent_matches} matches, find {find_matches})")
        print(f"  start-up to --startup-smoke done: {median_us(starts[agent]) / 1000:.2f} ms; "
              f"idle resident memory, both channels up: {resident[side.name] / 1024:.1f} MiB; "
              f"binary {os.path.getsize(agent) / 1e6:.1f} MB")
    if len(sides) > 1:
        for name in ("stat", "read 60 KiB", "search"):
            ratios = " ".join(f"{median_us(s.samples[name]) / median_us(sides[0].samples[name]):.2f}"
                              for s in sides[1:])
            print(f"{name}: agent 2.. against agent 1: {ratios}")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", action="append",
                        help="an agent binary; repeat to compare builds (default build/ci)")
    parser.add_argument("--blocks", type=int, default=30, help="interleaved rounds")
    parser.add_argument("--block", type=int, default=50,
                        help="stat requests per side and round (reads: half as many)")
    parser.add_argument("--search-rounds", type=int, default=20)
    parser.add_argument("--startup-runs", type=int, default=100)
    parser.add_argument("--echo-peer", nargs=3, metavar=("URL", "CREDENTIAL", "SIZES"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.echo_peer:
        url, credential, sizes = args.echo_peer
        asyncio.run(echo_peer(url, credential, json.loads(sizes)))
        return 0
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
