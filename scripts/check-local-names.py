#!/usr/bin/env python3
"""Fails when two units of one target define the same file-local name in one namespace.

The library and each test program compile in unity batches: runs of neighbouring units of the
sorted source list share one translation unit, so their anonymous namespaces merge. A second
`text_of` with other parameters then becomes an overload that a call may pick silently, and a second
`kTimeout` or `struct Row` stops the build when an unrelated added file moves a batch boundary. So
every name a unit keeps to itself must be unique within its namespace across the target's units,
whatever the batches are today:
  - functions and function templates in an anonymous namespace, or `static` at namespace scope;
  - variables and constants defined at namespace scope (a repeated one with external linkage would
    not link either);
  - classes, structs, unions, enums (and the enumerators of an unscoped one), aliases, typedefs and
    using-declarations at namespace scope.
Identical aliases, namespace aliases and using-declarations may repeat: C++ allows redeclaring them.
Members, out-of-class member definitions, operators, specialisations, names local to a function and
macros that open a body (a test's TEST_F) are not namespace-scope names and are ignored.

Usage: check-local-names.py [DIR...]   Each DIR holds the units of one target, checked on their own
(default: src beside this script's folder; main.cpp, the executable's own unit, is left out).
"""
import pathlib
import re
import sys

WORD = re.compile(r"[A-Za-z_]\w*")
LITERAL_PREFIXES = {"u8", "u", "U", "L"}
NOT_NAMES = {"decltype", "alignas", "sizeof", "noexcept", "requires", "static_assert", "__attribute__",
             "operator", "if", "for", "while", "switch", "return"}


def skip_literal(text, i, quote):
    """Index just past the string or character literal whose opening quote is at `i`."""
    j, n = i + 1, len(text)
    while j < n and text[j] != quote and text[j] != "\n":
        j += 2 if text[j] == "\\" else 1
    return j + 1


def strip(text):
    """The code with comments, literals and preprocessor lines blanked; line breaks are kept.

    Strings become `""` and characters `''`, so that what is left is only code."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A directive runs to the end of its line, joined lines included.
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0:
                    k = n
                    break
                if text[k - 1] != "\\":
                    break
                out.append("\n")
                j = k + 1
            i = k
            continue
        line_start = False
        if text.startswith("//", i):
            k = text.find("\n", i)
            i = n if k < 0 else k
        elif text.startswith("/*", i):
            k = text.find("*/", i + 2)
            k = n if k < 0 else k + 2
            out.append("\n" * text.count("\n", i, k))
            i = k
        elif c in "\"'":
            # The word just before a quote is a literal prefix (u8"", L'x', R"(...)"), a number
            # before a digit separator (1'000), or nothing.
            m = re.search(r"[A-Za-z0-9_.]*$", "".join(out[-12:]))
            word = m.group(0) if m else ""
            if c == "'" and word[:1].isdigit():
                out.append(c)
                i += 1
                continue
            if c == '"' and word.endswith("R") and word[:-1] in LITERAL_PREFIXES | {""}:
                p = text.find("(", i)
                delim = ")" + text[i + 1:p] + '"'
                k = text.find(delim, p)
                k = n if k < 0 else k + len(delim)
                out.append('""' + "\n" * text.count("\n", i, k))
                i = k
                continue
            out.append(c + c)
            i = skip_literal(text, i, c)
        else:
            if c == "\n":
                line_start = True
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, i, open_ch, close_ch):
    """Index just past the bracket that closes the one at `i`."""
    depth = 0
    for k in range(i, len(text)):
        if text[k] == open_ch:
            depth += 1
        elif text[k] == close_ch:
            depth -= 1
            if depth == 0:
                return k + 1
    return len(text)


def drop_template_heads(stmt):
    """The statement without its `template <...>` heads, or None for an explicit specialisation."""
    while True:
        m = re.match(r"\s*template\s*<", stmt)
        if not m:
            return stmt
        if re.match(r"\s*template\s*<\s*>", stmt):
            return None
        depth, j = 1, m.end()
        while j < len(stmt) and depth:
            depth += {"<": 1, ">": -1}.get(stmt[j], 0)
            j += 1
        stmt = stmt[j:]


def clean(stmt):
    """The statement with attributes and line breaks taken out."""
    stmt = re.sub(r"\[\[.*?\]\]", " ", stmt, flags=re.S)
    stmt = re.sub(r"\balignas\s*\([^()]*\)", " ", stmt)
    return " ".join(stmt.split())


def top_level(stmt):
    """`stmt` with the insides of (), [], {} and of template arguments blanked, so that only its outer
    words are left."""
    stmt = re.sub(r"\boperator\s*(\(\s*\)|[^\s(]+)\s*(?=\()", lambda m: "operator" + " " * (len(m.group(0)) - 8), stmt)
    stmt = blank_template_arguments(stmt)
    out, stack = [], []
    pairs = {"(": ")", "[": "]", "{": "}"}
    for ch in stmt:
        if ch in pairs:
            stack.append(pairs[ch])
            out.append(ch if len(stack) == 1 else " ")
        elif stack and ch == stack[-1]:
            stack.pop()
            out.append(ch if not stack else " ")
        elif stack:
            out.append(" ")
        else:
            out.append(ch)
    return "".join(out)


def blank_template_arguments(stmt):
    """`stmt` with each `<...>` that follows a name blanked, when its brackets balance."""
    out = list(stmt)
    i = 0
    while i < len(stmt):
        if stmt[i] == "<" and re.search(r"\w\s*$", stmt[:i]) and not stmt.startswith("<<", i) and \
                not re.search(r"\boperator\s*$", stmt[:i]):
            depth, j = 0, i
            while j < len(stmt):
                if stmt[j] == "<":
                    depth += 1
                elif stmt[j] == ">":
                    depth -= 1
                    if depth == 0:
                        break
                elif stmt[j] in ";{}":
                    break
                j += 1
            if j < len(stmt) and stmt[j] == ">" and depth == 0:
                for k in range(i + 1, j):
                    out[k] = " "
                i = j
        i += 1
    return "".join(out)


def declarator_name(head):
    """The name a declaration's head ends with, or None when it is qualified or not a plain name."""
    head = re.sub(r"<[^<>]*(<[^<>]*>[^<>]*)*>", " ", head)  # template arguments of types
    m = re.search(r"(~?[A-Za-z_]\w*)\s*$", head)
    if not m:
        return None
    name = m.group(1)
    before = head[:m.start()].rstrip()
    if name in NOT_NAMES or name.startswith("~") or before.endswith("::") or re.search(r"\boperator\s*$", before):
        return None
    return name


def classify(stmt, braced):
    """[(kind, name, same)] that one namespace-scope statement defines. `braced`: it ended with a body
    (a function or a class) rather than with `;`. `same` is the text that a redeclaration must match
    for a repeat to be harmless, or None when no repeat is."""
    stmt = clean(stmt)
    if not stmt:
        return []
    stmt = drop_template_heads(stmt)
    if stmt is None:
        return []
    stmt = stmt.strip()
    if re.match(r"(extern\b|friend\b|static_assert\b|using\s+namespace\b|template\b)", stmt) and \
            not re.match(r"extern\b.*=", stmt):
        return []
    m = re.match(r"namespace\s+(\w+)\s*=\s*(.+)$", stmt)
    if m:
        return [("namespace alias", m.group(1), "namespace=" + m.group(2).replace(" ", ""))]
    m = re.match(r"using\s+(\w+)\s*=\s*(.+)$", stmt)
    if m:
        return [("alias", m.group(1), "using=" + m.group(2).replace(" ", ""))]
    m = re.match(r"using\s+(?:typename\s+)?([\w:<>, ]*::\s*(\w+))$", stmt)
    if m:
        return [("using-declaration", m.group(2), "using " + m.group(1).replace(" ", ""))]
    m = re.match(r"typedef\s+(.+?)(\w+)\s*(\[[^\]]*\])?$", stmt)
    if m:
        return [("alias", m.group(2), "typedef=" + m.group(1).replace(" ", "") + (m.group(3) or ""))]
    m = re.match(r"(?:(?:static|inline|constexpr|const|volatile|typedef)\s+)*(class|struct|union|enum(?:\s+class|\s+struct)?)\s+"
                 r"(\w+)\s*(final\b)?\s*(:[^{]*)?(\{.*\})?", stmt)
    if m and (m.group(5) or braced):
        found = [("type", m.group(2), None)]
        if m.group(1) == "enum" and m.group(5):
            for item in m.group(5)[1:-1].split(","):
                word = WORD.match(item.strip())
                if word:
                    found.append(("enumerator", word.group(0), None))
        return found
    if braced and re.match(r"(class|struct|union|enum)\b", stmt):
        return []  # an unnamed type or a specialisation
    flat = top_level(stmt)
    eq = flat.find("=")
    paren = flat.find("(")
    if paren >= 0 and (eq < 0 or paren < eq):
        name = declarator_name(flat[:paren])
        if name is None:
            return []
        args = stmt[paren:matching(stmt, paren, "(", ")")]
        if braced:
            # A macro that opens a body (TEST_F(Suite, Case) {...}) names nothing of its own.
            return [] if re.fullmatch(r"[A-Z][A-Z0-9_]*", name) else [("function", name, None)]
        if re.fullmatch(r"\(\s*\)", args) or not re.search(r'""|\'\'|\{|(?<![\w.])\d|\btrue\b|\bfalse\b|\bnullptr\b', args):
            return []  # a declaration of a function defined elsewhere
        return [("variable", name, None)]
    if braced or re.fullmatch(r"(class|struct|union|enum(\s+class|\s+struct)?)\s+\w+(\s*:.*)?", stmt):
        return []  # a forward declaration
    # Variables: every declarator of the statement (`int a = 1, *b;`); the first one follows its type.
    found = []
    for k, part in enumerate(flat.split(",")):
        head = part.split("=")[0]
        head = re.sub(r"[\[{].*$", "", head)
        name = declarator_name(head)
        if name and re.search((r"[\w>][\s*&]+" if k == 0 else r"^[\s*&]*") + re.escape(name) + r"\s*$", head):
            found.append(("variable", name, None))
    return found


EXTERN_C = ("extern C",)
QUALIFIERS = {"const", "noexcept", "override", "final", "mutable", "try", "volatile"}


def skip_to_semicolon(text, i):
    """Index of the `;` that ends the statement going on at `i`, bracket groups skipped whole."""
    n = len(text)
    while i < n and text[i] != ";":
        if text[i] in "({":
            i = matching(text, i, text[i], ")" if text[i] == "(" else "}")
        elif text[i] == "}":
            return i  # an unfinished statement: its scope ends here
        else:
            i += 1
    return i


def local_names(path):
    """(namespace, kind, name, same) of each name that unit `path` defines for itself."""
    text = strip(path.read_text(encoding="utf-8", errors="replace"))
    found = []
    stack = []  # per open namespace: its name parts, [] for an anonymous one, EXTERN_C for an extern "C" block
    stmt_start, i, n = 0, 0, len(text)

    def add(stmt, braced):
        anonymous = any(parts == [] for parts in stack if parts is not EXTERN_C)
        ns = "::".join(part for parts in stack if parts is not EXTERN_C for part in parts)
        for kind, name, same in classify(stmt, braced):
            if kind == "function" and not anonymous and \
                    not re.match(r"((inline|constexpr)\s+)*static\b", drop_template_heads(clean(stmt)) or ""):
                continue  # external linkage: one definition for the whole library, overloads declared in headers
            found.append((ns, kind, name, same))

    while i < n:
        c = text[i]
        if c == "{":
            head = clean(text[stmt_start:i])
            m = re.search(r"(?:^|\s)(?:inline\s+)?namespace\s*([\w:]*)$", head)
            if m:
                stack.append([part for part in m.group(1).split("::") if part])
                stmt_start = i = i + 1
                continue
            if re.search(r'\bextern\s*""$', head):
                stack.append(EXTERN_C)
                stmt_start = i = i + 1
                continue
            end = matching(text, i, "{", "}")
            bare = drop_template_heads(head)
            if bare is not None and re.match(r"((static|inline|constexpr|const|typedef)\s+)*(class|struct|union|enum)\b", bare) \
                    and "(" not in top_level(bare):
                # A class body; declarators may follow it up to the `;`.
                semi = skip_to_semicolon(text, end)
                add(text[stmt_start:end], True)
                rest = clean(text[end:semi])
                if rest:
                    add("int " + rest, False)
                stmt_start = i = min(semi + 1, n)
                continue
            flat = top_level(head)
            paren, eq = flat.find("("), flat.find("=")
            if paren >= 0 and (eq < 0 or paren < eq):
                # A function body, after a constructor's member initialisers if any.
                after = flat[flat.rfind(")") + 1:]
                if re.search(r"(?<!:):(?!:)", after) and re.search(r"[\w>]$", head) and \
                        head.split()[-1] not in QUALIFIERS:
                    i = end
                    continue
                add(text[stmt_start:i], True)
                stmt_start = i = end
                continue
            # A braced initialiser: part of a statement that ends at its `;`.
            i = end
            continue
        if c == "}":
            if stack:
                stack.pop()
            stmt_start = i = i + 1
            continue
        if c == ";":
            add(text[stmt_start:i], False)
            stmt_start = i = i + 1
            continue
        if c == "(":
            i = matching(text, i, "(", ")")  # braces in a parameter's default value open no body
            continue
        i += 1
    return found


def clashes(root):
    """{(namespace, name): [(unit, kind)]} of the names that more than one unit defines differently."""
    units = sorted(p for p in root.rglob("*.cpp") if p.relative_to(root).as_posix() != "main.cpp")
    where = {}
    for unit in units:
        seen = set()
        for ns, kind, name, same in local_names(unit):
            if (ns, name) in seen:
                continue
            seen.add((ns, name))
            where.setdefault((ns, name), []).append((unit.relative_to(root).as_posix(), kind, same))
    result = {}
    for key, defs in where.items():
        if len(defs) < 2:
            continue
        sames = {same for _, _, same in defs}
        if len(sames) == 1 and None not in sames:
            continue  # the same alias or using-declaration, repeated
        result[key] = [(unit, kind) for unit, kind, _ in defs]
    return units, result


def main():
    roots = [pathlib.Path(arg) for arg in sys.argv[1:]] or [pathlib.Path(__file__).resolve().parent.parent / "src"]
    count, total = 0, 0
    for root in roots:
        units, found = clashes(root)
        total += len(units)
        count += len(found)
        prefix = f"{root.name}/" if len(roots) > 1 else ""
        for (ns, name), defs in sorted(found.items()):
            print(f"{ns or '(global)'}::{name}: " + ", ".join(f"{prefix}{unit} ({kind})" for unit, kind in defs))
    if count:
        print(f"{count} file-local names are defined by more than one unit in one namespace; units compiled in one "
              "batch would share them: give each a name of its own or share one definition.", file=sys.stderr)
        return 1
    print(f"{total} units, no file-local name repeated within a namespace")
    return 0


if __name__ == "__main__":
    sys.exit(main())
