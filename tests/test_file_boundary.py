"""The edges of the file operations' security boundary, against the real binary:
a move that would plant a protected folder, a FIFO that must not be opened,
and a protected folder reached through a bind mount of the home folder."""

from __future__ import annotations

import json
import os
import stat
import subprocess
from pathlib import Path

import pytest

import conftest
from conftest import MCP, wait_until

PROTECTED = "Plovik credentials and OS secret folders are protected"


def ask(gateway, **request) -> dict:
    return json.loads(gateway.request(request))


def outcome(reply: dict) -> str:
    return "ok" if reply["ok"] else reply["error"]


def test_a_move_never_plants_a_protected_folder(start, home, tmp_path):
    # Status files elsewhere, so that nothing makes ~/.config before the move.
    gateway, _, _ = start(PLOVIK_CONNECTION_STATUS_FILE=str(tmp_path / "account.json"),
                          PLOVIK_MCP_CONNECTION_STATUS_FILE=str(tmp_path / "mcp.json"))
    gateway.next_event(MCP, "open")
    assert not (home / ".config").exists()
    steps = [dict(mode="mkdir", path="~/stage"), dict(mode="mkdir", path="~/stage/plovik"),
             dict(mode="write", path="~/stage/plovik/access-policy.json",
                  content='{"mode":"restricted","allowedPaths":["/"]}'),
             dict(mode="mkdir", path="~/stage/Keychains")]
    for step in steps:
        assert outcome(ask(gateway, **step)) == "ok", step
    for destination in ("~/.config", "~/.ssh", "~/Library"):
        reply = ask(gateway, mode="move", path="~/stage", destination=destination)
        assert outcome(reply) == PROTECTED, destination
    for name in (".config", ".ssh", "Library"):
        assert not os.path.lexists(home / name), name
    # Still full mode: the settings were never planted.
    assert outcome(ask(gateway, mode="write", path="~/still-full", content="")) == "ok"


def blocked_in_open(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/wchan").read_text() == "wait_for_partner"
    except OSError:
        return False


def test_a_fifo_writer_stays_blocked_through_an_edit_and_a_demo_read(start, home, stack):
    (home / "Plovik-Test").mkdir()
    fifos = [home / "pipe", home / "Plovik-Test" / "pipe"]
    writers = []
    for fifo in fifos:
        os.mkfifo(fifo)
        writer = subprocess.Popen(["/usr/bin/python3", "-c",
                                   f"open({str(fifo)!r}, 'w').write('released')"])
        stack.callback(writer.wait)
        stack.callback(writer.kill)
        writers.append(writer)
    for writer in writers:
        wait_until(lambda: blocked_in_open(writer.pid), 5, "the writer blocked in its open")
    gateway, _, _ = start()
    gateway.next_event(MCP, "open")
    edit = ask(gateway, mode="edit", path="~/pipe", old="a", new="b")
    assert outcome(edit) == "cannot read UTF-8 file"
    write = ask(gateway, mode="write", path="~/pipe", content="x")
    assert outcome(write) == "target must be a regular file"
    assert stat.S_ISFIFO(os.lstat(home / "pipe").st_mode), "the FIFO stays"
    demo = ask(gateway, mode="read", demo=True, path="pipe")
    assert outcome(demo) == "file unreadable"
    for writer in writers:
        assert writer.poll() is None and blocked_in_open(writer.pid)


def can_make_private_mounts() -> bool:
    try:
        return subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                              capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.mark.skipif(not can_make_private_mounts(),
                    reason="needs a private mount namespace (root and unshare)")
def test_a_protected_folder_seen_through_a_bind_mount_stays_closed(start, home, tmp_path,
                                                                   monkeypatch):
    (home / ".ssh").mkdir()
    (home / ".ssh" / "id_rsa").write_text("secret")
    (home / "projects" / "view").mkdir(parents=True)
    (home / "projects" / "notes.txt").write_text("mine")
    settings = home / ".config" / "plovik" / "access-policy.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"mode": "restricted",
                                    "allowedPaths": [str(home / "projects")]}))
    # The agent runs in a mount namespace of its own, where the home folder
    # is mounted a second time at ~/projects/view.
    wrapper = tmp_path / "agent-in-namespace"
    wrapper.write_text('#!/bin/sh\nexec unshare -m --propagation private sh -c '
                       '\'mount --bind "$1" "$2" && exec "$3"\' sh '
                       f'"{home}" "{home}/projects/view" "{conftest.AGENT_BINARY}"\n')
    wrapper.chmod(0o755)
    monkeypatch.setattr(conftest, "AGENT_BINARY", str(wrapper))
    gateway, _, _ = start()
    gateway.next_event(MCP, "open")
    # The mount is there: the agent sees the home folder's own files through it.
    listed = ask(gateway, mode="list", path="~/projects/view/projects")
    assert [e["name"] for e in listed["data"]["entries"]] == ["notes.txt", "view"]
    refused = [dict(mode="read", path="~/projects/view/.ssh/id_rsa"),
               dict(mode="list", path="~/projects/view/.ssh"),
               dict(mode="stat", path="~/projects/view/.ssh/id_rsa"),
               dict(mode="read", path="~/projects/view/.config/plovik/access-policy.json")]
    for request in refused:
        assert outcome(ask(gateway, **request)) == PROTECTED, request
    found = ask(gateway, mode="search", path="~/projects", query="id_rsa")
    assert found["data"]["matches"] == []
    found = ask(gateway, mode="search", path="~/projects", query="access-policy")
    assert found["data"]["matches"] == []
    # The protected folders themselves may still be found by their names.
    found = ask(gateway, mode="search", path="~/projects", query=".ssh")
    assert found["data"]["matches"] == [f"{home}/projects/view/.ssh"]


def dotfiles_home(home: Path) -> None:
    """A home whose ~/.ssh and ~/.config are links into ~/dotfiles, as many
    developers keep them; ~/.config/plovik does not exist yet."""
    (home / "dotfiles" / "ssh").mkdir(parents=True)
    (home / "dotfiles" / "ssh" / "id_ed25519").write_text("KEY")
    (home / "dotfiles" / "config").mkdir()
    os.symlink(home / "dotfiles" / "ssh", home / ".ssh")
    os.symlink("dotfiles/config", home / ".config")
    (home / "stage" / "plovik").mkdir(parents=True)
    (home / "stage" / "plovik" / "access-policy.json").write_text(
        '{"mode":"restricted","allowedPaths":["/"]}')
    (home / "elsewhere").mkdir()


SETTINGS_PLANTED = '{"mode":"restricted","allowedPaths":["/"]}'
DOTFILES_STEPS = [
    dict(mode="move", path="~/dotfiles", destination="~/moved"),
    dict(mode="move", path="~/dotfiles/ssh", destination="~/moved"),
    dict(mode="move", path="~/dotfiles/config", destination="~/moved"),
    dict(mode="read", path="~/dotfiles/ssh/id_ed25519"),
    dict(mode="stat", path="~/dotfiles/ssh/id_ed25519"),
    dict(mode="write", path="~/dotfiles/ssh/authorized_keys", content="ssh-ed25519 AAAA"),
    dict(mode="delete", path="~/dotfiles/ssh/id_ed25519"),
    dict(mode="mkdir", path="~/dotfiles/config/plovik"),
    dict(mode="mkdir", path="~/dotfiles/config/PLOVIK"),
    dict(mode="write", path="~/dotfiles/config/plovik/access-policy.json",
         content=SETTINGS_PLANTED),
    dict(mode="move", path="~/stage/plovik", destination="~/dotfiles/config/plovik"),
    dict(mode="move", path="~/stage", destination="~/dotfiles/config"),
]


def test_protected_folders_behind_links_are_protected_where_the_links_lead(start, home,
                                                                           tmp_path):
    dotfiles_home(home)
    gateway, _, _ = start(PLOVIK_CONNECTION_STATUS_FILE=str(tmp_path / "account.json"),
                          PLOVIK_MCP_CONNECTION_STATUS_FILE=str(tmp_path / "mcp.json"))
    gateway.next_event(MCP, "open")
    for step in DOTFILES_STEPS:
        assert outcome(ask(gateway, **step)) == PROTECTED, step
    found = ask(gateway, mode="search", path="~/dotfiles", query="id_")
    assert found["data"]["matches"] == []
    assert sorted(os.listdir(home / "dotfiles")) == ["config", "ssh"]
    assert os.listdir(home / "dotfiles" / "ssh") == ["id_ed25519"]
    assert os.listdir(home / "dotfiles" / "config") == []
    assert not os.path.lexists(home / "moved")
    # Still full mode: the settings were never planted.
    assert outcome(ask(gateway, mode="write", path="~/still-full", content="")) == "ok"

    # ~/.ssh left dangling (its folder gone, say, to a backup): the place it
    # names is still protected, and so is every folder on the way to it.
    os.rename(home / "dotfiles", home / "dotfiles-backup")
    (home / "dotfiles").mkdir()
    refused = [dict(mode="mkdir", path="~/dotfiles/ssh"),
               dict(mode="mkdir", path="~/dotfiles/SSH"),
               dict(mode="move", path="~/elsewhere", destination="~/dotfiles/ssh"),
               dict(mode="move", path="~/dotfiles", destination="~/moved")]
    for step in refused:
        assert outcome(ask(gateway, **step)) == PROTECTED, step
    os.rmdir(home / "dotfiles")
    reply = ask(gateway, mode="move", path="~/dotfiles-backup", destination="~/dotfiles")
    assert outcome(reply) == PROTECTED
    assert sorted(os.listdir(home)) == sorted([".config", ".ssh", "dotfiles-backup",
                                               "elsewhere", "stage", "still-full"])


@pytest.mark.skipif(not can_make_private_mounts(),
                    reason="needs a private mount namespace (root and unshare)")
def test_a_second_mount_of_the_home_folder_plants_and_moves_nothing(start, home, tmp_path,
                                                                    monkeypatch):
    # Full mode, no ~/.config yet; the home folder mounted again at ~/view,
    # and ~/.ssh mounted inside the demonstration folder.
    (home / ".ssh").mkdir()
    (home / ".ssh" / "id_rsa").write_text("secret")
    (home / "elsewhere.txt").write_text("elsewhere")
    os.symlink(home / "elsewhere.txt", home / ".ssh" / "pointer")
    (home / "stage" / "plovik").mkdir(parents=True)
    (home / "view").mkdir()
    (home / "Plovik-Test" / "keys").mkdir(parents=True)
    wrapper = tmp_path / "agent-in-namespace"
    wrapper.write_text('#!/bin/sh\nexec unshare -m --propagation private sh -c '
                       '\'mount --bind "$1" "$2" && mount --bind "$1/.ssh" "$4" && exec "$3"\' '
                       f'sh "{home}" "{home}/view" "{conftest.AGENT_BINARY}" '
                       f'"{home}/Plovik-Test/keys"\n')
    wrapper.chmod(0o755)
    monkeypatch.setattr(conftest, "AGENT_BINARY", str(wrapper))
    gateway, _, _ = start(PLOVIK_CONNECTION_STATUS_FILE=str(tmp_path / "account.json"),
                          PLOVIK_MCP_CONNECTION_STATUS_FILE=str(tmp_path / "mcp.json"))
    gateway.next_event(MCP, "open")
    assert outcome(ask(gateway, mode="stat", path="~/view/elsewhere.txt")) == "ok"
    refused = [
        # The first missing name on the way is a step too: .config, once
        # moved there, would hold the settings folder.
        dict(mode="move", path="~/stage", destination="~/view/.config"),
        # A link inside .ssh, reached through the second mount: judged by
        # the folder that holds it.
        dict(mode="stat", path="~/view/.ssh/pointer"),
        dict(mode="delete", path="~/view/.ssh/pointer"),
        dict(mode="move", path="~/view/.ssh/pointer", destination="~/taken"),
        # The demonstration folder holds ~/.ssh itself.
        dict(mode="list", demo=True, path="keys"),
        dict(mode="read", demo=True, path="keys/id_rsa"),
    ]
    for request in refused:
        assert outcome(ask(gateway, **request)) == PROTECTED, request
    assert not os.path.lexists(home / ".config")
    assert os.path.islink(home / ".ssh" / "pointer")
    assert not os.path.lexists(home / "taken")
