"""The examples in docs/protocol.md are what the agent answers today.

They are written by tools/protocol_examples.py from a real run; this test runs
the same requests against the binary under test and compares block by block
(ids are fixed, times and process ids masked by the same rules)."""

from __future__ import annotations

from conftest import AGENT_BINARY, ROOT

import protocol_examples


def test_document_examples_match_the_agent():
    document = (ROOT / "docs" / "protocol.md").read_text(encoding="utf-8")
    shown = protocol_examples.extract(document)
    answered = protocol_examples.generate(AGENT_BINARY)
    assert sorted(shown) == sorted(answered), "every example has exactly one marker pair"
    stale = protocol_examples.stale_blocks(shown, answered)
    assert not stale, "\n".join(
        ["docs/protocol.md is stale; run tools/protocol_examples.py", *stale])
