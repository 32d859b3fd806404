"""Demonstration listings and reads inside HOME/Plovik-Test over the MCP channel."""

from __future__ import annotations

import uuid
from typing import NamedTuple

from conftest import MCP


class DemoCase(NamedTuple):
    name: str
    request: dict
    reply: str      # {id} stands for the request's id


def failure(message: str) -> str:
    return '{"error":"%s","id":"{id}","ok":false,"type":"fs_result"}' % message


ROOT_ENTRIES = ('[{"name":"B","type":"file"},{"name":"a","type":"file"},'
                '{"name":"b","type":"file"},{"name":"escape","type":"symlink"},'
                '{"name":"notes","type":"directory"}]')

CASES = [
    DemoCase("list the test folder, sorted by bytes", {"mode": "list", "demo": True},
             '{"data":{"entries":%s,"path":".","readOnly":true,"root":"Plovik-Test"},'
             '"id":"{id}","ok":true,"type":"fs_result"}' % ROOT_ENTRIES),
    DemoCase("list a subfolder", {"mode": "list", "demo": True, "path": "./notes"},
             '{"data":{"entries":[{"name":"inner.txt","type":"file"}],"path":"./notes",'
             '"readOnly":true,"root":"Plovik-Test"},"id":"{id}","ok":true,"type":"fs_result"}'),
    DemoCase("read a file with quotes and a non-ASCII letter",
             {"mode": "read", "demo": True, "path": "a"},
             '{"data":{"content":"alpha \\"\u03b1\\"\\n","path":"a","readOnly":true,'
             '"root":"Plovik-Test"},"id":"{id}","ok":true,"type":"fs_result"}'),
    DemoCase("read inside a subfolder", {"mode": "read", "demo": True, "path": "notes/inner.txt"},
             '{"data":{"content":"inside\\n","path":"notes/inner.txt","readOnly":true,'
             '"root":"Plovik-Test"},"id":"{id}","ok":true,"type":"fs_result"}'),
    DemoCase("read through a link pointing outside", {"mode": "read", "demo": True,
                                                      "path": "escape"},
             failure("symlinks are not allowed")),
    DemoCase("list through a link pointing outside", {"mode": "list", "demo": True,
                                                      "path": "escape"},
             failure("symlinks are not allowed")),
    DemoCase("parent step", {"mode": "read", "demo": True, "path": "../secret.txt"},
             failure("invalid relative path")),
    DemoCase("read a folder", {"mode": "read", "demo": True, "path": "notes"},
             failure("not a small text file")),
]


def make_test_folder(home) -> None:
    (home / "secret.txt").write_text("outside the test folder\n")
    folder = home / "Plovik-Test"
    (folder / "notes").mkdir(parents=True)
    (folder / "B").write_text("upper\n")
    (folder / "a").write_text('alpha "\u03b1"\n', encoding="utf-8")
    (folder / "b").write_text("")
    (folder / "notes" / "inner.txt").write_text("inside\n")
    (folder / "escape").symlink_to(home / "secret.txt")


def test_demo_list_and_read_stay_inside_the_test_folder(start, home):
    make_test_folder(home)
    gateway, _, _ = start()
    gateway.next_event(MCP, "open")
    for case in CASES:
        request_id = str(uuid.uuid4())
        request = {"type": "fs_request", "id": request_id, **case.request}
        assert gateway.request(request) == case.reply.replace("{id}", request_id), case.name


def test_demo_obeys_settings_read_afresh(start, home):
    make_test_folder(home)
    gateway, _, _ = start()
    gateway.next_event(MCP, "open")
    settings = home / ".config" / "plovik" / "access-policy.json"
    settings.parent.mkdir(parents=True, exist_ok=True)
    settings.write_text('{"mode":"status_only"}')
    request_id = str(uuid.uuid4())
    reply = gateway.request({"type": "fs_request", "id": request_id, "mode": "list",
                             "demo": True})
    assert reply == failure("device access is disabled in Plovik settings").replace(
        "{id}", request_id)
