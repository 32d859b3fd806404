"""File operations of the Windows agent under Wine: Windows paths, the
protected folders compared without regard to case, and the refusal of
spellings that would dodge that comparison. Wine cannot make links, so the
link cases stay with test_file_ops.py on Linux."""

from __future__ import annotations

import pytest

from conftest import MCP, UNDER_WINE
from test_jobs import data, request

pytestmark = pytest.mark.skipif(not UNDER_WINE, reason="the Windows agent under Wine only")

PROTECTED = "Plovik credentials and OS secret folders are protected"
INVALID_PATH = "invalid path"


def windows(path) -> str:
    return "Z:" + str(path).replace("/", "\\")


@pytest.fixture
def gateway(start, home):
    (home / ".ssh").mkdir()
    (home / ".ssh" / "id").write_text("secret")
    (home / "docs").mkdir()
    (home / "docs" / "a.txt").write_text("alpha\n")
    gateway, _, _ = start()
    gateway.next_event(MCP, "open")
    return gateway


def test_each_change_lands_on_disk_under_windows_paths(gateway, home):
    shown = windows(home)
    written = data(request(gateway, "write", path="~/notes.txt", content="one two\n"))
    assert written == {"bytesWritten": 8, "path": shown + "\\notes.txt"}
    assert (home / "notes.txt").read_text() == "one two\n"
    data(request(gateway, "edit", path="notes.txt", old="two", new="2"))
    assert (home / "notes.txt").read_text() == "one 2\n"
    # A second write replaces the file whole, through a temporary file.
    data(request(gateway, "write", path="~/notes.txt", content="three\n"))
    assert (home / "notes.txt").read_text() == "three\n"
    data(request(gateway, "mkdir", path="~/work"))
    data(request(gateway, "move", path="~/notes.txt", destination="~/work/notes.txt"))
    assert (home / "work" / "notes.txt").read_text() == "three\n"
    assert not (home / "notes.txt").exists()
    refused = request(gateway, "move", path="~/docs/a.txt", destination="~/work/notes.txt")
    assert refused["ok"] is False and (home / "docs" / "a.txt").exists()
    listing = data(request(gateway, "list", path="~/work"))
    assert listing["entries"] == [{"name": "notes.txt", "size": 6, "type": "file"}]
    assert data(request(gateway, "read", path=windows(home / "docs" / "a.txt")))[
        "content"] == "alpha\n"
    data(request(gateway, "delete", path="~/work/notes.txt"))
    assert not (home / "work" / "notes.txt").exists()


def test_protected_folders_compare_without_case(gateway, home):
    for mode, path in [("read", "~/.SSH/id"), ("stat", "~/.Ssh"), ("list", "~/.ssh"),
                       ("read", windows(home / ".SSH" / "id"))]:
        reply = request(gateway, mode, path=path)
        assert reply.get("error") == PROTECTED, (mode, path, reply)
    reply = request(gateway, "mkdir", path="~/.AWS")
    assert reply.get("error") == PROTECTED, reply
    assert not any(entry.name.lower() == ".aws" for entry in home.iterdir())


def test_spellings_that_dodge_the_comparison_are_refused(gateway, home):
    paths = [
        "~/.ssh:stream", "~/docs/a.txt::$DATA", "~/.ssh./id", "~/.ssh /id", "~/docs/a.txt.",
        "~/NUL", "~/docs/con.txt", "~/docs/COM1", "\\\\?\\" + windows(home / ".ssh" / "id"),
        "\\\\.\\" + windows(home / "docs" / "a.txt"), "\\\\127.0.0.1\\share\\x", "//127.0.0.1/x",
        "Z:docs\\a.txt",
    ]
    for path in paths:
        reply = request(gateway, "read", path=path)
        assert reply.get("error") == INVALID_PATH, (path, reply)


def test_tilde_and_either_separator_name_the_home_folder(gateway, home):
    shown = windows(home)
    file = windows(home / "docs" / "a.txt")
    for path in ["~\\docs\\a.txt", "~/docs\\a.txt", "~/" + file, "~\\" + file]:
        reply = data(request(gateway, "read", path=path))
        assert reply["content"] == "alpha\n", path
    assert data(request(gateway, "stat", path="~\\docs"))["path"] == shown + "\\docs"
    assert data(request(gateway, "stat", path="~/C:\\windows"))["directory"] is True
    assert request(gateway, "read", path="~\\.ssh\\id").get("error") == PROTECTED
    # What follows the tilde is judged by its spelling like any other path.
    for path in ["~/Z:docs\\a.txt", "~\\docs\\a.txt:alt", "~/\\\\?\\" + file, "~\\NUL"]:
        reply = request(gateway, "read", path=path)
        assert reply.get("error") == INVALID_PATH, (path, reply)


def test_a_path_beyond_the_plain_length_limit_is_never_called_protected(gateway, home):
    # Longer than the 260 characters of a plain Windows path. Real Windows
    # reads it through the extended-length form; Wine fails its final-path
    # lookup beyond about 266 characters, and the agent then says that it
    # cannot resolve the path.
    deep = home / "docs"
    while len(windows(deep)) < 300:
        deep = deep / ("d" * 40)
    deep.mkdir(parents=True)
    (deep / "f.txt").write_text("deep\n")
    reply = request(gateway, "read", path=windows(deep / "f.txt"))
    if reply["ok"]:
        assert reply["data"]["content"] == "deep\n"
    else:
        assert reply["error"] == "path cannot be resolved", reply
