#!/usr/bin/env python3
"""Fails when code other than the outbox posts a text of the account's.

The outbox (src/brain/outbox.*) alone posts a private message, a reply to a comment, a bullet
comment or any other text of the account's, so that each item's text reaches the site once: its
site (src/brain/outbox_site.cpp) is the one file that calls the site client's text writes. The
client itself (src/vidkit) defines them. The writes take a key that only the outbox's site makes
(src/vidkit/text_write_key.hpp), so the compiler refuses any other call; this check is the second
net. Anywhere else in the tree, each of these is refused:
  - a text write of the client (send_msg, send_comment, send_danmaku, send_emoticon, send_dynamic,
    send_schedule_now) named through a namespace, an object or a pointer (a call, a using-
    declaration, its address), or called by its plain name (after a using-declaration or directive,
    or found through its arguments); a declaration of a function of that name is no call;
  - a message session's reply;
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
NAMES = "|".join(WRITES)
# A write named through a namespace or a pointer (`session::send_msg(`, `using session::send_msg;`,
# `&session::send_msg`, `room->send_danmaku(`), or called through an object (`video.send_danmaku(`).
QUALIFIED = re.compile(r"(?:::|->)\s*(?:" + NAMES + r")\b|\.\s*(?:" + NAMES + r")\s*\(")
# A write called by its plain name; what stands before the name tells a call from a declaration.
PLAIN = re.compile(r"\b(?:" + NAMES + r")\s*\(")
# A plain name after one of these words is called; after any other word, `>`, `*` or `&` (a return
# type) it is declared.
CALLING_WORDS = {"co_await", "co_return", "co_yield", "return", "throw", "else", "do", "case", "and", "or", "not"}
# A message session's reply (vidkit::session::Session::reply).
SESSION_REPLY = re.compile(r"\bSession\b[^;]*?(?:\.|->)\s*reply\s*\(|\bsession\.reply\s*\(")
# The addresses and endpoint entries of the text writes.
ADDRESSES = re.compile(
    r"reply/add|web_im/v1/web_im/send_msg|/dm/post|/dynamic_svr/v1/dynamic_svr/create|/x/dynamic/feed/create"
    r"|\"operate\.send_msg\"|\"comment\.send\"|\"danmaku\.send_danmaku\"|\"operate\.send_danmaku\"")


def is_plain_call(text, start):
    """Whether the plain name at `start` is called, not declared (the text before it may span lines)."""
    before = text[:start].rstrip()
    if before.endswith(("::", ".", "->")):
        return False  # QUALIFIED's
    if before.endswith((">", "*", "&")) and not before.endswith("&&"):
        return False  # a return type's end
    word = re.search(r"\w+$", before)
    return word is None or word.group() in CALLING_WORDS


def findings(src):
    """(path relative to src, line number, line) of every text write outside the outbox."""
    out = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        rel = path.relative_to(src).as_posix()
        if rel.startswith(CLIENT) or rel in ALLOWED:
            continue
        text = path.read_text(encoding="utf-8")
        lines = text.splitlines()
        # A plain call is told by what precedes it, which may stand on an earlier line.
        plain = {text.count("\n", 0, m.start()) + 1 for m in PLAIN.finditer(text) if is_plain_call(text, m.start())}
        for number, line in enumerate(lines, 1):
            if number in plain or QUALIFIED.search(line) or SESSION_REPLY.search(line) or ADDRESSES.search(line):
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
