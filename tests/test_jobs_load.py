"""Shell jobs under real load: commands that write as fast as they can, trees
that fork away from every stop, processes a finished job leaves running, the
agent's own memory and descriptors over many jobs, and what a command
inherits."""

from __future__ import annotations

import os
import signal
import time
from pathlib import Path

import pytest

from conftest import ACCOUNT, MCP, SANITIZED, wait_until
from test_jobs import data, live_processes_with, new_marker, request, write_settings


def children_of(pid: int) -> list[int]:
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(child) for child in f.read().split()]
        except OSError:
            continue
    return found


def state_of(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""


def command_of(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def zombie_children(pid: int) -> list[int]:
    return [child for child in children_of(pid) if state_of(child) == "Z"]


def status_line(pid: int, name: str) -> str:
    with open(f"/proc/{pid}/status") as f:
        return next(line.split(":", 1)[1].strip() for line in f if line.startswith(name + ":"))


def gone_and_staying_gone(marker: str, within: float, then: float = 1.0) -> None:
    """No process carries the marker within `within` s, nor for `then` s after."""
    wait_until(lambda: not live_processes_with(marker), within, f"every process of {marker} gone")
    deadline = time.monotonic() + then
    while time.monotonic() < deadline:
        assert not live_processes_with(marker), "a process came back after the stop"


@pytest.fixture
def reaper():
    """Markers whose processes are killed (by pid) after the test, should a
    test fail with some of them still alive."""
    markers: list[str] = []
    yield markers
    for _ in range(50):
        pids = [pid for marker in markers for pid in live_processes_with(marker)]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


@pytest.fixture
def connected(start):
    gateway, agent, credential = start()
    gateway.next_event(MCP, "open")
    return gateway, agent, credential


@pytest.fixture(params=["contained", "followed"])
def trees(request, start):
    """An agent that holds each job in a control group where it can, and one
    told to follow trees by parentage and marks instead."""
    variables = {"PLOVIK_JOB_CGROUPS": "0"} if request.param == "followed" else {}
    gateway, agent, credential = start(**variables)
    gateway.next_event(MCP, "open")
    return gateway, agent, credential


def wait_status(gateway, process_id: str, timeout: float) -> dict:
    return wait_until(
        lambda: (lambda page: page if page["status"] != "running" else None)(
            data(request(gateway, "process_read", process_id=process_id))),
        timeout, "the job to end")


def stop_by(how: str, gateway, agent, home: Path, process_id: str, marker: str) -> bool:
    """Stops the job the given way and checks that nothing of it is left;
    true when the agent was told to end (and has ended with status 0)."""
    if how == "process_stop":
        data(request(gateway, "process_stop", process_id=process_id))
    elif how == "restricted":
        write_settings(home, "restricted")
    else:
        agent.interrupt(signal.SIGINT)
    gone_and_staying_gone(marker, 3)
    if how != "sigint":
        return False
    assert agent.wait_exit(10) == 0
    return True


STOPS = ["process_stop", "restricted", "sigint"]


def stop_running_job(how: str, gateway, agent, home: Path, process_id: str, marker: str) -> None:
    """stop_by for a running job, then its final status: "cancelled" after
    "process_stop", "denied" after the settings withdrew "full" mode."""
    if stop_by(how, gateway, agent, home, process_id, marker):
        return
    if how == "restricted":
        write_settings(home, "full")
    expected = "cancelled" if how == "process_stop" else "denied"
    assert wait_status(gateway, process_id, 5)["status"] == expected


def start_marked(gateway, reaper: list, template: str) -> tuple[str, dict]:
    """Starts the command with a fresh marker for {marker}: (marker, snapshot)."""
    marker = new_marker()
    reaper.append(marker)
    return marker, data(request(gateway, "process_start",
                                command=template.replace("{marker}", marker)))


def test_four_fast_writers_stall_no_reply_heartbeat_stop_or_interrupt(connected, reaper):
    gateway, agent, _ = connected
    marker = new_marker()
    reaper.append(marker)
    opened = gateway.events(MCP, "open")[-1].at
    jobs = [data(request(gateway, "process_start",
                         command=f"timeout 60 cat /dev/zero {marker}"))["processId"]
            for _ in range(4)]
    # Under the sanitizers the span is shorter; it still covers a heartbeat.
    span = 12 if SANITIZED else 25
    until = time.monotonic() + span
    while time.monotonic() < until:
        data(request(gateway, "stat", timeout=1.0, path="/"))
    beats = [event.at for event in gateway.events(MCP, "text") if event.data == "heartbeat"]
    stamps = [opened] + beats + [time.monotonic()]
    assert beats, "no heartbeat while the writers ran"
    assert max(b - a for a, b in zip(stamps, stamps[1:])) <= 12, stamps

    for process_id in jobs:
        stopped = data(request(gateway, "process_stop", process_id=process_id))
        assert stopped["stopRequested"] is True
    for process_id in jobs:
        assert wait_status(gateway, process_id, 3)["status"] == "cancelled"
    wait_until(lambda: not live_processes_with(marker), 3, "the writers gone")
    agent.interrupt(signal.SIGINT)
    assert agent.wait_exit(5) == 0


CHAIN = ("perl -MPOSIX -e 'for(1..3000){$p=fork; exit 0 if $p; POSIX::setsid()} "
         "exec \"sleep\",\"{marker}\"' & sleep {marker}")


@pytest.mark.parametrize("how", STOPS)
def test_a_chain_that_forks_and_leaves_its_session_is_stopped(trees, home, reaper, how):
    gateway, agent, _ = trees
    marker, job = start_marked(gateway, reaper, CHAIN)
    wait_until(lambda: len(live_processes_with(marker)) >= 2, 5, "the chain under way")
    stop_running_job(how, gateway, agent, home, job["processId"], marker)


LEFTOVERS = ("sleep {marker} & nohup sleep {marker} >/dev/null 2>&1 & "
             "(setsid sleep {marker} &); exit 0")


@pytest.mark.parametrize("how", STOPS)
def test_what_a_finished_job_left_running_is_stopped(trees, home, reaper, how):
    gateway, agent, _ = trees
    marker, job = start_marked(gateway, reaper, LEFTOVERS)
    final = wait_status(gateway, job["processId"], 10)
    assert (final["status"], final["exitCode"]) == ("completed", 0)
    assert len(live_processes_with(marker)) == 3, "a background child ended with its shell"
    if stop_by(how, gateway, agent, home, job["processId"], marker):
        return
    # Nothing of the job stays a zombie of the agent, with no job running.
    wait_until(lambda: not zombie_children(agent.pid), 3, "the agent's zombies reaped")
    if how == "restricted":
        write_settings(home, "full")
    page = data(request(gateway, "process_read", process_id=job["processId"]))
    assert (page["status"], page["exitCode"]) == ("completed", 0)


def test_a_stop_of_a_finished_job_reports_it_unchanged(connected, reaper):
    gateway, _, _ = connected
    marker, job = start_marked(gateway, reaper, "(setsid sleep {marker} &); exit 0")
    wait_status(gateway, job["processId"], 10)
    stopped = data(request(gateway, "process_stop", process_id=job["processId"]))
    assert (stopped["status"], stopped["stopRequested"]) == ("completed", False)
    gone_and_staying_gone(marker, 3)


def test_orphans_are_reaped_while_no_job_runs(trees):
    gateway, agent, _ = trees
    # 200 children whose parent exits at once: each is handed to the agent.
    job = data(request(gateway, "exec", command="for i in $(seq 200); do (sleep 0.5 &); done"))
    assert wait_status(gateway, job["processId"], 10)["status"] == "completed"
    # Only the job's own processes count: a sanitizer's symbolizer is a
    # child of the agent too.
    wait_until(lambda: not [child for child in children_of(agent.pid)
                            if command_of(child) in ("sh", "sleep")
                            and state_of(child) in ("Z", "S")], 5,
               "the adopted orphans ended and reaped")


def own_cgroup_folder() -> Path | None:
    """Where this process's cgroup v2 folder is, when it may make groups there."""
    with open("/proc/self/cgroup") as f:
        own = next((line[3:].strip() for line in f if line.startswith("0::")), None)
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split() for line in f if " - cgroup2 " in line]
    if own is None or not mounts:
        return None
    folder = Path(mounts[0][4] + (own if own != "/" else ""))
    return folder if os.access(folder, os.W_OK) else None


def test_each_job_runs_in_a_group_of_its_own_where_the_agent_can_make_one(trees):
    gateway, agent, _ = trees
    result = data(request(gateway, "exec", command="cat /proc/self/cgroup"))
    contained = "/plovik-job-" in result["stdout"]
    with open(f"/proc/{agent.pid}/environ", "rb") as f:
        followed = b"PLOVIK_JOB_CGROUPS=0" in f.read().split(b"\0")
    print(f"trees contained: {contained}")
    assert contained == (not followed and own_cgroup_folder() is not None), result


def test_a_command_starts_with_default_signals_in_a_session_of_its_own(connected):
    gateway, agent, _ = connected
    # The shell itself reads its masks (exec): a command it waits for would
    # show the masks the shell reset for it.
    result = data(request(gateway, "exec", command=(
        "ps -o sid= -p $$; ps -o sid= -p $PPID; "
        "exec grep -E '^Sig(Ign|Blk):' /proc/self/status")))
    lines = result["stdout"].split("\n")
    masks = dict(line.split() for line in lines[2:4])
    assert masks == {"SigBlk:": "0" * 16, "SigIgn:": "0" * 16}, result["stdout"]
    assert int(lines[0]) == result["pid"], "the shell leads a session of its own"
    assert int(lines[1]) != int(lines[0])
    assert status_line(agent.pid, "SigIgn") != "0000000000000000", "the agent ignores SIGPIPE"


def test_exec_waits_two_seconds(connected):
    gateway, _, _ = connected
    quick = data(request(gateway, "exec", command="sleep 1.2; echo done"))
    assert (quick["status"], quick["stdout"]) == ("completed", "done\n")
    slow = data(request(gateway, "exec", command="sleep 2.8; echo done"))
    assert slow["status"] == "running", "exec waited longer than two seconds"


def test_settings_are_looked_at_every_second(connected, home, reaper):
    gateway, _, _ = connected
    # A period of three seconds would miss the deadline most of the time;
    # three tries in a row tell the periods apart.
    for _ in range(3):
        marker = new_marker()
        reaper.append(marker)
        data(request(gateway, "process_start", command=f"sleep {marker}"))
        wait_until(lambda: live_processes_with(marker), 5, "the job to run")
        write_settings(home, "restricted")
        wait_until(lambda: not live_processes_with(marker), 1.8, "the denial")
        write_settings(home, "full")


def test_a_held_back_partial_character_is_not_more(connected):
    gateway, _, _ = connected
    job = data(request(gateway, "process_start", command="printf 'a\\342\\202'; sleep 3"))
    page = wait_until(
        lambda: (lambda p: p if p["stdoutCursor"] == "1" else None)(
            data(request(gateway, "process_read", process_id=job["processId"]))),
        5, "the first byte")
    assert (page["status"], page["stdout"], page["hasMore"]) == ("running", "a", False)
    again = data(request(gateway, "process_read", process_id=job["processId"],
                         stdout_cursor="1"))
    assert (again["stdout"], again["stdoutCursor"], again["hasMore"]) == ("", "1", False)


def test_the_shell_dies_with_an_agent_killed_outright(connected, reaper):
    gateway, agent, _ = connected
    marker = new_marker()
    reaper.append(marker)
    job = data(request(gateway, "process_start", command=f"sleep {marker}"))
    agent.interrupt(signal.SIGKILL)
    agent.wait_exit(5)
    wait_until(lambda: not state_of(job["pid"]) or state_of(job["pid"]) == "Z", 3,
               "the shell to end with the agent")


def resident_bytes(pid: int) -> int:
    return int(status_line(pid, "VmRSS").split()[0]) * 1024


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' own memory hides the agent's")
def test_memory_and_descriptors_stay_flat_over_many_jobs(connected, home):
    gateway, agent, _ = connected
    (home / "soak").mkdir()
    (home / "soak" / "notes.txt").write_text("two words\n")

    def cycle(i: int) -> None:
        data(request(gateway, "stat", path="~/soak/notes.txt"))
        data(request(gateway, "list", path="~/soak"))
        data(request(gateway, "read", path="~/soak/notes.txt"))
        data(request(gateway, "write", path=f"~/soak/f{i % 8}.txt", content=f"two {i}\n"))
        data(request(gateway, "edit", path=f"~/soak/f{i % 8}.txt", old="two", new="2"))
        data(request(gateway, "search", path="~/soak", query="two"))
        job = data(request(gateway, "exec", command=f"echo {i}"))
        data(request(gateway, "process_read", process_id=job["processId"]))

    for i in range(100):
        cycle(i)
    start_fds = descriptors(agent.pid)
    start_rss = resident_bytes(agent.pid)
    samples = []
    for i in range(100, 1500):
        cycle(i)
        if i % 100 == 0:
            samples.append(resident_bytes(agent.pid))
    print(f"soak: rss {start_rss} -> {resident_bytes(agent.pid)}, fds {start_fds} -> "
          f"{descriptors(agent.pid)}, samples {samples}")
    assert max(samples) < 32 * 1024 * 1024, samples
    wait_until(lambda: descriptors(agent.pid) <= start_fds, 3, "the descriptors back")
    # Flat: the last samples do not climb over the first ones.
    assert max(samples[-4:]) <= max(samples[:4]) + 2 * 1024 * 1024, samples


def test_a_stop_of_one_finished_job_spares_another_jobs_leftovers(trees, reaper):
    gateway, _, _ = trees
    mine, first = start_marked(gateway, reaper, "(setsid sleep {marker} &); exit 0")
    other, second = start_marked(gateway, reaper, "(setsid sleep {marker} &); exit 0")
    for job in (first, second):
        wait_status(gateway, job["processId"], 10)
    data(request(gateway, "process_stop", process_id=first["processId"]))
    gone_and_staying_gone(mine, 3)
    assert live_processes_with(other), "the other job's leftover was killed"


@pytest.mark.parametrize("how", ["sigint", "401"])
def test_leftovers_end_before_the_close_frame_and_with_a_refused_credential(trees, reaper, how):
    gateway, agent, _ = trees
    marker, job = start_marked(gateway, reaper,
                               "(setsid sleep {marker} >/dev/null 2>&1 &); exit 0")
    wait_status(gateway, job["processId"], 10)
    assert live_processes_with(marker)
    if how == "sigint":
        agent.interrupt(signal.SIGINT)
        gateway.next_event(MCP, "closed", timeout=10)
        assert not live_processes_with(marker), "a leftover outlived the Close frame"
        return
    gateway.refuse_next(ACCOUNT, 401)
    gateway.abort(ACCOUNT)
    agent.wait_line("stderr", "Plovik account authorization rejected (HTTP 401); "
                    "retrying only that channel.", timeout=10)
    gone_and_staying_gone(marker, 3)


def test_an_orphan_no_tree_claims_is_reaped_when_it_ends_after_the_last_tree(trees):
    gateway, agent, _ = trees
    # An orphan that cleared its environment, whose job is gone, ends 2.5 s
    # later: the watch still collects it.
    job = data(request(gateway, "exec", command="(env -i setsid /bin/sleep 2.5 &); exit 0"))
    assert wait_status(gateway, job["processId"], 10)["status"] == "completed"
    time.sleep(2.5)
    wait_until(lambda: not [child for child in children_of(agent.pid)
                            if command_of(child) == "sleep"], 4, "the orphan reaped")


LEFT_RUNNING = "for i in 1 2 3 4 5 6 7 8 9 10; do setsid sleep {marker} >/dev/null 2>&1 & done"


def timed(call) -> float:
    began = time.monotonic()
    call()
    return time.monotonic() - began


@pytest.mark.parametrize("how", ["restricted", "sigint"])
def test_a_hundred_jobs_left_running_slow_nothing_down(trees, home, reaper, how):
    gateway, agent, _ = trees
    marker = new_marker()
    reaper.append(marker)
    for _ in range(100):
        data(request(gateway, "exec", command=LEFT_RUNNING.replace("{marker}", marker)))
    left = len(live_processes_with(marker))
    stat = sorted(timed(lambda: data(request(gateway, "stat", path="/"))) for _ in range(5))[2]
    start = sorted(timed(lambda: data(request(gateway, "process_start", command="true")))
                   for _ in range(3))[1]
    print(f"{left} left running: stat {stat * 1000:.1f} ms, process_start {start * 1000:.1f} ms")
    assert left >= 640, "fewer left running than the cap keeps"
    assert stat < 0.05 and start < 0.2
    if how == "restricted":
        running, _ = start_marked(gateway, reaper, "sleep {marker}")
        wait_until(lambda: live_processes_with(running), 5, "the job to run")
        write_settings(home, "restricted")
        wait_until(lambda: not live_processes_with(running), 2, "the denial")
        wait_until(lambda: not live_processes_with(marker), 3, "the leftovers gone")
        write_settings(home, "full")
        return
    began = time.monotonic()
    agent.interrupt(signal.SIGINT)
    assert agent.wait_exit(10) == 0
    print(f"SIGINT: {time.monotonic() - began:.2f} s")
    assert time.monotonic() - began < 6
    assert not live_processes_with(marker)
