#!/usr/bin/env python3
"""Fails when code other than the outbox posts a text of the account's.

The outbox (src/brain/outbox.*) alone posts a private message, a reply to a comment, a bullet
comment or any other text of the account's, so that each item's text reaches the site once: its
site (src/brain/outbox_site.cpp) is the one file that calls the site client's text writes. The
client itself (src/vidkit) defines them. Anywhere else in the tree, each of these is refused:
  - a call of a text write of the client: send_msg, send_comment, send_danmaku, send_emoticon,
    send_dynamic, send_schedule_now, a message session's reply;
  - a request built by hand to a text write's address or endpoint entry.
Comments and string contents are read too where they name an address or entry: such a name has no
other use outside the client.

Usage: check-one-poster.py [SRC]   (default: src beside this script's folder)
"""
import pathlib
import re
import sys

ALLOWED = {"brain/outbox_site.cpp"}
CLIENT = "vidkit/"

WRITES = ("send_msg", "send_comment", "send_danmaku", "send_emoticon", "send_dynamic", "send_schedule_now")
# A call through a namespace, an object or a pointer: `session::send_msg(`, `video.send_danmaku(`.
CALL = re.compile(r"(?:::|\.|->)\s*(" + "|".join(WRITES) + r")\s*\(")
# A message session's reply (vidkit::session::Session::reply).
SESSION_REPLY = re.compile(r"\bSession\b[^;]*?(?:\.|->)\s*reply\s*\(|\bsession\.reply\s*\(")
# The addresses and endpoint entries of the text writes.
ADDRESSES = re.compile(
    r"reply/add|web_im/v1/web_im/send_msg|/dm/post|/dynamic_svr/v1/dynamic_svr/create|/x/dynamic/feed/create"
    r"|\"operate\.send_msg\"|\"comment\.send\"|\"danmaku\.send_danmaku\"|\"operate\.send_danmaku\"")


def findings(src):
    """(path relative to src, line number, line) of every text write outside the outbox."""
    out = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        rel = path.relative_to(src).as_posix()
        if rel.startswith(CLIENT) or rel in ALLOWED:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if CALL.search(line) or SESSION_REPLY.search(line) or ADDRESSES.search(line):
                out.append((rel, number, line.strip()))
    return out


def main(argv):
    src = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[1] / "src"
    found = findings(src)
    for rel, number, line in found:
        print(f"{rel}:{number}: {line}")
    if found:
        print(f"{len(found)} text write(s) outside the outbox: post through brain/outbox.hpp instead.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
