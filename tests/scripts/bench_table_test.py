#!/usr/bin/env python3
"""The benchmark table of scripts/bench-table.py over canned Google Benchmark output."""

import contextlib
import importlib.util
import io
import json
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "bench-table.py"
spec = importlib.util.spec_from_file_location("bench_table", SCRIPT)
bt = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = bt  # its dataclasses look their module up
spec.loader.exec_module(bt)


def entry(name, real, cpu, unit="ms", **extra):
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": 10, "real_time": real,
            "cpu_time": cpu, "time_unit": unit, **extra}


def runs(*entries):
    return {"p": bt.ProgramRun(list(entries))}


class Ratios(unittest.TestCase):
    def test_ratio_is_the_program_over_its_baseline_in_the_goals_metric(self):
        cases = [
            # (metric, row entries, baseline entries, ratio, met)
            ("cpu", [entry("BM_Row", 9, 3)], [entry("BM_Base", 1, 2)], "1.50×", "yes"),
            ("real", [entry("BM_Row/real_time", 1500, 1, "us")], [entry("BM_Base/real_time", 1, 1, "ms")],
             "1.50×", "yes"),
            ("rss_MiB", [entry("BM_Row", 1, 1, rss_MiB=37.5)], [entry("BM_Base", 1, 1, rss_MiB=25)], "1.50×",
             "yes"),
            ("real", [entry("BM_Row", 3.2, 1)], [entry("BM_Base", 2, 1)], "1.60×", "NO"),
            # Repetitions: the median of the runs, whatever the aggregates say.
            ("real",
             [entry("BM_Row/repeats:3", 1, 1), entry("BM_Row/repeats:3", 5, 1), entry("BM_Row/repeats:3", 3, 1),
              {**entry("BM_Row/repeats:3_mean", 30, 1), "run_name": "BM_Row/repeats:3", "run_type": "aggregate"}],
             [entry("BM_Base", 2, 1)], "1.50×", "yes"),
        ]
        for metric, row, base, ratio, met in cases:
            with self.subTest(metric=metric, row=row[0]["name"], ratio=ratio):
                pair = bt.Pair("p", "BM_Row", "BM_Base", metric, bt.Goal("≤", 1.5), "row / base")
                rows, errors = bt.table_rows([pair], runs(*row, *base))
                self.assertEqual(errors, [])
                self.assertEqual(rows[0][4:], [ratio, "≤ 1.5×", met])

    def test_absolute_rows_in_the_goals_unit_and_at_the_edge_of_the_goal(self):
        cases = [
            # (goal, measured, shown, met)
            (bt.Goal("<", 0.5), entry("BM_Row", 9, 500, "us"), "0.5 ms", "NO"),
            (bt.Goal("≤", 0.5), entry("BM_Row", 9, 500, "us"), "0.5 ms", "yes"),
            (bt.Goal("<", 0.5), entry("BM_Row", 9, 499_000, "ns"), "0.499 ms", "yes"),
        ]
        for goal, measured, shown, met in cases:
            with self.subTest(goal=goal, measured=measured["cpu_time"]):
                row = bt.Absolute("p", "BM_Row", "cpu", "ms", 1e3, goal, "load")
                rows, errors = bt.table_rows([row], runs(measured))
                self.assertEqual(errors, [])
                self.assertEqual((rows[0][2], rows[0][6]), (shown, met))
        # A rate meets its goal at or above it.
        for rate, met in ((167, "yes"), (166.9, "NO")):
            with self.subTest(rate=rate):
                row = bt.Absolute("p", "BM_Row", "per_s", "/s", 1, bt.Goal("≥", 167), "rate")
                rows, errors = bt.table_rows([row], runs(entry("BM_Row", 9, 9, per_s=rate)))
                self.assertEqual(errors, [])
                self.assertEqual(rows[0][6], met)

    def test_a_row_that_cannot_be_measured_is_an_error_never_skipped(self):
        pair = bt.Pair("p", "BM_Row", "BM_Base", "rss_MiB", bt.Goal("≤", 1.2), "row / base")
        cases = [
            ("absent", [entry("BM_Row", 1, 1, rss_MiB=1)], "BM_Base is absent"),
            ("a prefix is another row", [entry("BM_Row", 1, 1, rss_MiB=1), entry("BM_BaseLine", 1, 1, rss_MiB=1)],
             "BM_Base is absent"),
            ("errored", [entry("BM_Row", 1, 1, rss_MiB=1),
                         entry("BM_Base", 0, 0, rss_MiB=0, error_occurred=True, error_message="no fake")],
             "reported an error: no fake"),
            ("no counter", [entry("BM_Row", 1, 1, rss_MiB=1), entry("BM_Base", 1, 1)], "no counter rss_MiB"),
        ]
        for what, entries, message in cases:
            with self.subTest(what):
                rows, errors = bt.table_rows([pair], runs(*entries))
                self.assertEqual(len(errors), 1)
                self.assertIn(message, errors[0])
                self.assertEqual(rows[0][2], "ERROR")
                self.assertEqual(rows[0][6], "error")


class WholeRun(unittest.TestCase):
    """Programs standing in for benchmark binaries in a build tree of their own."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.bench = Path(tmp.name)
        output = {"benchmarks": [entry("BM_Row", 3, 3), entry("BM_Base", 2, 2)]}
        self.program("good", f"""
            out = next(a for a in sys.argv if a.startswith("--benchmark_out="))[len("--benchmark_out="):]
            Path(out).write_text({json.dumps(output)!r})
        """)
        self.program("crashing", 'print("terminate called after throwing"); sys.exit(3)')
        self.program("unlisted", "pass")

    def program(self, name, body):
        path = self.bench / f"bench_{name}"
        path.write_text(f"#!{sys.executable}\nimport sys\nfrom pathlib import Path\n" + textwrap.dedent(body))
        path.chmod(0o755)

    def run_table(self, table, names, build=None):
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = bt.run(table, build or self.bench, names)
        return status, out.getvalue()

    def test_every_program_runs_and_each_failure_is_reported_with_the_rest_of_the_table(self):
        table = [bt.Pair(name, "BM_Row", "BM_Base", "cpu", bt.Goal("≤", 2), f"{name} row")
                 for name in ("good", "crashing", "absent")]
        status, out = self.run_table(table, [])
        self.assertEqual(status, 1)
        self.assertRegex(out, r"\| good: good row +\| cpu +\| 3 ms +\| 2 ms +\| 1\.50× \| ≤ 2× +\| yes")
        self.assertIn("crashing: crashing row: bench_crashing: failed, exit status 3: terminate called", out)
        self.assertIn("absent: absent row: bench_absent: missing: no program", out)
        self.assertIn("bench_unlisted: no row in the table", out)
        self.assertIn("goals met: 1 of 1", out)

    def test_a_run_of_named_programs_that_all_measure_ends_well(self):
        table = [bt.Pair("good", "BM_Row", "BM_Base", "cpu", None, "good row"),
                 bt.Pair("crashing", "BM_Row", "BM_Base", "cpu", None, "crashing row")]
        with contextlib.chdir(self.bench.parent):  # as make names it: a build tree relative to here
            status, out = self.run_table(table, ["good"], Path(self.bench.name))
        self.assertEqual(status, 0)
        self.assertIn("| 1.50× | —    | —   |", out)
        self.assertNotIn("crashing", out)


if __name__ == "__main__":
    unittest.main()
