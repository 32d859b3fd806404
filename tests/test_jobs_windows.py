"""Shell jobs of the Windows agent under Wine: Windows PowerShell is the
test prefix's stand-in (it checks its switches and runs the text with
cmd.exe), so the commands here are cmd's. Each job's tree is a cmd that
starts another cmd running ping, found from Linux by a unique count in the
command line (Wine's processes are Linux processes)."""

from __future__ import annotations

import os
import signal
import time
import uuid

import pytest

from conftest import MCP, UNDER_WINE, wait_until
from test_jobs import data, live_processes_with, read_until_finished, request, write_settings
from test_jobs_load import wait_status

pytestmark = pytest.mark.skipif(not UNDER_WINE, reason="the Windows agent under Wine only")


def tree_command() -> tuple[str, str]:
    """A command whose tree is cmd -> cmd -> ping, and the marker of that tree."""
    count = str(100000 + uuid.uuid4().int % 800000)
    return f'cmd /d /c "ping -n {count} 127.0.0.1 >NUL" & ping -n {count} 127.0.0.1 >NUL', count


def start_tree(gateway) -> tuple[dict, str]:
    command, marker = tree_command()
    started = data(request(gateway, "process_start", command=command))
    wait_until(lambda: len(live_processes_with(marker)) >= 2, 10, "the job's tree")
    return started, marker


@pytest.fixture
def connected(start):
    gateway, agent, credential = start()
    gateway.next_event(MCP, "open")
    return gateway, agent, credential


def test_exec_gives_output_and_exit_codes(connected, home):
    gateway, _, _ = connected
    (home / "work").mkdir()
    rows = [
        ("echo text & exit 0", "completed", 0, "text"),
        ("echo failing & exit 3", "failed", 3, "failing"),
        ('echo "quoted" 100% ^& more', "completed", 0, '"quoted" 100% & more'),
        ("cd", "completed", 0, "Z:" + str(home / "work").replace("/", "\\")),
    ]
    for command, status, code, text in rows:
        result = data(request(gateway, "exec", command=command, cwd="work"))
        assert (result["status"], result["exitCode"]) == (status, code), command
        assert result["stdout"].strip() == text, command


def test_the_credential_never_reaches_a_command(connected):
    gateway, _, credential = connected
    result = data(request(gateway, "exec", command="set"))
    assert result["status"] == "completed", result
    assert credential not in result["stdout"]
    assert "PLOVIK_DEVICE_TOKEN" not in result["stdout"].upper()


def test_long_output_is_read_to_the_end(connected):
    gateway, _, _ = connected
    started = data(request(gateway, "process_start",
                           command="for /L %i in (1,1,2000) do @echo line %i"))
    text, final = read_until_finished(gateway, started["processId"])
    lines = text.split()
    assert final["status"] == "completed"
    assert text.count("line") == 2000 and lines[-1] == "2000"


def test_stop_removes_the_whole_tree(connected):
    gateway, _, _ = connected
    started, marker = start_tree(gateway)
    data(request(gateway, "process_stop", process_id=started["processId"]))
    wait_until(lambda: not live_processes_with(marker), 3, "no process of the tree left")
    assert wait_status(gateway, started["processId"], 5)["status"] == "cancelled"


def test_withdrawn_full_access_removes_the_whole_tree(connected, home):
    gateway, _, _ = connected
    _, marker = start_tree(gateway)
    write_settings(home, "restricted")
    wait_until(lambda: not live_processes_with(marker), 3, "no process of the tree left")


def test_interrupt_removes_every_tree_and_exits_cleanly(connected):
    gateway, agent, _ = connected
    markers = [start_tree(gateway)[1] for _ in range(2)]
    agent.interrupt(signal.SIGINT)
    wait_until(lambda: not any(live_processes_with(m) for m in markers), 3,
               "no process of any tree left")
    assert agent.wait_exit(10) == 0


def test_agent_killed_outright_leaves_no_tree(connected):
    gateway, agent, _ = connected
    _, marker = start_tree(gateway)
    os.kill(agent.pid, signal.SIGKILL)
    agent.wait_exit(10)
    wait_until(lambda: not live_processes_with(marker), 3, "no process of the tree left")


@pytest.mark.parametrize("how", ["process_stop", "sigint"])
def test_what_a_finished_job_left_running_is_stopped(connected, how):
    gateway, agent, _ = connected
    _, marker = tree_command()
    # The background ping outlives its shell; its outputs are the null device,
    # so the job's own output ends with the shell.
    started = data(request(gateway, "process_start",
                           command=f'start "" /b ping -n {marker} 127.0.0.1 >NUL 2>NUL & exit 0'))
    final = wait_status(gateway, started["processId"], 10)
    assert (final["status"], final["exitCode"]) == ("completed", 0)
    wait_until(lambda: live_processes_with(marker), 5, "the background child")
    if how == "process_stop":
        stopped = data(request(gateway, "process_stop", process_id=started["processId"]))
        assert (stopped["status"], stopped["stopRequested"]) == ("completed", False)
    else:
        agent.interrupt(signal.SIGINT)
    wait_until(lambda: not live_processes_with(marker), 3, "no process of the tree left")
    if how == "sigint":
        assert agent.wait_exit(10) == 0
