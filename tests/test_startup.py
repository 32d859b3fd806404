"""Start-up: the smoke switch, the gateway address rules and the device
credential, each judged by the exact line on standard error and the exit code."""

from __future__ import annotations

import functools
import re
import subprocess
from pathlib import Path
from typing import Callable, NamedTuple, Optional, Union

import pytest

from conftest import (ACCOUNT, AGENT_BINARY, MCP, FakeGateway, agent_env, closed_port,
                      running_agent, running_gateway, status_file)
from test_jobs import request

# The version the build gives the agent: the project's own, from its CMake file.
PROJECT_VERSION = re.search(r"project\(plovik_agent VERSION ([0-9.]+)",
                            (Path(__file__).parents[1] / "CMakeLists.txt").read_text()).group(1)

URL_REFUSED = 'Error: "Use wss:// in production (ws:// only for loopback testing)"\n'
MCP_REFUSED = 'Error: "MCP WebSocket URL must be secure and distinct from account URL"\n'
INVALID_CREDENTIAL = 'Error: "Invalid Plovik device credential"\n'
NOT_REGULAR = 'Error: "Token file must be a regular file"\n'
ANY_ERROR = "Error: "   # the platform's own rendering follows; only the prefix is fixed

VALID = "plovik_" + "k" * 40


@functools.lru_cache(maxsize=None)
def network_isolation() -> list[str]:
    """A command prefix that runs the agent without any network but loopback,
    so that an address wrongly admitted is never contacted; empty if unavailable."""
    try:
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=5)
    except (OSError, subprocess.TimeoutExpired):
        return []
    return ["unshare", "--net"] if probe.returncode == 0 else []


Value = Union[str, Callable[[Path], str]]


def file_holding(content: bytes) -> Callable[[Path], str]:
    def make(home: Path) -> str:
        path = home / "token.txt"
        path.write_bytes(content)
        return str(path)
    return make


def link_to_valid_file(home: Path) -> str:
    target = Path(file_holding(VALID.encode())(home))
    link = home / "token-link"
    link.symlink_to(target)
    return str(link)


def folder(home: Path) -> str:
    path = home / "token-folder"
    path.mkdir()
    return str(path)


def run_startup(home: Path, variables: dict[str, Optional[Value]], args: tuple = (),
                isolated: bool = False) -> subprocess.CompletedProcess:
    resolved = {k: (v(home) if callable(v) else v) for k, v in variables.items()}
    command = (network_isolation() if isolated else []) + [AGENT_BINARY, *args]
    return subprocess.run(command, env=agent_env(home, **resolved), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=5)


def test_smoke_switch_answers_without_configuration_or_files(tmp_path):
    status = tmp_path / ".config" / "plovik" / "connection-status.json"
    status.parent.mkdir(parents=True)
    status.write_text("{}")
    result = subprocess.run([AGENT_BINARY, "--startup-smoke"],
                            env={"HOME": str(tmp_path), "PLOVIK_WS_URL": "http://x"},
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=5)
    assert (result.returncode, result.stdout, result.stderr) == (0, "Plovik agent startup OK\n", "")
    assert status.exists(), "the smoke switch touches no file"
    bare = subprocess.run([AGENT_BINARY, "--startup-smoke"], env={}, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=5)
    assert (bare.returncode, bare.stdout) == (0, "Plovik agent startup OK\n")


@pytest.mark.parametrize("switch, expected", [
    ("--help", "Usage: plovik-agent [--mcp-stdio | --startup-smoke | --help | --version]\n"),
    ("--version", f"plovik-agent {PROJECT_VERSION}\n"),
])
def test_help_and_version_answer_without_configuration(switch, expected):
    result = subprocess.run([AGENT_BINARY, switch], env={}, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=5)
    assert (result.returncode, result.stderr) == (0, ""), switch
    assert result.stdout.startswith(expected), switch
    if switch == "--help":
        for name in ("PLOVIK_WS_URL", "PLOVIK_MCP_WS_URL", "PLOVIK_DEVICE_TOKEN_FILE",
                     "PLOVIK_DEVICE_TOKEN", "PLOVIK_CONNECTION_STATUS_FILE",
                     "PLOVIK_MCP_CONNECTION_STATUS_FILE", "PLOVIK_ACTIVITY_EVENTS",
                     "PLOVIK_ACTIVITY_DETAILS_FILE", "Exit status:"):
            assert name in result.stdout, name


@pytest.mark.parametrize("switch", ["--startup-smoke", "--help", "--version"])
def test_smoke_switch_as_second_argument_is_ignored(home, switch):
    result = run_startup(home, {"PLOVIK_WS_URL": f"ws://127.0.0.1:{closed_port()}/agent/ws"},
                         args=("first", switch))
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(ANY_ERROR), "no credential: start-up fails as usual"


class Refusal(NamedTuple):
    name: str
    variables: dict
    expected: str            # the whole of standard error, or just its prefix for ANY_ERROR


LOOP = "ws://127.0.0.1:{port}/agent/ws"

URL_REFUSALS = [
    Refusal("empty account URL", {"PLOVIK_WS_URL": ""}, URL_REFUSED),
    Refusal("plain ws to a private address", {"PLOVIK_WS_URL": "ws://10.0.0.1:80/x"}, URL_REFUSED),
    Refusal("secure scheme in capitals", {"PLOVIK_WS_URL": "WSS://gateway.test/agent/ws"},
            URL_REFUSED),
    Refusal("leading blank", {"PLOVIK_WS_URL": " wss://gateway.test/agent/ws"}, URL_REFUSED),
    Refusal("loopback without port", {"PLOVIK_WS_URL": "ws://127.0.0.1/x"}, URL_REFUSED),
    Refusal("loopback prefix hiding another host",
            {"PLOVIK_WS_URL": "ws://127.0.0.1:@192.0.2.7:80/agent/ws"}, URL_REFUSED),
    Refusal("MCP identical to account",
            {"PLOVIK_WS_URL": "ws://127.0.0.1:9/agent/ws",
             "PLOVIK_MCP_WS_URL": "ws://127.0.0.1:9/agent/ws"}, MCP_REFUSED),
    Refusal("MCP plain ws to a private address",
            {"PLOVIK_MCP_WS_URL": "ws://10.0.0.1:80/agent/mcp"}, MCP_REFUSED),
    Refusal("MCP loopback prefix hiding another host",
            {"PLOVIK_MCP_WS_URL": "ws://localhost:@192.0.2.7:80/agent/mcp"}, MCP_REFUSED),
]

CREDENTIAL_REFUSALS = [
    Refusal("31 bytes", {"PLOVIK_DEVICE_TOKEN": "c" * 31}, INVALID_CREDENTIAL),
    Refusal("257 bytes", {"PLOVIK_DEVICE_TOKEN": "c" * 257}, INVALID_CREDENTIAL),
    Refusal("31 bytes once trimmed", {"PLOVIK_DEVICE_TOKEN": "  " + "c" * 31 + "\n"},
            INVALID_CREDENTIAL),
    Refusal("inner blank", {"PLOVIK_DEVICE_TOKEN": VALID[:20] + " " + VALID[20:]},
            INVALID_CREDENTIAL),
    Refusal("inner tab", {"PLOVIK_DEVICE_TOKEN": VALID[:20] + "\t" + VALID[20:]},
            INVALID_CREDENTIAL),
    Refusal("inner line break in a file", {"PLOVIK_DEVICE_TOKEN_FILE": file_holding(
        (VALID[:20] + "\n" + VALID[20:]).encode())}, INVALID_CREDENTIAL),
    Refusal("non-ASCII letter", {"PLOVIK_DEVICE_TOKEN": VALID + "\u00e9"}, INVALID_CREDENTIAL),
    Refusal("token file is a symbolic link to a valid file",
            {"PLOVIK_DEVICE_TOKEN_FILE": link_to_valid_file}, NOT_REGULAR),
    Refusal("token file is a folder", {"PLOVIK_DEVICE_TOKEN_FILE": folder}, NOT_REGULAR),
    Refusal("invalid token file beats a valid variable",
            {"PLOVIK_DEVICE_TOKEN_FILE": file_holding(b"short"), "PLOVIK_DEVICE_TOKEN": VALID},
            INVALID_CREDENTIAL),
    Refusal("empty token file path is no fall-back to the variable",
            {"PLOVIK_DEVICE_TOKEN_FILE": "", "PLOVIK_DEVICE_TOKEN": VALID}, ANY_ERROR),
    Refusal("missing token file", {"PLOVIK_DEVICE_TOKEN_FILE": "/nonexistent/plovik-token"},
            ANY_ERROR),
    Refusal("token file not UTF-8", {"PLOVIK_DEVICE_TOKEN_FILE": file_holding(
        VALID.encode() + b"\xff")}, ANY_ERROR),
    Refusal("no credential at all", {}, ANY_ERROR),
]


def assert_refused(row: Refusal, result: subprocess.CompletedProcess) -> None:
    assert result.returncode == 1, f"{row.name}: exit status"
    assert result.stdout == "", f"{row.name}: standard output"
    if row.expected == ANY_ERROR:
        assert result.stderr.startswith(ANY_ERROR) and result.stderr.endswith("\n") \
            and result.stderr.count("\n") == 1, f"{row.name}: {result.stderr!r}"
    else:
        assert result.stderr == row.expected, f"{row.name}"


@pytest.mark.parametrize("row", URL_REFUSALS, ids=lambda r: r.name)
def test_gateway_address_refused(home, row):
    if not network_isolation():
        pytest.skip("cannot run without network; an address wrongly admitted would be contacted")
    variables = {"PLOVIK_WS_URL": LOOP.format(port=closed_port()),
                 "PLOVIK_DEVICE_TOKEN": VALID, **row.variables}
    assert_refused(row, run_startup(home, variables, isolated=True))


@pytest.mark.parametrize("row", CREDENTIAL_REFUSALS, ids=lambda r: r.name)
def test_credential_refused_and_status_files_cleared(home, row):
    for channel in (ACCOUNT, MCP):
        status_file(home, channel).parent.mkdir(parents=True, exist_ok=True)
        status_file(home, channel).write_text('{"stale":true}')
    variables = {"PLOVIK_WS_URL": LOOP.format(port=closed_port()), **row.variables}
    assert_refused(row, run_startup(home, variables))
    for channel in (ACCOUNT, MCP):
        assert not status_file(home, channel).exists(), f"{row.name}: stale {channel} status file"


class Accepted(NamedTuple):
    name: str
    variables: dict
    sent: str                 # the credential the gateway must receive


ACCEPTED = [
    Accepted("32 bytes", {"PLOVIK_DEVICE_TOKEN": "a" * 32}, "a" * 32),
    Accepted("256 bytes", {"PLOVIK_DEVICE_TOKEN": "b" * 256}, "b" * 256),
    Accepted("surrounded by blanks and line breaks", {"PLOVIK_DEVICE_TOKEN": " \n\t" + VALID + "\r\n "},
             VALID),
    Accepted("file with a final line break", {"PLOVIK_DEVICE_TOKEN_FILE": file_holding(
        VALID.encode() + b"\n")}, VALID),
    Accepted("valid file wins over the variable", {
        "PLOVIK_DEVICE_TOKEN_FILE": file_holding(b"  " + VALID.encode() + b"  "),
        "PLOVIK_DEVICE_TOKEN": "other_" + "z" * 40}, VALID),
]


@pytest.mark.parametrize("row", ACCEPTED, ids=lambda r: r.name)
def test_credential_accepted_and_sent_trimmed(loop_thread, home, row):
    resolved = {k: (v(home) if callable(v) else v) for k, v in row.variables.items()}
    with running_gateway(loop_thread) as gateway, \
            running_agent(agent_env(home, PLOVIK_WS_URL=gateway.url(ACCOUNT), **resolved)):
        gateway.next_event(ACCOUNT, "open")
        headers = gateway.upgrades(ACCOUNT)[0]
        assert headers.get_all("Authorization") == ["Bearer " + row.sent], row.name


def test_localhost_address_with_any_port_is_admitted(loop_thread, home):
    with running_gateway(loop_thread) as gateway:
        url = f"ws://localhost:{gateway.port}/agent/ws"
        with running_agent(agent_env(home, PLOVIK_WS_URL=url, PLOVIK_DEVICE_TOKEN=VALID)):
            gateway.next_event(ACCOUNT, "open")


def test_blank_mcp_address_means_no_mcp_channel(loop_thread, home):
    with running_gateway(loop_thread) as gateway:
        env = agent_env(home, PLOVIK_WS_URL=gateway.url(ACCOUNT), PLOVIK_MCP_WS_URL="  \t ",
                        PLOVIK_DEVICE_TOKEN=VALID)
        with running_agent(env) as agent:
            agent.wait_line("stdout", "Plovik account transport connected; "
                            "account-bound device credentials enforced")
            assert agent.proc.poll() is None, "the agent keeps running"
            assert gateway.upgrades(MCP) == []
            assert not any(line.startswith("Plovik mcp") for line in
                           agent.lines("stdout") + agent.lines("stderr"))


def test_control_character_in_credential_fails_each_attempt_before_sending(loop_thread, home):
    with running_gateway(loop_thread) as gateway:
        env = agent_env(home, PLOVIK_WS_URL=gateway.url(ACCOUNT),
                        PLOVIK_DEVICE_TOKEN=VALID[:10] + "\x01" + VALID[10:])
        with running_agent(env) as agent:
            agent.wait_line("stderr", "Plovik account connection unavailable; retrying.", count=2)
            assert gateway.upgrades(ACCOUNT) == [], "the header is refused before any traffic"


def test_default_account_address(loop_thread, home):
    try:
        gateway = FakeGateway(loop_thread, port=8788)
    except OSError:
        pytest.skip("port 8788 is busy")
    try:
        with running_agent(agent_env(home, PLOVIK_DEVICE_TOKEN=VALID)):
            assert gateway.next_event(ACCOUNT, "open").connection == 1
            assert gateway.upgrades(MCP) == []
    finally:
        gateway.stop()



HOME_WARNING = ('Warning: HOME holds a ".." step; every path formed from the home folder ("~" '
                'and relative paths) is refused with "parent-directory traversal denied"')
FULL_ACCESS = "Full Access enabled; scope-authorized MCP operations use saved local permissions"


@pytest.mark.parametrize("relative, warned", [("sub/..", True), (".", False)])
def test_a_home_folder_with_a_parent_step_is_named_at_start_up(start, home, relative, warned):
    (home / "sub").mkdir()
    (home / "notes.txt").write_text("n")
    gateway, agent, _ = start(HOME=f"{home}/{relative}")
    gateway.next_event(MCP, "open")
    # The refusal itself stays; the one line at start-up says why. A "."
    # step is harmless and goes unmentioned.
    reply = request(gateway, "read", path="~/notes.txt")
    if warned:
        assert reply.get("error") == "parent-directory traversal denied", reply
    else:
        assert reply["ok"] is True, reply
    lines = agent.lines("stderr")
    assert lines[:-1] == ([HOME_WARNING] if warned else []) + [FULL_ACCESS]
    assert lines[-1].startswith("job protection "), "the line on protecting jobs comes last"
