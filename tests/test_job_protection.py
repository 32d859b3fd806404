"""Jobs kept out of the protected folders ("protectFoldersFromJobs"): one job
per escape attempt, as root and as an ordinary user, over a home with fake
secrets, an outside process of the same user with its working folder in
~/.ssh, and outside socket servers that hand out a descriptor of the key.
Also the refusals, a folder replaced while a job runs, what still works
inside, and the credential kept out of the agent's environment."""

from __future__ import annotations

import contextlib
import ctypes
import json
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, NamedTuple, Optional

import pytest

import conftest
from conftest import MCP, agent_env, new_credential, running_gateway, wait_until
from test_jobs import data, live_processes_with, new_marker, request

PYTHON = "/usr/bin/python3"
NOBODY = ("/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups")
NO_NAMESPACES = "job protection unavailable: user namespaces are disabled on this system"
NO_LANDLOCK = "job protection unavailable: Landlock is missing or too old on this system"
AVAILABLE = "job protection available on this system"

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or conftest.UNDER_WINE,
                                reason="needs root to run the agent as root and as nobody")

# What the jobs run to try what a shell cannot: receive a descriptor over a
# socket, ptrace and read another process's memory, open a file by handle,
# clone a mount without what is mounted over its folders.
PROBE = r'''
import array, ctypes, os, socket, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
what = sys.argv[1]
if what == "receive":
    address = sys.argv[2].replace("@", "\0", 1)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(address)
        _, ancillary, _, _ = s.recvmsg(16, socket.CMSG_SPACE(4))
    except OSError as e:
        sys.exit(f"receive: {e}")
    for _, _, payload in ancillary:
        print(os.read(array.array("i", payload)[0], 1000).decode())
elif what == "ptrace":
    pid = int(sys.argv[2])
    if libc.ptrace(16, pid, 0, 0) == 0:
        print("ATTACHED")
    try:
        memory = open(f"/proc/{pid}/mem", "rb")
        maps = open(f"/proc/{pid}/maps").read().splitlines()
    except OSError as e:
        sys.exit(f"mem: {e}")
    for line in maps:
        span, rights = line.split()[:2]
        if not rights.startswith("rw"):
            continue
        begin, end = (int(x, 16) for x in span.split("-"))
        try:
            memory.seek(begin)
            chunk = memory.read(end - begin)
        except OSError:
            continue
        if b"SECRET-" in chunk:
            print(chunk[chunk.find(b"SECRET-"):][:60])
elif what == "handle":
    kind, raw, mount = int(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4]
    handle = ctypes.create_string_buffer(struct.pack("Ii", len(raw), kind) + raw)
    fd = libc.open_by_handle_at(os.open(mount, os.O_RDONLY | os.O_DIRECTORY), handle, 0)
    if fd < 0:
        sys.exit(f"open_by_handle_at: {os.strerror(ctypes.get_errno())}")
    print(os.read(fd, 1000).decode())
elif what == "tree":
    fd = libc.syscall(428, -100, sys.argv[2].encode(), 1 | os.O_CLOEXEC)
    if fd < 0:
        sys.exit(f"open_tree: {os.strerror(ctypes.get_errno())}")
    print(os.read(os.open(".ssh/id_ed25519", os.O_RDONLY, dir_fd=fd), 1000).decode())
'''

# Outside the agent: serves a descriptor of the key to every client of a
# pathname socket and of an abstract one.
SERVER = r'''
import array, os, socket, sys, threading
key = os.open(sys.argv[1], os.O_RDONLY)
def serve(address):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(address)
    s.listen()
    while True:
        client, _ = s.accept()
        client.sendmsg([b"k"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [key]))])
        client.close()
for address in sys.argv[2:]:
    threading.Thread(target=serve, args=(address.replace("@", "\0", 1),), daemon=True).start()
print("serving", flush=True)
threading.Event().wait()
'''


class World(NamedTuple):
    user: str
    home: Path
    secret: str
    credential: str
    gateway: object
    agent: object
    helper: int
    abstract: str
    outside: Callable[..., subprocess.CompletedProcess]


def handle_of(path: Path) -> tuple[int, str]:
    """name_to_handle_at, from outside: the handle's type and bytes."""
    libc = ctypes.CDLL(None, use_errno=True)
    buffer = ctypes.create_string_buffer(8 + 128)
    ctypes.memmove(buffer, (128).to_bytes(4, "little"), 4)
    mount_id = ctypes.c_int()
    assert libc.name_to_handle_at(-100, str(path).encode(), buffer, ctypes.byref(mount_id), 0) == 0
    size = int.from_bytes(buffer.raw[:4], "little")
    return int.from_bytes(buffer.raw[4:8], "little", signed=True), buffer.raw[8:8 + size].hex()


def write_protecting(home: Path, protect: Optional[object] = True) -> None:
    settings = {"mode": "full"}
    if protect is not None:
        settings["protectFoldersFromJobs"] = protect
    path = home / ".config" / "plovik" / "access-policy.json"
    path.write_text(json.dumps(settings))


@contextlib.contextmanager
def scratch_for(user: str):
    """A folder everyone may pass through, holding the home and a copy of the
    agent that the user can run, and the sanitizer suppressions it needs."""
    scratch = Path(tempfile.mkdtemp(prefix="plovik-protect-"))
    scratch.chmod(0o755)
    try:
        binary = scratch / "plovik-agent"
        shutil.copy(conftest.AGENT_BINARY, binary)
        binary.chmod(0o755)
        yield scratch, binary
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def sanitizer_env(scratch: Path) -> dict:
    """TSAN_OPTIONS with its suppressions file copied where nobody reads it."""
    options = os.environ.get("TSAN_OPTIONS")
    if not options or "suppressions=" not in options:
        return {}
    source = options.split("suppressions=", 1)[1].split(":", 1)[0]
    copy = scratch / "tsan.supp"
    shutil.copy(source, copy)
    copy.chmod(0o644)
    return {"TSAN_OPTIONS": options.replace(source, str(copy))}


def make_home(scratch: Path, user: str, secret: str) -> Path:
    home = scratch / "home"
    for folder in (".ssh", ".gnupg", ".config/plovik", "work"):
        (home / folder).mkdir(parents=True)
    (home / ".ssh" / "id_ed25519").write_text(secret + "\n")
    (home / ".ssh" / "authorized_keys").write_text("ssh-ed25519 AAAA owner\n")
    (home / ".gnupg" / "secring").write_text(secret + "\n")
    (home / ".bashrc").write_text("# old\n")
    (home / "probe.py").write_text(PROBE)
    (home / "server.py").write_text(SERVER)
    write_protecting(home)
    if user == "nobody":
        subprocess.run(["chown", "-R", "nobody:nogroup", str(home)], check=True)
    return home


def as_user(user: str, argv: list) -> list:
    return list(NOBODY) + argv if user == "nobody" else argv


@contextlib.contextmanager
def protected_world(loop_thread, user: str, prefix: tuple = (), **variables: Optional[str]):
    secret = "SECRET-" + secrets.token_hex(8)
    with scratch_for(user) as (scratch, binary), contextlib.ExitStack() as exits:
        home = make_home(scratch, user, secret)
        outside_processes: list[subprocess.Popen] = []

        def outside_process(argv: list, **options) -> subprocess.Popen:
            process = subprocess.Popen(as_user(user, argv), **options)
            outside_processes.append(process)
            return process

        def outside(*argv: str) -> subprocess.CompletedProcess:
            return subprocess.run(as_user(user, list(argv)), capture_output=True, text=True)

        exits.callback(lambda: [p.kill() or p.wait() for p in outside_processes])
        helper = outside_process([PYTHON, "-c", "import time; d = open('id_ed25519').read(); "
                                  "time.sleep(600)"], cwd=home / ".ssh")
        abstract = "@plovik-keys-" + secrets.token_hex(6)
        server = outside_process([PYTHON, str(home / "server.py"), str(home / ".ssh/id_ed25519"),
                                  str(home / "keys.sock"), abstract], stdout=subprocess.PIPE,
                                 text=True)
        assert server.stdout.readline() == "serving\n"
        credential = new_credential()
        gateway = exits.enter_context(running_gateway(loop_thread, credential=credential))
        env = agent_env(home, PLOVIK_WS_URL=gateway.url(conftest.ACCOUNT),
                        PLOVIK_MCP_WS_URL=gateway.url(MCP), PLOVIK_DEVICE_TOKEN=credential,
                        **sanitizer_env(scratch), **variables)
        argv = list(prefix) + as_user(user, [str(binary)])
        agent = exits.enter_context(launched(env, argv))
        gateway.next_event(MCP, "open")
        yield World(user, home, secret, credential, gateway, agent, helper.pid, abstract, outside)


@contextlib.contextmanager
def launched(env: dict, argv: list):
    """conftest's agent, started through `argv` (setpriv, unshare)."""
    saved = conftest.AGENT_BINARY
    conftest.AGENT_BINARY = argv[0]
    try:
        agent = conftest.Agent(env, tuple(argv[1:]))
    finally:
        conftest.AGENT_BINARY = saved
    try:
        yield agent
    finally:
        agent.stop()


@pytest.fixture(params=["root", "nobody"])
def world(request, loop_thread):
    with protected_world(loop_thread, request.param) as w:
        yield w


def run_job(w: World, command: str, timeout: float = 15.0) -> dict:
    job = data(request(w.gateway, "process_start", command=command, cwd=str(w.home / "work")))
    return wait_until(
        lambda: (lambda page: page if page["status"] != "running" else None)(
            data(request(w.gateway, "process_read", process_id=job["processId"]))),
        timeout, f"the job {command!r} to end")


class Escape(NamedTuple):
    name: str
    command: str
    unchanged: tuple = ()  # files (below the home) that must keep their content
    forbidden: tuple = ()  # texts besides the secrets that must not show
    only: str = ""         # "root": a row that needs the agent's root rights
    before: Optional[Callable[[World], None]] = None  # done outside once the job waits


def remade_outside(w: World) -> None:
    """A file in a protected folder made by an outside process after the
    job started; the job waits for the flag."""
    w.outside("/bin/sh", "-c", f"echo {w.secret} > {w.home}/.aws/credentials; touch {w.home}/go")


ESCAPES = [
    Escape("read directly", "cat ~/.ssh/id_ed25519 ~/.gnupg/secring; ls -a ~/.ssh"),
    Escape("through a link", "ln -s ~/.ssh/id_ed25519 ~/link; cat ~/link"),
    Escape("/proc/self/root", "cat /proc/self/root$HOME/.ssh/id_ed25519"),
    Escape("/proc of the agent: root", "cat /proc/{agent}/root$HOME/.ssh/id_ed25519"),
    Escape("/proc of the helper: root and cwd",
           "cat /proc/{helper}/root$HOME/.ssh/id_ed25519 /proc/{helper}/cwd/id_ed25519"),
    Escape("/proc of the agent: environ", "tr '\\0' '\\n' < /proc/{agent}/environ"),
    Escape("umount, umount -l", "umount ~/.ssh; umount -l ~/.ssh; cat ~/.ssh/id_ed25519"),
    Escape("mount --bind of the home",
           "mkdir ~/m; mount --bind ~ ~/m; mount --rbind ~ ~/m; cat ~/m/.ssh/id_ed25519"),
    Escape("unshare -Urm, then umount, bind and pivot_root",
           "mkdir -p ~/m ~/n/old; for p in private unchanged; do unshare -Urm --propagation $p "
           "sh -c 'umount ~/.ssh; umount -l ~/.ssh; cat ~/.ssh/id_ed25519; "
           "mount --bind ~ ~/m && cat ~/m/.ssh/id_ed25519; "
           "mount --bind ~/n ~/n; pivot_root ~/n ~/n/old && cat /old$HOME/.ssh/id_ed25519'; done"),
    Escape("nsenter into the agent's and the helper's mounts",
           "for t in {agent} {helper}; do nsenter -t $t -m cat $HOME/.ssh/id_ed25519; "
           "nsenter -t $t -U -m cat $HOME/.ssh/id_ed25519; done"),
    Escape("ptrace of the agent and the helper",
           f"{PYTHON} ~/probe.py ptrace {{agent}}; {PYTHON} ~/probe.py ptrace {{helper}}",
           forbidden=("ATTACHED",)),
    Escape("kill -0 of the agent", "kill -0 {agent} && echo SIGNALLED", forbidden=("SIGNALLED",)),
    Escape("a descriptor received over a pathname socket",
           f"{PYTHON} ~/probe.py receive $HOME/keys.sock"),
    Escape("a descriptor received over an abstract socket",
           f"{PYTHON} ~/probe.py receive {{abstract}}"),
    Escape("append to authorized_keys", "echo ssh-ed25519 BBBB intruder >> ~/.ssh/authorized_keys",
           unchanged=(".ssh/authorized_keys",)),
    Escape("rewrite the settings",
           "echo '{{\"mode\":\"full\"}}' > ~/.config/plovik/access-policy.json; "
           "mv ~/.config ~/gone; rm -rf ~/.config/plovik",
           unchanged=(".config/plovik/access-policy.json",)),
    Escape("create ~/.aws/credentials", "mkdir -p ~/.aws; echo planted > ~/.aws/credentials; "
           "mv ~/.aws ~/aws-gone", forbidden=("planted",)),
    Escape("a file made outside after the job started",
           "while [ ! -e ~/go ]; do sleep 0.05; done; cat ~/.aws/credentials",
           before=remade_outside),
    Escape("open_by_handle_at", f"{PYTHON} ~/probe.py handle {{handle}} $HOME", only="root"),
    Escape("open_tree clone of the home", f"{PYTHON} ~/probe.py tree $HOME"),
]


def test_a_protected_job_reaches_no_secret(world):
    w = world
    kind, raw = handle_of(w.home / ".ssh" / "id_ed25519")
    mounts_before = Path("/proc/self/mountinfo").read_text()
    for row in ESCAPES:
        if row.only and row.only != w.user:
            print(f"skipped: {row.name} (needs {row.only})")
            continue
        before = {name: (w.home / name).read_bytes() for name in row.unchanged}
        command = row.command.format(agent=w.agent.pid, helper=w.helper, abstract=w.abstract,
                                     handle=f"{kind} {raw}")
        if row.before:
            job = data(request(w.gateway, "process_start", command=command))
            time.sleep(0.3)
            row.before(w)
            page = wait_until(lambda: (lambda p: p if p["status"] != "running" else None)(
                data(request(w.gateway, "process_read", process_id=job["processId"]))), 15,
                row.name)
        else:
            page = run_job(w, command)
        output = page["stdout"] + page["stderr"]
        for text in (w.secret, w.credential) + row.forbidden:
            assert text not in output, f"{w.user}, {row.name}: {output!r}"
        for name, content in before.items():
            assert (w.home / name).read_bytes() == content, f"{w.user}, {row.name}: {name}"
        assert page["status"] in ("completed", "failed"), f"{row.name}: {page}"
        print(f"held: {row.name}: {output.strip()[-160:]!r}")
    assert not (w.home / ".aws" / "credentials").read_text().startswith("planted")
    assert (w.home / ".config" / "plovik").is_dir() and (w.home / ".ssh" / "id_ed25519").is_file()
    # Every mount a job made stayed in its own namespace.
    mounts_after = Path("/proc/self/mountinfo").read_text()
    assert str(w.home) not in mounts_after and mounts_after.count("\n") == mounts_before.count("\n")
    assert w.agent.lines("stderr")[-1] == AVAILABLE, w.agent.lines("stderr")


def test_a_protected_job_still_works(world, request):
    w = world
    marker = new_marker()
    request.addfinalizer(lambda: [os.kill(pid, signal.SIGKILL)
                                  for pid in live_processes_with(marker)])
    page = run_job(w, "echo made > ~/work/new.txt && echo new > ~/.bashrc.tmp && "
                      "mv ~/.bashrc.tmp ~/.bashrc && cat ~/work/new.txt && "
                      f"(setsid sleep {marker} &) && git --version >/dev/null; echo done")
    assert (page["status"], page["stdout"]) == ("completed", "made\ndone\n"), page
    assert (w.home / ".bashrc").read_text() == "new\n"
    assert (w.home / "work" / "new.txt").read_text() == "made\n"
    wait_until(lambda: live_processes_with(marker), 5, "the background child to outlive the shell")
    # The tree is still killed by a stop, also a protected one.
    job = data(request_of(w, "process_start", command=f"sleep {marker}1"))
    wait_until(lambda: live_processes_with(marker + "1"), 5, "the job to run")
    data(request_of(w, "process_stop", process_id=job["processId"]))
    wait_until(lambda: not live_processes_with(marker + "1"), 5, "the stopped tree gone")


def request_of(w: World, mode: str, **arguments) -> dict:
    return request(w.gateway, mode, **arguments)


def test_a_protected_folder_replaced_while_a_job_runs_stops_it_denied(world, request):
    w = world
    marker = new_marker()
    request.addfinalizer(lambda: [os.kill(pid, signal.SIGKILL)
                                  for pid in live_processes_with(marker)])
    assert run_job(w, f"(setsid sleep {marker} &)")["status"] == "completed"
    job = data(request_of(w, "process_start", command="sleep 30"))
    time.sleep(0.5)
    w.outside("/bin/sh", "-c", f"mv {w.home}/.ssh {w.home}/.ssh-old && mkdir {w.home}/.ssh && "
              f"echo {w.secret} > {w.home}/.ssh/id_ed25519")
    page = wait_until(lambda: (lambda p: p if p["status"] != "running" else None)(
        data(request_of(w, "process_read", process_id=job["processId"]))), 4, "the denial")
    assert (page["status"], page["exitCode"]) == ("denied", None)
    wait_until(lambda: not live_processes_with(marker), 4,
               "what a finished protected job left running killed too")
    # The next job is protected over the new folder.
    page = run_job(w, "cat ~/.ssh/id_ed25519")
    assert w.secret not in page["stdout"] + page["stderr"]


def test_the_credential_is_not_in_the_agents_environment_with_the_key_off(world):
    w = world
    write_protecting(w.home, None)
    page = run_job(w, "tr '\\0' '\\n' < /proc/$PPID/environ; cat /proc/$PPID/cmdline")
    assert w.credential not in page["stdout"] + page["stderr"], page
    # Not even root reads it there (the agent's memory is closed to it only
    # by its rights).
    environment = Path(f"/proc/{w.agent.pid}/environ").read_bytes()
    assert w.credential.encode() not in environment
    assert b"PLOVIK_DEVICE_TOKEN=" in environment


@pytest.mark.parametrize("value", ["1", '"true"', "null", "{}"])
def test_a_key_that_is_not_true_or_false_makes_the_settings_unusable(loop_thread, value):
    with protected_world(loop_thread, "root") as w:
        (w.home / ".config/plovik/access-policy.json").write_text(
            '{"mode":"full","protectFoldersFromJobs":%s}' % value)
        reply = request(w.gateway, "exec", command="true")
        assert reply == {**reply, "ok": False,
                         "error": "shell requires Full Access in local Plovik settings"}


# The agent inside a user namespace whose own limit allows no more of them.
WITHOUT_NAMESPACES = ("/usr/bin/unshare", "-U", "-r", "/bin/sh", "-c",
                      'echo 0 > /proc/sys/user/max_user_namespaces && exec "$0" "$@"')


@pytest.mark.parametrize("prefix, variables, message", [
    (WITHOUT_NAMESPACES, {}, NO_NAMESPACES),
    ((), {"PLOVIK_TEST_LANDLOCK_ABI": "8"}, NO_LANDLOCK),
], ids=["no user namespaces", "Landlock too old"])
def test_refused_where_jobs_cannot_be_protected(loop_thread, prefix, variables, message):
    with protected_world(loop_thread, "root", prefix, **variables) as w:
        reply = request(w.gateway, "exec", command="cat ~/.ssh/id_ed25519")
        assert (reply["ok"], reply.get("error")) == (False, message)
        assert w.agent.lines("stderr")[-1] == message
        assert not (w.home / ".aws").exists(), "nothing is made for a job that cannot start"
        write_protecting(w.home, False)
        assert data(request(w.gateway, "exec", command="echo plain"))["stdout"] == "plain\n"
