"""Stands in for the MCP host's file-sharing tool: writes share requests into a request folder.

Usage: share_requester.py FOLDER, with a JSON object {"<id>": "<request file content>", ...} on
standard input. Each request is written to a hidden temporary file (mode 0600) and renamed to
"<id>.request.json", in the order given, so the desktop never sees half a request.
"""
import json
import os
import sys


def main():
    folder = sys.argv[1]
    requests = json.load(sys.stdin)
    for request_id, content in requests.items():
        temp = os.path.join(folder, "." + request_id + ".part")
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as out:
            out.write(content.encode("utf-8", "surrogateescape"))
        os.rename(temp, os.path.join(folder, request_id + ".request.json"))


main()
