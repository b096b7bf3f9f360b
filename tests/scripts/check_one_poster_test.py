#!/usr/bin/env python3
"""scripts/check-one-poster.py over small source trees that post a text, or only seem to."""

import importlib.util
import tempfile
import textwrap
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-one-poster.py"
spec = importlib.util.spec_from_file_location("check_one_poster", SCRIPT)
cop = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cop)


def findings_of(**files):
    """The (file, line) of each finding in a tree made of `files` (path with "__" for "/" → source)."""
    with tempfile.TemporaryDirectory() as root:
        for name, source in files.items():
            path = Path(root) / name.replace("__", "/")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(source), encoding="utf-8")
        return [(rel, number) for rel, number, _ in cop.findings(Path(root))]


class OnePosterTest(unittest.TestCase):
    def test_every_kind_of_text_write_outside_the_outbox_is_found(self):
        rows = {
            "a private message": "co_await vidkit::session::send_msg(credential, talker, TEXT, text);",
            "a reply to a comment": "co_await comment::send_comment(text, aid, VIDEO, root, parent, credential);",
            "a bullet comment through a handle": "co_await video.send_danmaku(danmaku, 0);",
            "a bullet comment through a pointer": "co_await room->send_danmaku(danmaku);",
            "a dynamic": "co_await dynamic::send_dynamic(info, credential);",
            "a session's reply": "co_await session.reply(event, text);",
            "a request built by hand": 'request.url = std::string(API_HOST) + "/x/v2/reply/add";',
            "an endpoint entry": 'co_await call_entry(kTable, "operate.send_msg", params, data, credential);',
        }
        for name, line in rows.items():
            with self.subTest(name):
                self.assertEqual(findings_of(**{"brain__caller.cpp": line}), [("brain/caller.cpp", 1)])

    def test_a_text_write_reached_by_its_plain_name_is_found(self):
        rows = {
            "a using-declaration and a plain call": (
                "using vidkit::session::send_msg;\nco_await send_msg(credential, talker, TEXT, text);",
                [1, 2],
            ),
            "a using-directive and a plain call": (
                "using namespace vidkit::comment;\nco_return co_await send_comment(text, aid, VIDEO, root);",
                [2],
            ),
            "a plain call found through its arguments": (
                "co_await send_comment(text, aid, vidkit::comment::CommentResourceType::VIDEO);",
                [1],
            ),
            "a plain call with its co_await on the line before": (
                "const Json answer = co_await\n    send_msg(credential, talker, TEXT, text);",
                [2],
            ),
            "the write's address": ("auto write = &vidkit::session::send_msg;", [1]),
        }
        for name, (source, lines) in rows.items():
            with self.subTest(name):
                self.assertEqual(
                    findings_of(**{"brain__caller.cpp": source}), [("brain/caller.cpp", line) for line in lines]
                )

    def test_the_outbox_site_and_the_client_may_and_look_alikes_are_no_posts(self):
        self.assertEqual(
            findings_of(
                **{
                    "brain__outbox_site.cpp": "co_await vidkit::session::send_msg(credential, talker, TEXT, text);",
                    "vidkit__video.cpp": "co_await call_entry(kTable, \"danmaku.send_danmaku\", nullptr, form);",
                    "brain__danmaku.cpp": textwrap.dedent("""\
                        awaitable<utils::Outcome> maybe_send_danmaku(std::string bvid);
                        inbox.propose("send_danmaku", title, text);
                        handlers["send_danmaku"] = send_danmaku;
                        co_await maybe_send_danmaku(bvid, title);
                        awaitable<WebActionOutcome> send_danmaku(Json entry) {
                        awaitable<Json>
                        send_msg(Json entry);
                        """),
                },
            ),
            [],
        )


if __name__ == "__main__":
    unittest.main()
