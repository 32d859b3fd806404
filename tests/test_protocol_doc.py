"""The examples in docs/protocol.md are what the agent answers today.

They are written by tools/protocol_examples.py from a real run; this test runs
the same requests against the binary under test and compares block by block
(ids are fixed, times and process ids masked by the same rules)."""

from __future__ import annotations

import difflib

from conftest import AGENT_BINARY, ROOT

import protocol_examples


def test_document_examples_match_the_agent():
    document = (ROOT / "docs" / "protocol.md").read_text(encoding="utf-8")
    shown = protocol_examples.extract(document)
    answered = protocol_examples.generate(AGENT_BINARY)
    assert sorted(shown) == sorted(answered), "every example has exactly one marker pair"
    stale = []
    for name in answered:
        if shown[name] != answered[name]:
            diff = "\n".join(difflib.unified_diff(
                shown[name].splitlines(), answered[name].splitlines(),
                "document", "agent", lineterm=""))
            stale.append(f"example {name}:\n{diff}")
    assert not stale, ("docs/protocol.md is stale; run tools/protocol_examples.py\n"
                       + "\n".join(stale))
