"""The nine file operations over the MCP channel, byte for byte, in each access mode."""

from __future__ import annotations

import json
import os
import uuid
from pathlib import Path
from typing import NamedTuple

from conftest import MCP

FULL = '{"mode":"full"}'
STATUS_ONLY = '{"mode":"status_only"}'
CHANGES_REFUSED = "file modifications require Full Access in local settings"


class Case(NamedTuple):
    name: str
    request: dict
    reply: str      # {id} and {home} stand for the request's id and the home folder


def ok(data: str) -> str:
    return '{"data":%s,"id":"{id}","ok":true,"type":"fs_result"}' % data


def failure(message: str) -> str:
    return '{"error":"%s","id":"{id}","ok":false,"type":"fs_result"}' % message


DOCS_LISTING = ok('{"entries":[{"name":"B.txt","size":1,"type":"file"},'
                  '{"name":"a.txt","size":6,"type":"file"},'
                  '{"name":"link","size":5,"type":"symlink"}],"limit":200,"path":"{home}/docs"}')
READ_A = ok('{"content":"alpha\\n","path":"{home}/docs/a.txt"}')
STAT_LINK = ok('{"bytes":5,"directory":false,"file":false,"path":"{home}/docs/link",'
               '"symlink":true}')

READS_IN_RESTRICTED = [
    Case("list an allowed folder", {"mode": "list", "path": "~/docs"}, DOCS_LISTING),
    Case("read an allowed file", {"mode": "read", "path": "docs/a.txt"}, READ_A),
    Case("stat a link in an allowed folder", {"mode": "stat", "path": "~/docs/link"}, STAT_LINK),
    Case("search an allowed folder", {"mode": "search", "path": "~/docs", "query": "b."},
         ok('{"matches":["{home}/docs/B.txt"],"maxDepth":4,"root":"{home}/docs"}')),
    Case("read outside the allowed paths", {"mode": "read", "path": "notes.txt"},
         failure("path outside selected files and folders")),
    Case("a protected folder inside the home folder", {"mode": "stat", "path": "~/.ssh"},
         failure("Plovik credentials and OS secret folders are protected")),
]

CHANGES = [
    {"mode": "write", "path": "~/notes2.txt", "content": "new"},
    {"mode": "edit", "path": "~/notes.txt", "old": "two", "new": "2"},
    {"mode": "mkdir", "path": "~/work/sub"},
    {"mode": "move", "path": "~/notes2.txt", "destination": "~/work/notes2.txt"},
    {"mode": "delete", "path": "~/work/notes2.txt"},
]

FULL_CASES = [
    Case("list", {"mode": "list", "path": "docs"}, DOCS_LISTING),
    Case("read", {"mode": "read", "path": "~/docs/a.txt"}, READ_A),
    Case("stat", {"mode": "stat", "path": "docs/link"}, STAT_LINK),
    Case("search the home folder", {"mode": "search", "path": "~", "query": "A.T"},
         ok('{"matches":["{home}/docs/a.txt"],"maxDepth":4,"root":"{home}"}')),
    Case("write", CHANGES[0], ok('{"bytesWritten":3,"path":"{home}/notes2.txt"}')),
    Case("edit", CHANGES[1], ok('{"path":"{home}/notes.txt","replacements":1}')),
    Case("mkdir", CHANGES[2], ok('{"created":"{home}/work/sub"}')),
    Case("move", CHANGES[3], ok('{"from":"{home}/notes2.txt","to":"{home}/work/notes2.txt"}')),
    Case("delete", CHANGES[4], ok('{"deleted":"{home}/work/notes2.txt","nonRecursive":true}')),
    Case("read what the edit left", {"mode": "read", "path": "notes.txt"},
         ok('{"content":"one 2\\n","path":"{home}/notes.txt"}')),
    Case("a protected file", {"mode": "read", "path": "~/.ssh/id"},
         failure("Plovik credentials and OS secret folders are protected")),
    Case("move the folder that holds the settings", {"mode": "move", "path": "~/.config",
                                                     "destination": "~/elsewhere"},
         failure("Plovik credentials and OS secret folders are protected")),
]


def make_home(home: Path) -> None:
    (home / "docs").mkdir()
    (home / "docs" / "a.txt").write_text("alpha\n")
    (home / "docs" / "B.txt").write_text("B")
    os.symlink("a.txt", home / "docs" / "link")
    (home / "notes.txt").write_text("one two\n")
    (home / "work").mkdir()
    (home / ".ssh").mkdir()
    (home / ".ssh" / "id").write_text("key")


def set_settings(home: Path, text: str) -> None:
    folder = home / ".config" / "plovik"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "access-policy.json").write_text(text)


def play(gateway, home: Path, cases: list) -> None:
    for case in cases:
        request_id = str(uuid.uuid4())
        request = {"type": "fs_request", "id": request_id, **case.request}
        expected = case.reply.replace("{id}", request_id).replace("{home}", str(home))
        reply = gateway.request(request)
        assert reply == expected, case.name
        # Keys in byte order at every level, nothing between the tokens.
        assert json.dumps(json.loads(reply), separators=(",", ":"), sort_keys=True,
                          ensure_ascii=False) == reply, case.name


def test_each_operation_in_each_access_mode(start, home):
    make_home(home)
    gateway, _, _ = start()
    gateway.next_event(MCP, "open")

    set_settings(home, json.dumps({"mode": "restricted", "allowedPaths": [str(home / "docs")]}))
    play(gateway, home, READS_IN_RESTRICTED)
    play(gateway, home, [Case(f"{c['mode']} in restricted mode", c, failure(CHANGES_REFUSED))
                         for c in CHANGES])

    set_settings(home, STATUS_ONLY)
    reads = [{"mode": "list", "path": "docs"}, {"mode": "read", "path": "docs/a.txt"},
             {"mode": "stat", "path": "docs"}, {"mode": "search", "path": "~", "query": "a"}]
    play(gateway, home, [Case(f"{r['mode']} in status_only mode", r,
                              failure("access disabled in local Plovik settings"))
                         for r in reads])
    play(gateway, home, [Case(f"{c['mode']} in status_only mode", c, failure(CHANGES_REFUSED))
                         for c in CHANGES])
    assert not (home / "notes2.txt").exists()
    assert (home / "notes.txt").read_text() == "one two\n"

    set_settings(home, FULL)
    play(gateway, home, FULL_CASES)
    assert (home / "work" / "sub").is_dir()
    assert not (home / "work" / "notes2.txt").exists()
    assert (home / ".config" / "plovik" / "access-policy.json").read_text() == FULL
