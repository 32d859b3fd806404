"""One request through the development gateway, for the benchmarks that
need its data and cannot go on without it."""
from __future__ import annotations

import json
import uuid


def request(gateway, mode: str, wait: float = 60, **arguments) -> dict:
    message = {"type": "fs_request", "id": str(uuid.uuid4()), "mode": mode, **arguments}
    reply = json.loads(gateway.request(message, wait))
    if not reply["ok"]:
        raise SystemExit(f"{mode} failed: {reply}")
    return reply["data"]
