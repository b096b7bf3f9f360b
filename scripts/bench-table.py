#!/usr/bin/env python3
"""Runs every benchmark program of the optimised build and prints one table of its rows against
their goals.

Usage: scripts/bench-table.py [--build DIR] [NAME...]

Every bench_* program in DIR/bench/ (default build-bench) runs once with Google Benchmark's JSON
output; NAMEs (e.g. panel_logs) run only those programs. For each pair the table gives the
program's row and its baseline row, both from the same run of the same binary, their ratio (program
over baseline) and its goal; absolute rows give the value against its limit. The metric is the one
the goal is about: CPU time of the benchmark's own thread, real time where work runs on other
threads or processes, or a counter the benchmark reports.

A program that fails or is missing, a row absent from its output, a row that reported an error and
a program without rows in the table are errors: the table is printed whole, the errors under it,
and the exit status is 1. A goal not met is shown as such and is no error.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class Goal:
    op: str  # "<", "≤" or, for a rate, "≥"
    limit: float

    def met(self, value: float) -> bool:
        if self.op == "≥":
            return value >= self.limit
        return value < self.limit if self.op == "<" else value <= self.limit


@dataclass(frozen=True)
class Pair:
    program: str  # bench/<program>.cpp, built as bench_<program>
    row: str
    baseline: str
    metric: str  # "cpu", "real" or the name of a counter
    goal: Goal | None  # None where no goal was ever set
    what: str


@dataclass(frozen=True)
class Absolute:
    program: str
    row: str
    metric: str
    unit: str  # the goal's unit
    scale: float  # from the metric's own unit (seconds for times) to `unit`
    goal: Goal
    what: str


MiB_IN_MB = 1.048576  # the panel memory goal is in MB, its counter in MiB

# Every pair and absolute row with its goal, in the order of the table.
TABLE: list[Pair | Absolute] = [
    Pair("panel_logs", "BM_MergedLogView", "BM_BareReadBothLogs", "cpu", Goal("≤", 1.5),
         "merged log view / bare read of both logs"),
    Pair("panel_logs", "BM_BotOutputView", "BM_BareReadBotLog", "cpu", Goal("≤", 2),
         "bot output view / bare read of its log"),
    Pair("model_call", "BM_CallAi", "BM_BareCurlPost", "cpu", Goal("≤", 1.2),
         "call_ai CPU / bare libcurl POST"),
    Pair("model_call", "BM_EnginePost", "BM_BareCurlPost", "cpu", None,
         "HTTP engine POST CPU / bare libcurl POST"),
    Pair("panel_start", "BM_PanelStartToFirstHealth", "BM_BareHelloServerStartToFirstAnswer", "rss_MiB",
         Goal("≤", 1.2), "panel resident memory / bare hello server"),
    Pair("panel_start", "BM_PanelStartToFirstHealth", "BM_BareHelloServerStartToFirstAnswer", "real", None,
         "panel start / bare hello server start"),
    Pair("panel_start", "BM_HealthUnder200SlowClients", "BM_HealthIdle", "real", Goal("≤", 2),
         "health under 200 slow clients / idle"),
    Pair("panel_start", "BM_Health200OnOneKeptAliveConnection", "BM_Health200OnNewConnections", "real",
         Goal("≤", 1.5), "200 health on one kept-alive connection / on new ones"),
    Absolute("panel_start", "BM_PanelStartToFirstHealth", "real", "ms", 1e3, Goal("<", 50), "panel start"),
    Absolute("panel_start", "BM_PanelStartToFirstHealth", "rss_MiB", "MB", MiB_IN_MB, Goal("<", 30),
             "panel resident memory"),
    Pair("article_markdown", "BM_ArticleToMarkdown", "BM_Libxml2ParseAndTextWalk", "cpu", Goal("≤", 1.2),
         "article → Markdown / libxml2 parse + walk"),
    Pair("kb_scan", "BM_NoteScan", "BM_PlainScanLoop", "cpu", Goal("≤", 1.2), "note scan / plain read loop"),
    Pair("kb_scan", "BM_KeywordSearch", "BM_PlainSearchLoop", "cpu", Goal("≤", 1.2),
         "keyword search / plain search loop"),
    Pair("vector_search", "BM_UpdateEntry", "BM_BareSqliteUpsert", "real", Goal("≤", 2),
         "index entry update / bare SQLite upsert"),
    Pair("vector_search", "BM_VectorSearchTop10", "BM_PlainSumOfTheMatrix", "real", Goal("≤", 1.5),
         "vector search, warm / plain sum of the matrix"),
    Pair("vector_search", "BM_FirstQueryOfAFreshProcess", "BM_BareReadOfTheVectorBytes", "real",
         Goal("≤", 1.5), "first query of a fresh process / bare read of the vectors"),
    Absolute("outbox_explorer", "BM_ExplorerSchedule", "schedules_per_s", "/s", 1, Goal("≥", 167),
             "explorer schedules a second on one core (10,000 a minute)"),
    Absolute("caller_explorer", "BM_CallerSchedule", "schedules_per_s", "/s", 1, Goal("≥", 10),
             "caller explorer schedules a second on one core"),
    Absolute("config_load", "BM_LoadDefaultConfig", "cpu", "ms", 1e3, Goal("<", 0.5), "config load"),
    Absolute("log_and_storage", "BM_FormatOnly", "cpu", "µs", 1e6, Goal("≤", 1),
             "log line redaction + format"),
    Pair("log_and_storage", "BM_LogLineWithRedaction", "BM_WriteAndFlushBaseline", "cpu", None,
         "log line written / bare write and flush"),
    Pair("panel_kb", "BM_ListFilesRoute", "BM_ScanMdFiles", "real", Goal("≤", 1.5),
         "note list route / note file scan"),
    Pair("panel_history", "BM_WatchHistoryView", "BM_BareTreeWalk", "cpu", Goal("≤", 2),
         "watch history view / bare tree walk"),
    Pair("panel_backup", "BM_ZipBackup", "BM_TarCzf", "real", Goal("≤", 1.5), "ZIP backup / tar czf"),
    Pair("live_packets", "BM_Unpack", "BM_ReferenceBrotliAndParse", "cpu", Goal("≤", 1.3),
         "live packet unpack / Brotli + JSON parse"),
    Pair("danmaku2ass", "BM_Danmaku2AssConversion", "BM_ReadAndWriteWithoutLayout", "cpu", Goal("≤", 2),
         "comments → ASS / read and write without layout"),
    Pair("kb_retrieval", "BM_RetrieveChunks", "BM_PlainReadLoop", "real", Goal("≤", 2),
         "retrieval / plain read loop"),
    Pair("site_http", "BM_HttpEngine", "BM_BareLibcurl", "real", None, "HTTP engine / bare libcurl"),
    Pair("site_http", "BM_SiteTransport", "BM_BareLibcurl", "real", None, "site transport / bare libcurl"),
    Pair("grid_build", "BM_GridBuild", "BM_FfmpegTile", "real", None, "grid build / ffmpeg tile"),
    Absolute("asr_rtf", "BM_PocketsphinxRecognition", "rtf", "", 1, Goal("<", 1), "speech recognition rtf"),
    Absolute("asr_rtf", "BM_PocketsphinxPipeline", "rtf", "", 1, Goal("<", 1),
             "speech recognition pipeline rtf"),
]

SECONDS_PER = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


class RowError(Exception):
    pass


@dataclass
class ProgramRun:
    entries: list[dict] | None  # None when the program failed
    failure: str = ""


def metric_value(results: ProgramRun, program: str, row: str, metric: str) -> float:
    """The row's metric (times in seconds); the median over repetitions when there are several."""
    if results.entries is None:
        raise RowError(f"bench_{program}: {results.failure}")
    runs = [e for e in results.entries if e.get("run_type", "iteration") == "iteration"
            and e["run_name"].split("/")[0] == row]
    if not runs:
        raise RowError(f"{row} is absent from the output of bench_{program}")
    for e in runs:
        if e.get("error_occurred"):
            raise RowError(f"{row} of bench_{program} reported an error: {e.get('error_message', '')}")
    values = []
    for e in runs:
        if metric in ("cpu", "real"):
            values.append(e[f"{metric}_time"] * SECONDS_PER[e["time_unit"]])
        elif metric in e:
            values.append(float(e[metric]))
        else:
            raise RowError(f"{row} of bench_{program} has no counter {metric}")
    return statistics.median(values)


def format_value(metric: str, value: float) -> str:
    if metric in ("cpu", "real"):
        for unit, seconds in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
            if value >= seconds:
                return f"{value / seconds:.3g} {unit}"
        return f"{value / 1e-9:.3g} ns"
    return f"{value:.3g} MiB" if metric.endswith("_MiB") else f"{value:.3g}"


def format_goal(item: Pair | Absolute) -> str:
    if item.goal is None:
        return "—"
    unit = "×" if isinstance(item, Pair) else item.unit
    return f"{item.goal.op} {item.goal.limit:g}{unit if unit in ('×', '') else ' ' + unit}"


def table_rows(table: list[Pair | Absolute], runs: dict[str, ProgramRun]) -> tuple[list[list[str]], list[str]]:
    """The printed rows of every entry whose program was run, and the errors met on the way."""
    rows, errors = [], []
    for item in table:
        if item.program not in runs:
            continue
        label = f"{item.program}: {item.what}"
        try:
            if isinstance(item, Pair):
                value = metric_value(runs[item.program], item.program, item.row, item.metric)
                base = metric_value(runs[item.program], item.program, item.baseline, item.metric)
                if base <= 0:
                    raise RowError(f"{item.baseline} of bench_{item.program} measured {item.metric} as {base}")
                ratio = value / base
                met = "—" if item.goal is None else ("yes" if item.goal.met(ratio) else "NO")
                rows.append([label, item.metric, format_value(item.metric, value), format_value(item.metric, base),
                             f"{ratio:.2f}×", format_goal(item), met])
            else:
                value = metric_value(runs[item.program], item.program, item.row, item.metric) * item.scale
                shown = f"{value:.3g} {item.unit}".rstrip()
                rows.append([label, item.metric, shown, "", "", format_goal(item),
                             "yes" if item.goal.met(value) else "NO"])
        except RowError as e:
            errors.append(f"{label}: {e}")
            rows.append([label, item.metric, "ERROR", "", "", format_goal(item), "error"])
    return rows, errors


def run_program(path: Path, out_dir: Path) -> ProgramRun:
    out = out_dir / f"{path.name}.json"
    started = time.monotonic()
    print(f"running {path.name} ...", file=sys.stderr, flush=True)
    proc = subprocess.run([str(path), f"--benchmark_out={out}", "--benchmark_out_format=json"],
                          cwd=path.parent, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    print(f"  {path.name}: exit {proc.returncode} after {time.monotonic() - started:.0f} s", file=sys.stderr,
          flush=True)
    if proc.returncode != 0:
        how = f"killed by signal {-proc.returncode}" if proc.returncode < 0 else f"exit status {proc.returncode}"
        tail = proc.stdout.decode(errors="replace").strip().splitlines()[-3:]
        return ProgramRun(None, f"failed, {how}" + (f": {' / '.join(tail)}" if tail else ""))
    try:
        return ProgramRun(json.loads(out.read_text())["benchmarks"])
    except (OSError, ValueError, KeyError) as e:
        return ProgramRun(None, f"no readable JSON output ({e})")


def print_table(rows: list[list[str]]) -> None:
    header = ["row", "metric", "program", "baseline", "ratio", "goal", "met"]
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]

    def line(cells: list[str]) -> str:
        return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"

    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


def run(table: list[Pair | Absolute], bench_dir: Path, names: list[str]) -> int:
    bench_dir = bench_dir.resolve()  # each program runs in its own folder
    known = {item.program for item in table}
    built = {p.name.removeprefix("bench_") for p in bench_dir.glob("bench_*") if p.is_file() and os.access(p, os.X_OK)}
    wanted = names or sorted(known | built)
    load_before = os.getloadavg()
    runs: dict[str, ProgramRun] = {}
    errors = []
    with tempfile.TemporaryDirectory(prefix="mirawen-bench-table-") as out_dir:
        for name in wanted:
            if name in built:
                runs[name] = run_program(bench_dir / f"bench_{name}", Path(out_dir))
            else:
                runs[name] = ProgramRun(None, f"missing: no program {bench_dir / ('bench_' + name)}")
            if name not in known:
                errors.append(f"bench_{name}: no row in the table of {Path(__file__).name}"
                              + (f"; {runs[name].failure}" if runs[name].entries is None else ""))
    rows, row_errors = table_rows(table, runs)
    errors = row_errors + errors
    print_table(rows)
    goals = [r[-1] for r in rows if r[-1] in ("yes", "NO")]
    load_after = os.getloadavg()
    print(f"\ngoals met: {goals.count('yes')} of {len(goals)}; 1-minute load average {load_before[0]:.1f} at the start, "
          f"{load_after[0]:.1f} at the end")
    if errors:
        print("\nerrors:")
        for e in errors:
            print(f"- {e}")
    return 1 if errors else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=Path("build-bench"), help="the benchmarks' build tree")
    parser.add_argument("names", nargs="*", help="programs to run (bench/<name>.cpp); all when none")
    args = parser.parse_args()
    return run(TABLE, args.build / "bench", [n.removeprefix("bench_") for n in args.names])


if __name__ == "__main__":
    sys.exit(main())
