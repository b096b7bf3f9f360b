#!/usr/bin/env python3
"""Mutation check: plants one small fault at a time in a program source and runs the tests that can
see it, to learn which faults the suite would let through.

Usage: scripts/mutants.sh FILE... [-n N] [-j J] [--seed S]

Each FILE is a program source under src/ (*.cpp). The rules change one line of code (never a
comment, a string or a preprocessor line): a comparison shifted at its boundary, negated or
mirrored; && and || swapped; an if or while condition negated; + and -, * and /, ++ and -- swapped;
an integer constant moved by one; true and false swapped; break and continue swapped; a statement (a
call, an assignment, a one-line guard, a return) deleted; a returned value replaced by {} or
negated. Of these mutants N are drawn at random (default 20; the seed is printed, --seed replays the
draw). Every mutant is built in a tree of its own, build-mutants/, and judged by the test programs
that link code of the file, each run whole (gtest binaries with --gtest_fail_fast; the browser tests
and the e2e tests when the program they start links it), J at a time, stopping at the first failure:
  caught      a test failed, crashed or passed its time limit;
  survived    every test passed (printed as a unified diff);
  invalid     the mutant does not build (counted apart);
  equivalent  listed by hand in scripts/mutants-equivalent.txt with a reason (counted apart).
The score of a file is caught / (caught + survived). The source is restored after every mutant and
on any exit; a copy of the original waits in build-mutants/mutants-original/ while it is mutated.

Exit status: 0 when no mutant survived, 1 when some did, 2 when the check could not run (the
unmutated tree does not build or its tests fail), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import ctypes
import difflib
import hashlib
import json
import os
import random
import re
import shlex
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build-mutants"
ORIGINALS = BUILD / "mutants-original"
LOGS = BUILD / "mutants-logs"
CACHE = BUILD / "mutants-links.json"
EQUIVALENT_LIST = ROOT / "scripts" / "mutants-equivalent.txt"
CONFIGURE = ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
             "-DCMAKE_C_COMPILER=clang-19", "-DCMAKE_CXX_COMPILER=clang++-19",
             "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1", "-DMIRAWEN_BENCH=OFF",
             # Each mutated unit needs an object of its own, and rebuilds alone.
             "-DMIRAWEN_UNITY=OFF"]
# A mutant may slow its tests down; only far beyond their usual time does a run count as a hang.
TIME_LIMIT_FACTOR = 3
TIME_LIMIT_MIN = 60.0


class Interrupted(Exception):
    pass


class CheckError(Exception):
    """The check cannot go on (exit status 2)."""


# ---------------------------------------------------------------------------------------------
# Mutants

RAW_STRING_RE = re.compile(r'(?:u8|[uUL])?R"([^()\\\s]{0,16})\(')


def mask_code(text: str) -> str:
    """The text with comments and preprocessor lines blanked and the insides of string and
    character literals replaced by '_', at the same length and with the same line breaks, so that
    the rules match code only."""
    out = list(text)
    n = len(text)
    i = 0
    line_start = True  # nothing but blanks since the last line break

    def blank(a: int, b: int, fill: str) -> None:
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = fill

    while i < n:
        c = text[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "#" and line_start:
            end = i
            while True:
                end = text.find("\n", end)
                if end < 0:
                    end = n
                    break
                k = end - 1
                while k > i and text[k] in " \t\r":
                    k -= 1
                if text[k] != "\\":
                    break
                end += 1
            blank(i, end, " ")
            i = end
            continue
        line_start = False
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end, " ")
            i = end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end, " ")
            i = end
            continue
        raw = RAW_STRING_RE.match(text, i) if c in "uULR" else None
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = text.find(")" + raw.group(1) + '"', raw.end())
            end = n if close < 0 else close + len(raw.group(1)) + 2
            blank(raw.end() - 1, end - 1, "_")
            i = end
            continue
        if c == "'":
            start = i
            while start > 0 and (text[start - 1].isalnum() or text[start - 1] == "_"):
                start -= 1
            if start < i and text[start].isdigit():  # a digit separator: 1'000
                i += 1
                continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, min(j, n), "_")
            i = j + 1
            continue
        i += 1
    return "".join(out)


@dataclass(frozen=True)
class Mutant:
    index: int  # 0-based line
    rule: str
    original: str
    mutated: str
    ident: str


# Each comparison becomes its boundary shift, its negation and its mirror (equality: its negation).
COMPARISONS = {"<": ["<=", ">=", ">"], "<=": ["<", ">", ">="], ">": [">=", "<=", "<"],
               ">=": [">", "<", "<="], "==": ["!="], "!=": ["=="]}
ARITHMETIC = {"+": "-", "-": "+", "*": "/", "/": "*", "%": "*",
              "+=": "-=", "-=": "+=", "*=": "/=", "/=": "*=", "++": "--", "--": "++"}
# A binary operator written with blanks around it, as the house format writes every one; a template
# bracket, a pointer declarator or a shift is written without them.
SPACED = r"(?<=\s)({})(?=\s)"
CMP_RE = re.compile(SPACED.format("<=|>=|==|!=|<|>"))
LOGIC_RE = re.compile(SPACED.format(r"&&|\|\|"))
ARITH_RE = re.compile(SPACED.format(r"\+=|-=|\*=|/=|\+|-|\*|/|%"))
INCDEC_RE = re.compile(r"(?<=[\w\)\]])(\+\+|--)(?![\w+\-=])|(?<![\w+\-])(\+\+|--)(?=[A-Za-z_(*])")
NUMBER_RE = re.compile(r"(?<![\w.'])(\d+)((?:[uU]?(?:ll|LL|[lLzZ])?[uU]?)|ms|us|ns|min|s|h)(?![\w.'])")
BOOL_RE = re.compile(r"\b(true|false)\b")
JUMP_RE = re.compile(r"\b(break|continue)(\s*;)")
CONDITION_RE = re.compile(r"\b(?:if|while)\s*\(")
RETURN_RE = re.compile(r"^(\s*)(co_return|return)\s+(.+?)\s*;\s*$")
LABEL_RE = re.compile(r"^\s*(?:case\b.*|default|public|private|protected)\s*:$")
BRACELESS_RE = re.compile(r"^\s*(?:\}\s*)?(?:else\s*)?(?:(?:if|for|while)\s*\(.*\))?\s*$")
STATEMENT_RES = [
    # a call, also of a member or through a pointer, possibly awaited or dropped with (void)
    re.compile(r"^(?:co_await\s+|\(void\)\s*)?(?!(?:if|for|while|switch|return|co_return|throw|delete|sizeof)\b)"
               r"[A-Za-z_:][\w:]*(?:\s*(?:\.|->)\s*[A-Za-z_~]\w*|\[[^\]]*\]|<[^<>;]*>)*\s*\(.*\)\s*;$"),
    # a one-line guard with what it guards
    re.compile(r"^if\s*\(.*\)\s*\S.*;$"),
    # an assignment to a name, member or element (a declaration has a type before the name)
    re.compile(r"^\*?[A-Za-z_][\w:.\[\]]*(?:->[\w.\[\]]+)*\s*(?:=|\+=|-=|\*=|/=|%=|&=|\|=|\^=|<<=|>>=)\s*[^=].*;$"),
    re.compile(r"^(?:\+\+|--)[\w.\[\]>-]+;$|^[\w.\[\]>-]+(?:\+\+|--);$"),
    re.compile(r"^(?:co_)?return\b.*;$"),
]
TRIVIAL_RETURNS = {"{}", "0", "false", "nullptr", "std::nullopt", '""', "std::string()", "std::string{}"}


def balanced(code: str) -> bool:
    depth = 0
    for ch in code:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
            if depth < 0:
                return False
    return depth == 0


def closing_paren(code: str, open_at: int) -> int:
    depth = 0
    for k in range(open_at, len(code)):
        if code[k] == "(":
            depth += 1
        elif code[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return -1


def looks_boolean(expr: str) -> bool:
    return expr.startswith("!") or bool(CMP_RE.search(f" {expr} ")) or bool(LOGIC_RE.search(f" {expr} "))


def line_mutants(line: str, code: str, prev_code: str) -> list[tuple[str, str]]:
    """(rule, mutated line) for one line; `code` is the line masked, `prev_code` the last code line
    before it (masked, stripped)."""
    found: list[tuple[str, str]] = []

    def swap(rule: str, start: int, end: int, text: str) -> None:
        found.append((rule, line[:start] + text + line[end:]))

    for m in CMP_RE.finditer(code):
        for other in COMPARISONS[m.group(1)]:
            swap("comparison", m.start(1), m.end(1), other)
    for m in LOGIC_RE.finditer(code):
        swap("logical", m.start(1), m.end(1), "||" if m.group(1) == "&&" else "&&")
    for m in ARITH_RE.finditer(code):
        left, right = code[:m.start(1)].rstrip(), code[m.end(1):].lstrip()
        if m.group(1) in ("+", "-", "+=", "-=") and (left.endswith('"') or right.startswith('"')):
            continue  # joins texts: "-" would not compile
        swap("arithmetic", m.start(1), m.end(1), ARITHMETIC[m.group(1)])
    for m in INCDEC_RE.finditer(code):
        g = 1 if m.group(1) else 2
        swap("arithmetic", m.start(g), m.end(g), ARITHMETIC[m.group(g)])
    for m in NUMBER_RE.finditer(code):
        digits = m.group(1)
        octal = len(digits) > 1 and digits.startswith("0")
        if octal and not set(digits) <= set("01234567"):
            continue
        value = int(digits, 8 if octal else 10)
        for new in (value + 1, value - 1):
            if new >= 0:
                swap("constant", m.start(1), m.end(1), ("0" + format(new, "o")) if octal else str(new))
    for m in BOOL_RE.finditer(code):
        swap("boolean", m.start(1), m.end(1), "false" if m.group(1) == "true" else "true")
    for m in JUMP_RE.finditer(code):
        swap("break/continue", m.start(1), m.end(1), "continue" if m.group(1) == "break" else "break")
    for m in CONDITION_RE.finditer(code):
        close = closing_paren(code, m.end() - 1)
        inner = code[m.end():close]
        if close < 0 or not inner.strip() or ";" in inner or re.search(r"(?<![=!<>])=(?!=)", inner):
            continue  # the condition goes on below, declares or assigns
        swap("negation", m.end(), close, "!(" + line[m.end():close] + ")")
    ret = RETURN_RE.match(code)
    if ret:
        start, end = ret.start(3), ret.end(3)
        expr = line[start:end]
        if looks_boolean(code[start:end]):
            swap("return value", start, end, f"!({expr})")
        elif expr not in TRIVIAL_RETURNS and expr not in ("true", "false", "*this") and balanced(code[start:end]):
            swap("return value", start, end, "{}")
    statement = code.strip()
    starts_statement = (not prev_code or prev_code[-1] in ";{}" or bool(LABEL_RE.match(prev_code))
                        or (prev_code[-1] == ")" and bool(BRACELESS_RE.match(prev_code)))
                        or prev_code in ("else", "} else"))
    if starts_statement and balanced(statement) and any(r.match(statement) for r in STATEMENT_RES):
        indent = line[:len(line) - len(line.lstrip())]
        found.append(("deletion", indent + ";" + ("\n" if line.endswith("\n") else "")))
    return found


def lines_of(text: str) -> list[str]:
    """The lines with their line breaks; only "\n" ends one, as for the compiler."""
    lines = [line + "\n" for line in text.split("\n")]
    lines[-1] = lines[-1][:-1]
    return lines if lines[-1] else lines[:-1]


def with_line(text: str, mutant: Mutant) -> str:
    lines = lines_of(text)
    lines[mutant.index] = mutant.mutated
    return "".join(lines)


def make_mutants(rel: str, text: str) -> list[Mutant]:
    lines = lines_of(text)
    codes = lines_of(mask_code(text))
    mutants: list[Mutant] = []
    seen_ids: dict[tuple[str, str], int] = {}
    prev_code = ""
    for index, (line, code) in enumerate(zip(lines, codes)):
        seen_lines: set[str] = set()
        for rule, mutated in line_mutants(line, code, prev_code):
            if mutated == line or mutated in seen_lines:
                continue
            seen_lines.add(mutated)
            # The id survives edits elsewhere in the file: it names the change, not the line number.
            key = (line.strip(), mutated.strip())
            occurrence = seen_ids.get(key, 0)
            seen_ids[key] = occurrence + 1
            ident = hashlib.sha1("\0".join([rel, *key, str(occurrence)]).encode()).hexdigest()[:10]
            mutants.append(Mutant(index, rule, line, mutated, ident))
        if code.strip():
            prev_code = code.strip()
    return mutants


def mutant_diff(rel: str, text: str, mutant: Mutant) -> str:
    return "".join(difflib.unified_diff(lines_of(text), lines_of(with_line(text, mutant)), f"a/{rel}", f"b/{rel}"))


def read_equivalent_list() -> dict[tuple[str, str], str]:
    """(file, mutant id) -> reason. A line without a reason is an error: no mutant leaves the count
    without one."""
    marked: dict[tuple[str, str], str] = {}
    if not EQUIVALENT_LIST.exists():
        return marked
    for number, raw in enumerate(EQUIVALENT_LIST.read_text(encoding="utf-8").splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split(None, 2)
        if len(parts) < 3:
            raise CheckError(f"{EQUIVALENT_LIST.relative_to(ROOT)}:{number}: expected FILE ID REASON, got: {line}")
        marked[(parts[0], parts[1])] = parts[2]
    return marked


# ---------------------------------------------------------------------------------------------
# Processes

LIVE: dict[int, subprocess.Popen] = {}


def start(cmd: list[str], log: Path, cwd: Path = ROOT, env: dict[str, str] | None = None) -> subprocess.Popen:
    with open(log, "wb") as out:
        # A session of its own: Ctrl+C reaches only this script, which then stops the whole group.
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
    LIVE[proc.pid] = proc
    return proc


def stop(proc: subprocess.Popen) -> None:
    for sig, grace in ((signal.SIGTERM, 5.0), (signal.SIGKILL, None)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            break
        try:
            proc.wait(grace)
            break
        except subprocess.TimeoutExpired:
            continue
    proc.wait()
    LIVE.pop(proc.pid, None)


def finish(proc: subprocess.Popen) -> int:
    rc = proc.wait()
    LIVE.pop(proc.pid, None)
    return rc


def own_children() -> list[int]:
    me, pids = os.getpid(), []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == me:
            pids.append(int(entry))
    return pids


def end_orphans() -> None:
    """Ends what a test left running in a session of its own (a panel, a browser) after the test
    itself ended: this script is their subreaper, so they are its children now."""
    for _ in range(100):
        orphans = [pid for pid in own_children() if pid not in LIVE]
        if not orphans:
            return
        for pid in orphans:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        time.sleep(0.05)


def stop_all() -> None:
    for proc in list(LIVE.values()):
        stop(proc)
    end_orphans()


def run_logged(cmd: list[str], log: Path, env: dict[str, str] | None = None) -> int:
    return finish(start(cmd, log, env=env))


# ---------------------------------------------------------------------------------------------
# The build tree and its tests

@dataclass
class Job:
    """One test entry of the tree: a gtest binary run whole, or one browser test file."""
    name: str
    cmd: list[str]
    cwd: Path
    env: dict[str, str]
    timeout: float  # the suite's own limit
    programs: set[str] = field(default_factory=set)  # paths of the programs it runs
    baseline: float = 0.0  # seconds the unmutated run took; 0 before it

    @property
    def time_limit(self) -> float:
        if not self.baseline:
            return self.timeout
        return min(self.timeout, max(TIME_LIMIT_MIN, TIME_LIMIT_FACTOR * self.baseline))


def build_env() -> dict[str, str]:
    # As the Makefile does: the compiler cache then serves this tree from the other clones' builds.
    return dict(os.environ, CCACHE_BASEDIR=str(ROOT), CCACHE_NOHASHDIR="1")


def build(targets: list[str] | None, jobs: int, log: Path) -> bool:
    cmd = ["cmake", "--build", str(BUILD), "-j", str(jobs)]
    if targets:
        cmd += ["--target", *targets]
    return run_logged(cmd, log, env=build_env()) == 0


def tail(log: Path, lines: int = 30) -> str:
    return "".join(log.read_text(errors="replace").splitlines(keepends=True)[-lines:])


def prepare_tree(jobs: int) -> None:
    # Configured on every run, so a tree of an earlier run takes the options above too.
    print(f"configuring {BUILD.relative_to(ROOT)}/ (Debug, -O0 -g1)", flush=True)
    if run_logged(CONFIGURE, LOGS / "configure.log", env=build_env()) != 0:
        raise CheckError(f"configuring failed:\n{tail(LOGS / 'configure.log')}")
    print(f"building the unmutated tree in {BUILD.relative_to(ROOT)}/", flush=True)
    if not build(None, jobs, LOGS / "build.log"):
        raise CheckError(f"the unmutated tree does not build:\n{tail(LOGS / 'build.log')}")


def object_of(source: Path) -> Path:
    for entry in json.loads((BUILD / "compile_commands.json").read_text()):
        if Path(entry["file"]) == source:
            args = shlex.split(entry["command"])
            return Path(entry["directory"]) / args[args.index("-o") + 1]
    raise CheckError(f"{source.relative_to(ROOT)} is not compiled in {BUILD.relative_to(ROOT)}/")


def strong_symbols(binary: Path) -> set[str]:
    """The global symbols the file defines for itself (not the weak copies of inline functions and
    templates that every unit using them carries)."""
    out = subprocess.run(["nm", "-g", "--defined-only", str(binary)], capture_output=True, text=True, check=True).stdout
    symbols = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TDRBGS" and parts[2] != "main":
            symbols.add(parts[2])
    return symbols


def read_tests() -> list[Job]:
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=BUILD, capture_output=True, text=True, check=True).stdout
    jobs = []
    for test in json.loads(out)["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = dict(os.environ)
        env.update(item.split("=", 1) for item in props.get("ENVIRONMENT", []))
        cmd = list(test["command"])
        cwd = Path(props.get("WORKING_DIRECTORY", BUILD))
        timeout = float(props.get("TIMEOUT", 1500))
        if Path(cmd[0]).name == "node":
            job = Job(test["name"], cmd, cwd, env, timeout)
            job.programs = browser_programs(Path(cmd[-1]), props.get("ENVIRONMENT", []))
        elif Path(cmd[0]).is_relative_to(BUILD):
            cmd = [arg for arg in cmd if arg != "--gtest_shuffle"] + ["--gtest_fail_fast"]
            job = Job(test["name"], cmd, cwd, env, timeout, {cmd[0]})
        else:
            continue  # e.g. the install check: it runs no program of the tree
        jobs.append(job)
    return jobs


def module_env_reads(module: str, names: list[str], variables: list[str]) -> set[str]:
    """The variables that the named top-level functions of a JavaScript module read, directly or
    through the module's other functions and constants."""
    starts = list(re.finditer(r"^(?:export\s+)?(?:async\s+)?(?:function\s*\*?\s*|const\s+|let\s+|var\s+)(\w+)",
                              module, re.M))
    bodies = {m.group(1): module[m.start():(starts[k + 1].start() if k + 1 < len(starts) else len(module))]
              for k, m in enumerate(starts)}
    read, todo, seen = set(), list(names), set()
    while todo:
        name = todo.pop()
        if name in seen or name not in bodies:
            continue
        seen.add(name)
        read |= {v for v in variables if v in bodies[name]}
        todo += [other for other in bodies if other != name and re.search(rf"\b{other}\b", bodies[name])]
    return read


def browser_programs(test_file: Path, environment: list[str]) -> set[str]:
    """Paths of the programs a browser test starts: those whose variable the file reads, or a
    function it imports from a module of its own folder reads."""
    programs = dict(item.split("=", 1) for item in environment)
    text = test_file.read_text(encoding="utf-8")
    used = {v for v in programs if v in text}
    for clause, module in re.findall(r"^import\s+([^;]*?)\s+from\s+'(\.{1,2}/[^']+)'", text, re.M | re.S):
        module_text = (test_file.parent / module).read_text(encoding="utf-8")
        named = re.fullmatch(r"\{([^}]*)\}", clause.strip())
        if named:
            names = [n.split(" as ")[0].strip() for n in named.group(1).split(",") if n.strip()]
            used |= module_env_reads(module_text, names, list(programs))
        else:
            used |= {v for v in programs if v in module_text}
    return {programs[v] for v in used}


def digest_and_embedded(binary: Path, paths: list[str]) -> tuple[str, set[str]]:
    """The content digest of a program and which of the given program paths it holds (a test that
    starts the program has its path compiled in)."""
    h = hashlib.sha1()
    needles = [p.encode() + b"\0" for p in paths]  # as a C string, not a prefix of a longer path
    found, carry = set(), b""
    with open(binary, "rb") as f:
        while chunk := f.read(1 << 22):
            h.update(chunk)
            window = carry + chunk
            found |= {p for p, b in zip(paths, needles) if b in window}
            carry = window[-4096:]
    return h.hexdigest(), found


class LinkMap:
    """Which programs of the tree link code of a source file, decided from symbols on the unmutated
    build and kept in build-mutants/ for as long as the programs stay byte for byte the same."""

    def __init__(self, jobs: list[Job]):
        self.programs = sorted({p for job in jobs for p in job.programs})
        self.digests: dict[str, str] = {}
        embedded: dict[str, set[str]] = {}
        for program in self.programs:
            self.digests[program], embedded[program] = digest_and_embedded(Path(program), self.programs)
        for job in jobs:  # a gtest binary that starts a program (the e2e tests) depends on it too
            job.programs |= {p for own in list(job.programs) for p in embedded.get(own, set()) if p != own}
        try:
            self.cache = json.loads(CACHE.read_text())
        except (OSError, ValueError):
            self.cache = {}
        self.used: dict[str, bool] = {}
        self.symbols: dict[str, set[str]] = {}

    def linking(self, source: Path) -> set[str]:
        obj = object_of(source)
        owner = obj.relative_to(BUILD).parts[1].removesuffix(".dir")  # CMakeFiles/<target>.dir/...
        if owner != "mirawen_lib":  # compiled into one program directly (main.cpp)
            return {p for p in self.programs if Path(p).name == owner}
        own = strong_symbols(obj)
        signature = hashlib.sha1("\n".join(sorted(own)).encode()).hexdigest()
        linked = set()
        for program in self.programs:
            key = f"{self.digests[program]}:{signature}"
            if key not in self.cache:
                if program not in self.symbols:
                    self.symbols[program] = strong_symbols(Path(program))
                self.cache[key] = bool(own & self.symbols[program])
            self.used[key] = self.cache[key]
            if self.cache[key]:
                linked.add(program)
        return linked

    def save(self) -> None:
        CACHE.write_text(json.dumps(self.used, indent=0))


def first_failure(log: Path) -> str:
    text = log.read_text(errors="replace")
    m = re.search(r"^\[  FAILED  \] (\S+)", text, re.M) or re.search(r"^not ok \d+ - (.+)$", text, re.M)
    return f" ({m.group(1)})" if m else ""


def run_jobs(jobs: list[Job], parallel: int, tag: str, near: str = "") -> tuple[Job | None, str]:
    """Runs the jobs, `parallel` at a time, the test program of the folder `near` first (the one most
    likely to catch a mutant of a source there), then shortest first; stops at the first failure and
    returns the failed job and how it failed, or (None, "") when all passed."""
    pending = sorted(jobs, key=lambda j: (j.name != near, j.baseline))
    running: list[tuple[Job, subprocess.Popen, float, Path]] = []
    failed: tuple[Job | None, str] = (None, "")
    try:
        while (pending or running) and failed[0] is None:
            while pending and len(running) < parallel:
                job = pending.pop(0)
                log = LOGS / f"{tag}.{job.name}.log"
                running.append((job, start(job.cmd, log, job.cwd, job.env), time.monotonic(), log))
            time.sleep(0.2)
            for entry in list(running):
                job, proc, began, log = entry
                took = time.monotonic() - began
                if proc.poll() is None:
                    if took > job.time_limit:
                        stop(proc)
                        failed = (job, f"ran past its time limit of {job.time_limit:.0f} s, log {log.relative_to(ROOT)}")
                    continue
                running.remove(entry)
                rc = finish(proc)
                if rc != 0:
                    how = f"signal {-rc}" if rc < 0 else f"exit status {rc}"
                    failed = (job, f"{how}{first_failure(log)}, log {log.relative_to(ROOT)}")
                elif tag == "baseline":
                    job.baseline = took
                if failed[0] is not None:
                    break
    finally:
        for job, proc, _, _ in running:
            stop(proc)
        end_orphans()
    return failed


# ---------------------------------------------------------------------------------------------
# Sources: mutate and restore

def write_source(path: Path, text: str) -> None:
    # Through a temporary file and a rename: the source is never seen half written. A new mtime on
    # every write makes the build recompile it, also when the original comes back.
    tmp = path.with_name(f".{path.name}.mutants-tmp")
    tmp.write_text(text, encoding="utf-8")
    os.chmod(tmp, path.stat().st_mode & 0o7777)
    os.replace(tmp, path)


def check_left_mutated() -> None:
    """A run killed without a chance to restore (kill -9, power loss) leaves its copy behind."""
    if not ORIGINALS.exists():
        return
    for copy in sorted(p for p in ORIGINALS.rglob("*") if p.is_file()):
        rel = str(copy.relative_to(ORIGINALS))
        current = ROOT / rel
        if current.is_file() and current.read_bytes() == copy.read_bytes():
            copy.unlink()
            continue
        raise CheckError(f"an earlier run ended without restoring {rel}; its original is {copy.relative_to(ROOT)}.\n"
                         f"Compare them, then restore it (cp {copy.relative_to(ROOT)} {rel}) or delete the copy.")


class Restoring:
    """Holds a source mutated and puts the original back on leaving, signals blocked meanwhile."""

    def __init__(self, path: Path, rel: str, original: str):
        self.path, self.copy, self.original = path, ORIGINALS / rel, original

    def __enter__(self) -> "Restoring":
        self.copy.parent.mkdir(parents=True, exist_ok=True)
        self.copy.write_text(self.original, encoding="utf-8")
        return self

    def put(self, text: str) -> None:
        write_source(self.path, text)

    def __exit__(self, *exc) -> None:
        old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
        try:
            if self.path.read_text(encoding="utf-8") != self.original:
                write_source(self.path, self.original)
            self.copy.unlink(missing_ok=True)
            for folder in self.copy.parents:  # the copy's folders, up to ORIGINALS itself
                if folder == BUILD or any(folder.iterdir()):
                    break
                folder.rmdir()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)


# ---------------------------------------------------------------------------------------------
# The run

@dataclass
class FileResult:
    rel: str
    text: str
    total: int = 0
    caught: int = 0
    survived: list[Mutant] = field(default_factory=list)
    invalid: int = 0
    equivalent: list[tuple[Mutant, str]] = field(default_factory=list)


def report(results: list[FileResult], complete: bool) -> None:
    print("\n" + ("== result" if complete else "== result so far (the run was interrupted)"))
    for r in results:
        for mutant in r.survived:
            print(f"\nsurvived {mutant.ident} ({mutant.rule}, line {mutant.index + 1}):")
            print(mutant_diff(r.rel, r.text, mutant), end="")
        for mutant, reason in r.equivalent:
            print(f"\nequivalent {mutant.ident} (line {mutant.index + 1}): {reason}")
    print()
    for r in results:
        judged = r.caught + len(r.survived)
        ratio = f"{100.0 * r.caught / judged:.1f} %" if judged else "no valid mutant"
        print(f"{r.rel}: caught {r.caught} of {judged} ({ratio}); survived {len(r.survived)}, "
              f"invalid {r.invalid}, equivalent {len(r.equivalent)} (of {r.total} drawn)")


def resolve_sources(files: list[str]) -> list[tuple[Path, str]]:
    sources = []
    for name in files:
        path = Path(name).resolve()
        if not path.is_file():
            raise CheckError(f"no such file: {name}")
        if not path.is_relative_to(ROOT / "src") or path.suffix != ".cpp":
            raise CheckError(f"not a program source (src/**/*.cpp): {name}")
        rel = str(path.relative_to(ROOT))
        try:
            path.read_text(encoding="utf-8")
        except UnicodeDecodeError:
            raise CheckError(f"not UTF-8 text: {name}") from None
        if rel not in {r for _, r in sources}:
            sources.append((path, rel))
    return sources


def interrupt(*_) -> None:
    raise Interrupted()


def main() -> int:
    parser = argparse.ArgumentParser(prog="scripts/mutants.sh", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(__doc__.split("\n\n")[2:]))
    parser.add_argument("files", nargs="+", metavar="FILE", help="program source under src/")
    parser.add_argument("-n", type=int, default=20, metavar="N", help="mutants per file (default 20)")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 1, metavar="J",
                        help="parallel build jobs and test programs (default: the number of cores)")
    parser.add_argument("--seed", type=int, default=None, metavar="S", help="replay the draw of an earlier run")
    args = parser.parse_intermixed_args()
    if args.n < 1 or args.j < 1:
        parser.error("-n and -j take a number of at least 1")
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 1 << 31)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupt)
    # PR_SET_CHILD_SUBREAPER: what a killed test started in a session of its own comes to us.
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)

    results: list[FileResult] = []
    try:
        sources = resolve_sources(args.files)
        equivalent = read_equivalent_list()
        LOGS.mkdir(parents=True, exist_ok=True)
        for old in LOGS.glob("*.log"):
            old.unlink()
        check_left_mutated()
        print(f"seed {seed} (replay: scripts/mutants.sh {' '.join(rel for _, rel in sources)} "
              f"-n {args.n} --seed {seed})", flush=True)

        prepare_tree(args.j)
        jobs = read_tests()
        links = LinkMap(jobs)
        plans = []
        for path, rel in sources:
            linked = links.linking(path)
            chosen = [job for job in jobs if job.programs & linked]
            text = path.read_text(encoding="utf-8")
            candidates = make_mutants(rel, text)
            draw = random.Random(f"{seed}:{rel}").sample(candidates, min(args.n, len(candidates)))
            draw.sort(key=lambda m: (m.index, m.ident))
            known = {m.ident for m in candidates}
            for (file, ident), _ in equivalent.items():
                if file == rel and ident not in known:
                    print(f"note: {EQUIVALENT_LIST.relative_to(ROOT)} lists {ident} for {rel}, "
                          f"which no longer is a mutant of it", flush=True)
            plans.append((path, rel, text, chosen, draw, len(candidates)))
        links.save()

        baseline = {job.name: job for _, _, _, chosen, _, _ in plans for job in chosen}
        print(f"running the unmutated tests: {', '.join(sorted(baseline)) or 'none'}", flush=True)
        failed, how = run_jobs(list(baseline.values()), args.j, "baseline")
        if failed:
            raise CheckError(f"the unmutated tree fails {failed.name}: {how}")

        for path, rel, text, chosen, draw, count in plans:
            result = FileResult(rel, text, total=len(draw))
            results.append(result)
            names = ", ".join(job.name for job in chosen) or "no test program links it"
            print(f"\n{rel}: {len(draw)} of {count} mutants; tests: {names}", flush=True)
            targets = sorted({Path(p).name for job in chosen for p in job.programs}) or ["mirawen_lib"]
            with Restoring(path, rel, text) as source:
                for number, mutant in enumerate(draw, 1):
                    head = f"  [{number}/{len(draw)}] {mutant.ident} line {mutant.index + 1} {mutant.rule}:"
                    reason = equivalent.get((rel, mutant.ident))
                    if reason is not None:
                        result.equivalent.append((mutant, reason))
                        print(f"{head} equivalent (listed)", flush=True)
                        continue
                    source.put(with_line(text, mutant))
                    began = time.monotonic()
                    if not build(targets, args.j, LOGS / f"{mutant.ident}.build.log"):
                        result.invalid += 1
                        print(f"{head} invalid (does not build)", flush=True)
                    else:
                        failed, how = run_jobs(chosen, args.j, mutant.ident, near=Path(rel).parts[1])
                        took = time.monotonic() - began
                        if failed:
                            result.caught += 1
                            print(f"{head} caught by {failed.name}: {how} ({took:.0f} s)", flush=True)
                        else:
                            result.survived.append(mutant)
                            print(f"{head} SURVIVED ({took:.0f} s)", flush=True)
                    source.put(text)
        report(results, complete=True)
        return 1 if any(r.survived for r in results) else 0
    except CheckError as error:
        print(f"mutants: {error}", file=sys.stderr)
        return 2
    except (Interrupted, KeyboardInterrupt):
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
        stop_all()
        if results:
            report(results, complete=False)
        print("mutants: interrupted; the sources are restored", file=sys.stderr)
        return 130
    finally:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
        stop_all()


if __name__ == "__main__":
    sys.exit(main())
