"""Activity events of requests on the MCP channel, as the host application reads them."""

from __future__ import annotations

import re

import pytest

from conftest import MCP, wait_until

IDS = ["11111111-2222-3333-4444-555555555555", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
       "0f8fad5b-d9cb-469f-a165-70867728950e"]


def request_events(agent) -> list[str]:
    return [event for event in agent.events() if '"operation"' in event]


def test_each_request_begins_and_ends_with_consecutive_ids(start, home):
    (home / "Plovik-Test").mkdir()
    gateway, agent, _ = start(PLOVIK_ACTIVITY_EVENTS="1")
    gateway.next_event(MCP, "open")
    gateway.request({"type": "fs_request", "id": IDS[0], "mode": "stat", "path": "/x"})
    gateway.request({"type": "fs_request", "id": IDS[1], "mode": "list", "demo": True})
    gateway.request({"type": "fs_request", "id": IDS[2], "mode": "teleport"})
    events = wait_until(lambda: len(request_events(agent)) >= 6 and request_events(agent),
                        5, "six request events")
    pid = agent.pid
    rows = [(1, "stat", "failed"), (2, "list", "completed"), (3, "unknown", "failed")]
    assert len(events) == 6, events
    for index, (number, operation, outcome) in enumerate(rows):
        begin, end = events[2 * index], events[2 * index + 1]
        assert begin == '{"id":%d,"operation":"%s","pid":%d,"status":"running"}' % (
            number, operation, pid), f"begin of request {number}"
        assert re.fullmatch(r'\{"durationMs":\d+,"exitCode":null,"id":%d,"operation":"%s",'
                            r'"pid":%d,"status":"%s"\}' % (number, operation, pid, outcome),
                            end), f"end of request {number}: {end}"
    raw = [line for line in agent.lines("stdout") if '"operation"' in line]
    assert all(line.startswith("@plovik.activity/v1 {") for line in raw), raw


@pytest.mark.parametrize("value", ["true", " 1", "01"])
def test_events_stay_off_unless_exactly_one(start, value):
    gateway, agent, _ = start(PLOVIK_ACTIVITY_EVENTS=value)
    gateway.next_event(MCP, "open")
    gateway.request({"type": "fs_request", "id": IDS[0], "mode": "stat", "path": "/x"})
    assert [line for line in agent.lines("stdout") if "@plovik.activity" in line] == [], value
