"""Shell jobs over the MCP channel: exec, process_start, list, read, stop, the
limits, the access re-check, the tree kill and the stop of all jobs."""

from __future__ import annotations

import json
import os
import signal
import time
import uuid
from pathlib import Path
import pytest

from conftest import MCP, wait_until


def request(gateway, mode: str, timeout: float = 10.0, **arguments) -> dict:
    message = {"type": "fs_request", "id": str(uuid.uuid4()), "mode": mode, **arguments}
    reply = json.loads(gateway.request(message, timeout))
    assert reply["id"] == message["id"] and reply["type"] == "fs_result", reply
    return reply


def data(reply: dict) -> dict:
    assert reply["ok"] is True, reply
    return reply["data"]


def read_until_finished(gateway, process_id: str, timeout: float = 20.0) -> tuple[str, dict]:
    """Pages through stdout by cursor until the job has finished and nothing is left."""
    text, cursor = "", "0"
    deadline = time.monotonic() + timeout
    while True:
        page = data(request(gateway, "process_read", process_id=process_id,
                            stdout_cursor=cursor))
        assert int(page["stdoutCursor"]) >= int(cursor), "cursor went back"
        text += page["stdout"]
        cursor = page["stdoutCursor"]
        if page["status"] != "running" and not page["hasMore"]:
            return text, page
        assert time.monotonic() < deadline, f"job still running: {page}"
        if not page["hasMore"]:
            time.sleep(0.1)


def write_settings(home: Path, mode: str) -> None:
    settings = home / ".config" / "plovik" / "access-policy.json"
    settings.parent.mkdir(parents=True, exist_ok=True)
    temporary = settings.with_suffix(".tmp")
    temporary.write_text(json.dumps({"mode": mode}))
    os.replace(temporary, settings)


EXITING = 0x4  # the kernel's "on its way out" flag in /proc/PID/stat


def live_processes_with(marker: str) -> list[int]:
    """Pids of processes whose command line holds `marker`, leaving out
    zombies and processes already on their way out (killed, not yet gone:
    they run nothing more)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if marker.encode() in cmdline and fields[0] != "Z" and not int(fields[6]) & EXITING:
            found.append(int(entry))
    return found


def new_marker() -> str:
    """A number for `sleep` that no other process uses: the marker in the
    command lines of a test's descendants."""
    return f"{1000 + uuid.uuid4().int % 8000}.{uuid.uuid4().int % 10**6:06d}"


@pytest.fixture
def connected(start):
    gateway, agent, credential = start()
    gateway.next_event(MCP, "open")
    return gateway, agent, credential


def test_exec_reports_the_outcome_of_quick_commands(connected):
    gateway, _, _ = connected
    cases = [
        ("prints a line", "echo hello", "completed", 0, "hello\n", ""),
        ("exits 3", "echo oops >&2; exit 3", "failed", 3, "", "oops\n"),
    ]
    for name, command, status, code, stdout, stderr in cases:
        result = data(request(gateway, "exec", command=command))
        assert (result["status"], result["exitCode"]) == (status, code), name
        assert (result["stdout"], result["stderr"]) == (stdout, stderr), name
        assert result["hasMore"] is False, name
        assert result["durationLimitSeconds"] == 86400, name


def test_exec_of_a_long_command_answers_running_then_reads_to_the_end(connected):
    gateway, _, _ = connected
    began = time.monotonic()
    result = data(request(gateway, "exec",
                          command="for i in 1 2 3 4 5; do echo line $i; sleep 2; done"))
    waited = time.monotonic() - began
    assert result["status"] == "running" and result["exitCode"] is None, result
    assert 1.5 < waited < 4.5, waited
    text, final = read_until_finished(gateway, result["processId"])
    assert text == "".join(f"line {i}\n" for i in range(1, 6))
    assert (final["status"], final["exitCode"]) == ("completed", 0)


def test_stdin_is_empty_and_cwd_is_used(connected, home):
    gateway, _, _ = connected
    (home / "work").mkdir()
    result = data(request(gateway, "exec", command="cat; pwd", cwd="work"))
    assert result["stdout"] == f"{home}/work\n"
    assert result["status"] == "completed"


def test_child_gets_no_credential_and_no_agent_descriptor(connected):
    gateway, _, credential = connected
    result = data(request(gateway, "exec", command="env; echo fds; ls /proc/self/fd"))
    assert result["status"] == "completed", result
    stdout = result["stdout"]
    assert credential not in stdout
    assert "PLOVIK_DEVICE_TOKEN" not in stdout
    fds = stdout.split("fds\n", 1)[1].split()
    # ls itself opens one descriptor to read the folder.
    assert sorted(fds)[:3] == ["0", "1", "2"] and len(fds) <= 4, fds


def test_limits_running_and_registry(connected):
    gateway, _, _ = connected
    marker = new_marker()
    long_ids = []
    for _ in range(4):
        reply = request(gateway, "process_start", command=f"sleep {marker}")
        long_ids.append(data(reply)["processId"])
    refused = request(gateway, "process_start", command="true")
    assert refused["ok"] is False
    assert refused["error"] == "too many running processes (limit 4)"
    assert len(data(request(gateway, "process_list"))["processes"]) == 4

    data(request(gateway, "process_stop", process_id=long_ids[0]))
    wait_until(lambda: data(request(gateway, "process_read", process_id=long_ids[0]))
               ["status"] == "cancelled", 5, "the stopped job")
    quick_ids = []
    for _ in range(13):
        result = data(request(gateway, "exec", command="true"))
        assert result["status"] == "completed", result
        quick_ids.append(result["processId"])
    listing = data(request(gateway, "process_list"))
    assert len(listing["processes"]) == 16
    assert (listing["runningLimit"], listing["retentionSeconds"]) == (4, 3600)

    # The 17th job evicts the finished job that ended first: the stopped one.
    data(request(gateway, "exec", command="true"))
    evicted = request(gateway, "process_read", process_id=long_ids[0])
    assert evicted["error"] == "unknown or expired process; use the same device_id"
    assert len(data(request(gateway, "process_list"))["processes"]) == 16
    for process_id in long_ids[1:]:
        data(request(gateway, "process_stop", process_id=process_id))
    wait_until(lambda: not live_processes_with(marker), 5, "the sleeps to end")


def test_process_read_cursors_and_errors(connected):
    gateway, _, _ = connected
    result = data(request(gateway, "exec", command="printf abcdef"))
    process_id = result["processId"]
    assert result["stdoutCursor"] == "6"
    rows = [
        ("from +2", {"stdout_cursor": "+2"}, {"stdout": "cdef", "stdoutCursor": "6"}),
        ("leading zeros", {"stdout_cursor": "0004"}, {"stdout": "ef"}),
        ("at the end", {"stdout_cursor": "6"}, {"stdout": "", "hasMore": False}),
        ("past the end", {"stdout_cursor": "7"}, "output cursor exceeds available bytes"),
        ("a number", {"stdout_cursor": 1}, "cursor must be a non-negative decimal string"),
        ("negative", {"stdout_cursor": "-1"}, "cursor must be a non-negative decimal string"),
        ("blank", {"stderr_cursor": " 1"}, "cursor must be a non-negative decimal string"),
        ("too big", {"stdout_cursor": "18446744073709551616"},
         "cursor must be a non-negative decimal string"),
    ]
    for name, cursors, expected in rows:
        reply = request(gateway, "process_read", process_id=process_id, **cursors)
        if isinstance(expected, str):
            assert reply.get("error") == expected, name
            continue
        for key, value in expected.items():
            assert data(reply)[key] == value, name
    assert request(gateway, "process_read")["error"] == "missing process_id"
    unknown = request(gateway, "process_read", process_id=str(uuid.uuid4()), stdout_cursor="x")
    assert unknown["error"] == "unknown or expired process; use the same device_id"


def test_invalid_utf8_and_split_characters_come_out_whole(connected):
    gateway, _, _ = connected
    # A euro sign written in two halves with a pause between them: no page
    # may show it broken while the job runs.
    result = data(request(gateway, "process_start",
                          command=r"printf 'a\342\202'; sleep 1.5; printf '\254b\377'"))
    text, final = read_until_finished(gateway, result["processId"])
    assert text == "a\u20acb\ufffd"
    assert final["status"] == "completed"


def test_stop_kills_descendants_that_left_the_group(connected):
    gateway, _, _ = connected
    cases = [
        ("grandchild", "sh -c 'sleep {m}; true' & sleep {m}"),
        ("setsid grandchild", "setsid sleep {m} & sleep {m}"),
        ("daemon double fork", "(setsid sh -c 'sleep {m} & exit' &); sleep {m}"),
    ]
    for name, command in cases:
        marker = new_marker()
        started = data(request(gateway, "process_start", command=command.format(m=marker)))
        wait_until(lambda: len(live_processes_with(marker)) >= 2, 5, f"{name}: processes")
        time.sleep(0.2)  # let the daemon's parents exit, so it is an orphan
        stopped = data(request(gateway, "process_stop", process_id=started["processId"]))
        assert stopped["stopRequested"] is True, name
        final = wait_until(
            lambda: (lambda page: page if page["status"] != "running" else None)(
                data(request(gateway, "process_read", process_id=started["processId"]))),
            5, f"{name}: the job to end")
        assert (final["status"], final["exitCode"]) == ("cancelled", None), name
        wait_until(lambda: not live_processes_with(marker), 3, f"{name}: no descendant left")


def test_stopping_one_job_leaves_another_jobs_orphans(connected):
    gateway, _, _ = connected
    mine, other = new_marker(), new_marker()
    first = data(request(gateway, "process_start",
                         command=f"(setsid sh -c 'sleep {mine} & exit' &); sleep {mine}"))
    second = data(request(gateway, "process_start",
                          command=f"(setsid sh -c 'sleep {other} & exit' &); sleep {other}"))
    wait_until(lambda: len(live_processes_with(mine)) >= 2
               and len(live_processes_with(other)) >= 2, 5, "both trees")
    time.sleep(0.3)  # the daemons' short-lived parents have gone by now
    others = set(live_processes_with(other))
    data(request(gateway, "process_stop", process_id=first["processId"]))
    wait_until(lambda: not live_processes_with(mine), 5, "the first tree to end")
    assert set(live_processes_with(other)) == others
    data(request(gateway, "process_stop", process_id=second["processId"]))
    wait_until(lambda: not live_processes_with(other), 5, "the second tree to end")


def test_settings_withdrawn_stops_a_job_with_denied(connected, home):
    gateway, _, _ = connected
    marker = new_marker()
    started = data(request(gateway, "process_start", command=f"sleep {marker}"))
    time.sleep(1.2)  # a check with no settings file (full access) lets it run on
    assert data(request(gateway, "process_read", process_id=started["processId"]))[
        "status"] == "running"
    write_settings(home, "restricted")
    withdrawn = time.monotonic()

    # While restricted the gateway cannot look; the process itself shows it.
    wait_until(lambda: not live_processes_with(marker), 5, "the job to be stopped")
    assert time.monotonic() - withdrawn < 2.5
    reply = request(gateway, "process_list")
    assert reply["error"] == "shell requires Full Access in local Plovik settings"
    write_settings(home, "full")
    final = wait_until(
        lambda: (lambda page: page if page["status"] != "running" else None)(
            data(request(gateway, "process_read", process_id=started["processId"]))),
        3, "the final status")
    assert (final["status"], final["exitCode"]) == ("denied", None)
    assert not live_processes_with(marker)


def test_sigint_stops_every_job_before_the_close(connected):
    gateway, agent, _ = connected
    marker = new_marker()
    for command in (f"sleep {marker}", f"(setsid sh -c 'sleep {marker} & exit' &); sleep {marker}",
                    f"sh -c 'sleep {marker}' & sleep {marker}"):
        data(request(gateway, "process_start", command=command))
    wait_until(lambda: len(live_processes_with(marker)) >= 5, 5, "all descendants")
    agent.interrupt(signal.SIGINT)
    closed = gateway.next_event(MCP, "closed", timeout=10)
    assert not live_processes_with(marker), "a descendant outlived the Close frame"
    assert closed is not None
    assert agent.wait_exit(10) == 0


def test_concurrent_jobs_with_floods_keep_the_channel_alive(connected):
    gateway, _, _ = connected
    started = [data(request(gateway, "process_start",
                            command="head -c 3000000 /dev/zero | tr '\\0' x; echo; echo done >&2"))
               for _ in range(4)]
    for job in started:
        wait_until(lambda: data(request(gateway, "process_read", process_id=job["processId"]))
                   ["status"] != "running", 20, "a flood to end")
        final = data(request(gateway, "process_read", process_id=job["processId"],
                             stdout_cursor="2999000"))
        assert final["status"] == "completed"
        assert final["stdoutTruncated"] is False
        assert final["stdout"] == "x" * 1000 + "\n"
        assert final["stderr"] == "done\n"
        assert int(final["stdoutCursor"]) == 3000001
