"""Shell jobs whose processes try to outlive every stop: daemons that are not
dumpable, commands that move themselves into another control group, a
member that SIGKILL cannot end yet, and what an agent killed outright left
in its groups."""

from __future__ import annotations

import os
import shutil
import signal
import tempfile
import time
import uuid
from pathlib import Path

import pytest

from conftest import MCP, wait_until
from test_jobs import data, live_processes_with, request, write_settings
from test_jobs_load import (STOPS, own_cgroup_folder, reaper, start_marked, stop_by,
                            stop_running_job, trees, wait_status)

assert reaper and trees  # fixtures, used by name

IS_ROOT = os.geteuid() == 0


def as_nobody_home() -> Path:
    folder = Path(tempfile.mkdtemp(prefix="plovik-nobody-"))
    folder.chmod(0o755)
    shutil.chown(folder, "nobody", "nogroup")
    return folder


@pytest.fixture(params=["contained", "followed", "followed as nobody"])
def every_tree(request, loop_thread, stack, home):
    """(gateway, agent, home): an agent that holds jobs in control groups
    where it can; one told to follow trees instead; and, when the tests run
    as root, one run as the user nobody, who may not read the environment
    of a process that is not dumpable (root may)."""
    from conftest import connected_agent
    variables, prefix = {}, ()
    if request.param != "contained":
        variables["PLOVIK_JOB_CGROUPS"] = "0"
    if request.param == "followed as nobody":
        if not IS_ROOT or shutil.which("setpriv") is None:
            pytest.skip("needs root and setpriv to run the agent as nobody")
        home = as_nobody_home()
        stack.callback(shutil.rmtree, home, True)
        prefix = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups")
    gateway, agent, _ = stack.enter_context(
        connected_agent(loop_thread, home, prefix=prefix, **variables))
    gateway.next_event(MCP, "open")
    return gateway, agent, home


# Three daemons that are not dumpable and leave the tree at once: ssh-agent,
# gpg-agent (where installed) and a process that says so itself, then forks
# twice.
NOT_DUMPABLE = (
    "python3 -c 'import ctypes, os, time\n"
    "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n"
    "if os.fork(): os._exit(0)\n"
    "os.setsid()\n"
    "if os.fork(): os._exit(0)\n"
    "time.sleep(300)' {marker}; ")
DAEMONS = [shell for shell, program in (
    ('ssh-agent -a "$HOME/{marker}.sock" >/dev/null; ', "ssh-agent"),
    ('mkdir -m 700 "$HOME/g{marker}"; '
     'gpg-agent --homedir "$HOME/g{marker}" --daemon >/dev/null 2>&1; ', "gpg-agent"))
    if shutil.which(program)] + [NOT_DUMPABLE]


@pytest.mark.parametrize("how", STOPS)
def test_daemons_that_are_not_dumpable_end_with_every_stop(every_tree, reaper, how):
    gateway, agent, home = every_tree
    marker, job = start_marked(gateway, reaper, "".join(DAEMONS) + "sleep {marker}")
    # The shell's command line holds the marker too.
    wait_until(lambda: len(live_processes_with(marker)) >= len(DAEMONS) + 2, 10,
               "the daemons and the shell's sleep")
    time.sleep(0.3)  # the daemons' parents are gone by now
    stop_running_job(how, gateway, agent, home, job["processId"], marker)


def contained_only(trees) -> None:
    gateway = trees[0]
    cgroup = data(request(gateway, "exec", command="cat /proc/self/cgroup"))["stdout"]
    if "/plovik-job-" not in cgroup:
        pytest.skip("the agent holds no job in a control group here")


def cgroup_mount() -> str:
    with open("/proc/self/mountinfo") as f:
        return next(line.split()[4] for line in f if " - cgroup2 " in line)


@pytest.fixture
def contained(start):
    gateway, agent, credential = start()
    gateway.next_event(MCP, "open")
    contained_only((gateway, agent))
    return gateway, agent, credential


# A process that moves itself into the job group's parent (the agent's own
# group), from an orphan of the job.
MOVER = ("G={mount}$(sed -n 's/^0:://p' /proc/self/cgroup); "
         "(sh -c 'echo $$ > \"$0\"/../cgroup.procs && exec sleep {marker}' \"$G\" &); "
         "sleep {marker}")


@pytest.mark.parametrize("how", STOPS)
def test_a_command_that_leaves_its_control_group_ends_with_every_stop(contained, home, reaper,
                                                                     how):
    gateway, agent, _ = contained
    marker, job = start_marked(gateway, reaper, MOVER.replace("{mount}", cgroup_mount()))
    wait_until(lambda: len(live_processes_with(marker)) >= 2, 5, "both sleeps")
    moved = [pid for pid in live_processes_with(marker)
             if "/plovik-job-" not in Path(f"/proc/{pid}/cgroup").read_text()]
    assert moved, "no process left the job's group"
    stop_by(how, gateway, agent, home, job["processId"], marker)
    if how == "restricted":
        write_settings(home, "full")


def job_groups(agent_pid: int) -> list[Path]:
    folder = own_cgroup_folder()
    return sorted(folder.glob(f"plovik-job-{agent_pid}-*")) if folder else []


# A job that makes a group below its own and moves a process into it.
NESTED = ("G={mount}$(sed -n 's/^0:://p' /proc/self/cgroup); mkdir \"$G/inner\"; "
          "sh -c 'echo $$ > \"$0\"/inner/cgroup.procs && exec sleep {marker}' \"$G\" & "
          "(setsid sleep {marker} >/dev/null 2>&1 &); sleep {marker}")


def test_groups_are_removed_nested_ones_first_also_those_of_an_agent_killed_outright(
        start, reaper):
    gateway, agent, _ = start()
    gateway.next_event(MCP, "open")
    contained_only((gateway, agent))
    nested = NESTED.replace("{mount}", cgroup_mount())
    # A running agent's nested group goes when its job is stopped.
    marker, job = start_marked(gateway, reaper, nested)
    wait_until(lambda: len(live_processes_with(marker)) >= 3, 5, "the job's sleeps")
    data(request(gateway, "process_stop", process_id=job["processId"]))
    wait_until(lambda: not job_groups(agent.pid), 5, "the job's groups removed")

    # Another agent's job, still running when that agent is killed outright:
    # the processes live on in the groups.
    kept, _ = start_marked(gateway, reaper, "sleep {marker}")
    other_gateway, killed, _ = start()
    other_gateway.next_event(MCP, "open")
    left, _ = start_marked(other_gateway, reaper, nested)
    wait_until(lambda: len(live_processes_with(left)) >= 3, 5, "the other job's sleeps")
    killed.interrupt(signal.SIGKILL)
    killed.wait_exit(5)
    time.sleep(0.5)
    if not live_processes_with(left):
        # Any agent started on this machine meanwhile (a test run beside
        # this one) ends them too.
        pytest.skip("another agent's start ended the leftovers first")
    assert job_groups(killed.pid)

    # The next agent ends them at its start, before any job, and spares the
    # groups of an agent still running.
    next_gateway, _, _ = start()
    next_gateway.next_event(MCP, "open")
    wait_until(lambda: not live_processes_with(left), 3, "the killed agent's leftovers gone")
    wait_until(lambda: not job_groups(killed.pid), 3, "its groups removed")
    assert live_processes_with(kept) and job_groups(agent.pid)


FREEZER = Path("/sys/fs/cgroup/freezer")


@pytest.fixture
def freezer():
    """A cgroup v1 freezer group of its own; thawed and removed afterwards."""
    if not IS_ROOT or not FREEZER.is_dir():
        pytest.skip("needs root and the cgroup v1 freezer")
    group = FREEZER / f"plovik-test-{uuid.uuid4().hex[:12]}"
    try:
        group.mkdir()
    except OSError as error:
        pytest.skip(f"cannot make a freezer group: {error}")
    yield group
    (group / "freezer.state").write_text("THAWED\n")
    for pid in (group / "tasks").read_text().split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass
    wait_until(lambda: not (group / "tasks").read_text().split(), 5, "the frozen process gone")
    group.rmdir()


def test_a_member_that_cannot_end_yet_holds_up_no_start_and_no_stop(trees, freezer, reaper):
    gateway, agent, _ = trees
    marker, job = start_marked(gateway, reaper,
                               "sleep {marker} >/dev/null 2>&1 & echo $!; wait")
    page = wait_until(lambda: (lambda p: p if p["stdout"] else None)(
        data(request(gateway, "process_read", process_id=job["processId"]))), 5, "the pid")
    (freezer / "tasks").write_text(page["stdout"])
    (freezer / "freezer.state").write_text("FROZEN\n")
    wait_until(lambda: (freezer / "freezer.state").read_text().strip() == "FROZEN", 5, "frozen")
    began = time.monotonic()
    data(request(gateway, "exec", command="true"))
    unhindered = time.monotonic() - began

    data(request(gateway, "process_stop", process_id=job["processId"]))
    began = time.monotonic()
    data(request(gateway, "exec", command="true"))
    during_kill = time.monotonic() - began
    print(f"exec: {unhindered * 1000:.1f} ms before the stop, {during_kill * 1000:.1f} ms after")
    assert during_kill < unhindered + 0.2
    assert wait_status(gateway, job["processId"], 5)["status"] == "cancelled"

    began = time.monotonic()
    agent.interrupt(signal.SIGINT)
    assert agent.wait_exit(10) == 0
    print(f"SIGINT with a frozen member: {time.monotonic() - began:.2f} s")
    assert time.monotonic() - began < 6
