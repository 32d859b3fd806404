"""The examples in docs/mcp-stdio.md are what the agent answers today.

They are written by tools/mcp_examples.py from a real run of --mcp-stdio; this
test runs the same lines against the binary under test and compares block by
block (job ids, times and process ids masked by the same rules)."""

from __future__ import annotations

import pytest

from conftest import AGENT_BINARY, ROOT, UNDER_WINE

import mcp_examples
import protocol_examples


@pytest.mark.skipif(UNDER_WINE, reason="the examples spell POSIX paths and shell commands")
def test_document_examples_match_the_agent():
    document = (ROOT / "docs" / "mcp-stdio.md").read_text(encoding="utf-8")
    shown = protocol_examples.extract(document)
    answered = mcp_examples.generate(AGENT_BINARY)
    assert sorted(shown) == sorted(answered), "every example has exactly one marker pair"
    stale = protocol_examples.stale_blocks(shown, answered)
    assert not stale, "\n".join(
        ["docs/mcp-stdio.md is stale; run tools/mcp_examples.py", *stale])
