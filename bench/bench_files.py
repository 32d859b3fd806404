#!/usr/bin/python3
"""File-operation benchmark of the Plovik agent (not a test).

    /usr/bin/python3 bench/bench_files.py [--agent PATH] [--rounds N]

Measures, side by side in one run on this machine:
  * the round trip of "stat" and of a 60 KiB "read" through the agent, against
    a bare WebSocket echo client answering the same requests with replies of
    the same sizes, through the same development gateway code;
  * "search" over a generated tree of 20,000 files in 1,000 folders, against
    `find` run as a process with the same depth and name filter.
Prints the medians and the ratios (targets: stat <= 1.2x, read <= 1.3x the
echo; search no slower than find). Uses the build/default agent by default.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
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


async def timed(call, rounds: int) -> list[float]:
    out = []
    for _ in range(rounds):
        start = time.perf_counter()
        await call()
        out.append(time.perf_counter() - start)
    return out


def request(fields: dict) -> dict:
    return {"type": "fs_request", "id": str(uuid.uuid4()), **fields}


async def start_agent(agent: str, home: Path, gateway: Gateway, credential: str):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
           "PLOVIK_WS_URL": gateway.url(ACCOUNT), "PLOVIK_MCP_WS_URL": gateway.url(MCP),
           "PLOVIK_DEVICE_TOKEN": credential}
    proc = await asyncio.create_subprocess_exec(
        agent, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    await gateway.next_event(MCP, 10, lambda e: e.kind == "open")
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


async def run(args: argparse.Namespace) -> int:
    with tempfile.TemporaryDirectory(prefix="plovik-bench-") as scratch:
        home = Path(scratch) / "home"
        tree = make_home(home)
        credential = "plovik_" + secrets.token_hex(20)

        agent_gateway = Gateway(credential)
        await agent_gateway.start()
        proc = await start_agent(args.agent, home, agent_gateway, credential)
        try:
            stat = {"mode": "stat", "path": "~/bench/small.txt"}
            read = {"mode": "read", "path": "~/bench/read.txt"}
            search = {"mode": "search", "path": "~/tree", "query": QUERY}
            sizes = {}
            for fields in (stat, read):
                reply = await agent_gateway.request(request(fields))
                assert '"ok":true' in reply, reply
                sizes[fields["mode"]] = len(reply.encode())
            search_reply = json.loads(await agent_gateway.request(request(search), 60))
            agent_matches = len(search_reply["data"]["matches"])

            results = {}
            for name, fields, rounds in (("stat", stat, args.rounds),
                                         ("read 60 KiB", read, args.rounds // 2)):
                results[name] = await timed(
                    lambda f=fields: agent_gateway.request(request(f)), rounds)
            results["search"] = await timed(
                lambda: agent_gateway.request(request(search), 60), args.search_rounds)
        finally:
            proc.terminate()
            await proc.wait()
            await agent_gateway.stop()

        echo_gateway = Gateway(credential)
        await echo_gateway.start()
        echo = await echo_client(echo_gateway, credential, sizes)
        try:
            echoes = {}
            for name, fields, rounds in (("stat", stat, args.rounds),
                                         ("read 60 KiB", read, args.rounds // 2)):
                echoes[name] = await timed(
                    lambda f=fields: echo_gateway.request(request(f)), rounds)
        finally:
            echo.terminate()
            await echo.wait()
            await echo_gateway.stop()

        find_command = ["find", str(tree), "-maxdepth", "5", "-iname", f"*{QUERY}*"]
        find_matches = len(subprocess.run(find_command, capture_output=True, text=True,
                                          check=True).stdout.splitlines())

        def run_find() -> None:
            subprocess.run(find_command, stdout=subprocess.DEVNULL, check=True)

        find_times = []
        for _ in range(args.search_rounds):
            start = time.perf_counter()
            run_find()
            find_times.append(time.perf_counter() - start)

    print(f"machine: {os.cpu_count()} logical processors; medians over "
          f"{args.rounds} stat, {args.rounds // 2} read, {args.search_rounds} search rounds")
    print(f"{'case':<14}{'agent us':>12}{'baseline us':>14}{'ratio':>8}  target")
    for name, target in (("stat", 1.2), ("read 60 KiB", 1.3)):
        a, e = median_us(results[name]), median_us(echoes[name])
        print(f"{name:<14}{a:>12.0f}{e:>14.0f}{a / e:>8.2f}  <= {target} x echo "
              f"(reply {sizes['stat' if name == 'stat' else 'read']} bytes)")
    a, f = median_us(results["search"]), median_us(find_times)
    print(f"{'search':<14}{a:>12.0f}{f:>14.0f}{a / f:>8.2f}  <= 1.0 x find "
          f"({agent_matches} matches, find {find_matches})")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", default=str(ROOT / "build/default/apps/agent/plovik-agent"))
    parser.add_argument("--rounds", type=int, default=2000)
    parser.add_argument("--search-rounds", type=int, default=30)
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
