#!/usr/bin/env python3
"""A scripted MCP server on standard input and output for the MCP client's tests.

Usage: fake_mcp_server.py MODE TRANSCRIPT

Every line read is appended to TRANSCRIPT as received. MODE decides the answers:
  ok          answers initialize and tools/list, ignores notifications
  starting    prints "starting" first, then behaves like ok
  other-id    before each answer: a reply to another id and a notification
  silent      reads every line and never answers
  deaf        never reads and never answers
  init-error  answers initialize with an error object
  garbage     answers initialize with bytes that are not JSON
  die         kills itself with SIGKILL after reading initialize
  grandchild  starts a sleeping child in its own session (pid in TRANSCRIPT.pid), then ok
  long-line   like ok, but the initialize answer is one line of about 5000 bytes
"""
import json
import os
import signal
import subprocess
import sys
import time

TOOLS = [
    {"name": "echo", "description": "Echoes its input",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
    {"description": "an entry without a name"},
    "not an object",
    {"name": "bad-description", "description": 7},
    {"name": "bare"},
]


def send(value):
    sys.stdout.write(json.dumps(value, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def main():
    mode, transcript = sys.argv[1], sys.argv[2]
    if mode == "deaf":
        while True:
            time.sleep(3600)
    if mode == "starting":
        sys.stdout.write("starting\n")
        sys.stdout.flush()
    if mode == "grandchild":
        sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3600)"],
                                   start_new_session=True)
        with open(transcript + ".pid", "w") as f:
            f.write(str(sleeper.pid))
    for raw in sys.stdin:
        with open(transcript, "a") as f:
            f.write(raw)
        message = json.loads(raw)
        method = message.get("method")
        if "id" not in message:
            continue
        if mode == "silent":
            continue
        if mode == "die":
            os.kill(os.getpid(), signal.SIGKILL)
        if mode == "other-id":
            send({"jsonrpc": "2.0", "id": message["id"] + 1000, "result": {"tools": []}})
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
        if method == "initialize":
            if mode == "init-error":
                send({"jsonrpc": "2.0", "id": message["id"],
                      "error": {"code": -32603, "message": "no"}})
            elif mode == "garbage":
                sys.stdout.buffer.write(b"\xff\xfe{garbage\n")
                sys.stdout.flush()
            else:
                info = {"name": "fake", "version": "1"}
                if mode == "long-line":
                    info["padding"] = "p" * 5000
                send({"jsonrpc": "2.0", "id": message["id"],
                      "result": {"protocolVersion": "2024-11-05", "capabilities": {},
                                 "serverInfo": info}})
        elif method == "tools/list":
            send({"jsonrpc": "2.0", "id": message["id"], "result": {"tools": TOOLS}})
        else:
            send({"jsonrpc": "2.0", "id": message["id"],
                  "error": {"code": -32601, "message": "unknown method"}})


if __name__ == "__main__":
    main()
