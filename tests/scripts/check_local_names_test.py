#!/usr/bin/env python3
"""scripts/check-local-names.py over small source trees whose units repeat, or only seem to repeat, a name."""

import contextlib
import importlib.util
import io
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-local-names.py"
spec = importlib.util.spec_from_file_location("check_local_names", SCRIPT)
cln = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cln)


def clashes_of(**units):
    """The clashing (namespace, name) pairs of a tree made of `units` (file stem → source)."""
    with tempfile.TemporaryDirectory() as root:
        for stem, source in units.items():
            path = Path(root) / (stem.replace("__", "/") + ".cpp")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(source), encoding="utf-8")
        _, found = cln.clashes(Path(root))
        return sorted(found)


# A unit that keeps `helper`, `kCount`, `kLimit`, `kTable`, `pick`, `step` and `Spinner` to itself
# in mirawen::cli, each right after code that is hard to read: literals holding braces and quotes, a
# prefixed character, a digit separator, a raw string, templates, braced default arguments, a
# constructor's braced member initialisers and a variable of an unnamed struct.
TRICKY = r'''
    #include <functional>
    #define OPEN_BLOCK {
    namespace mirawen::cli {
    struct Box { Box(); int a_; int b_; };
    Box::Box() : a_{1}, b_{2} { call([] { return 0; }); }
    static void step() {}
    namespace {
    constexpr char32_t kRuleChar = U'═'; int helper(int v) { return v; }
    constexpr char kQuote = '"';
    constexpr char kBrace = '{';
    constexpr long kThousand = 1'000; int kCount = 0;
    const char* kRaw = R"x(namespace { void helper(double); } say "hi)x"; int pick(int v) { return v; }
    const char* kText = "} namespace { \" {";
    // void helper(long) { and a stray brace {
    /* namespace { */
    std::function<void()> action_of(std::vector<std::vector<int>> rows) { return {}; }
    template <typename T, typename = std::enable_if_t<(sizeof(T) > 1)>>
    T widest(T a, T b) { return a > b ? a : b; }
    void ask(std::string heading, std::span<const Row> rows = {}, Options options = {1, 2}) { print(heading); }
    struct Spinner { bool stop = false; };
    const struct { int a; } kTable[] = {{1}, {2}};
    const std::vector<int> kLimit(make({1, 2}));
    }  // namespace
    }  // namespace mirawen::cli
'''


class Clashes(unittest.TestCase):
    def test_a_name_two_units_keep_for_themselves_in_one_namespace_is_a_clash(self):
        cases = [
            ("anonymous functions with other parameters",
             "namespace mirawen::cli { namespace { int helper(int v) { return v; } } }",
             "namespace mirawen::cli { namespace {\nstd::string helper(const Json& v) { return {}; }\n} }",
             [("mirawen::cli", "helper")]),
            ("static functions at namespace scope",
             "namespace mirawen::cli {\nstatic int helper() { return 1; }\n}",
             "namespace mirawen::cli {\n[[nodiscard]] static inline bool helper(int) { return true; }\n}",
             [("mirawen::cli", "helper")]),
            ("one namespace spelt nested and joined",
             "namespace mirawen { namespace cli { namespace { void helper() {} } } }",
             "namespace mirawen::cli { namespace { void helper(int) {} } }",
             [("mirawen::cli", "helper")]),
            ("function templates",
             "namespace a { namespace { template <typename T> T helper(T v) { return v; } } }",
             "namespace a { namespace { template <class T>\nvoid helper(T*, int) {} } }",
             [("a", "helper")]),
            ("a function and a using-declaration of another one",
             "namespace a { namespace { using b::helper; } }",
             "namespace a { namespace { int helper(int v) { return v; } } }",
             [("a", "helper")]),
            ("constants, also outside an anonymous namespace",
             "namespace a { constexpr int kLimit = 3; }",
             "namespace a { namespace { const std::string kLimit(\"x\"); } }",
             [("a", "kLimit")]),
            ("a variable holding a lambda",
             "namespace a { namespace { const auto pick = [](int v) { return v; }; } }",
             "namespace a { namespace { int pick(int v) { return v; } } }",
             [("a", "pick")]),
            ("tables and variables with several declarators",
             "namespace a { namespace { int kRows[] = {1, 2}, kCount = 2; } }",
             "namespace a { namespace { std::vector<int> kCount{3}; } }",
             [("a", "kCount")]),
            ("types and unscoped enumerators",
             "namespace a { namespace { struct Row { int x; }; enum Level { kLow, kHigh }; } }",
             "namespace a { namespace { class Row; class Row final : public Base { void f() {} }; int kHigh = 1; } }",
             [("a", "Row"), ("a", "kHigh")]),
            ("aliases of different types",
             "namespace a { namespace { using Rows = std::vector<int>; typedef int Cell; } }",
             "namespace a { namespace { using Rows = std::vector<long>; typedef long Cell; } }",
             [("a", "Cell"), ("a", "Rows")]),
            ("names after code that is hard to read",
             TRICKY,
             "namespace mirawen::cli { static int step(int v) { return v; }\n"
             "namespace { void helper(const char*) {} int kLimit; long kCount; void pick() {} class Spinner {}; int kTable; } }",
             [("mirawen::cli", "Spinner"), ("mirawen::cli", "helper"), ("mirawen::cli", "kCount"),
              ("mirawen::cli", "kLimit"), ("mirawen::cli", "kTable"), ("mirawen::cli", "pick"),
              ("mirawen::cli", "step")]),
            ("units in folders of their own",
             "namespace a { namespace { void helper() {} } }",
             "namespace a { namespace { void helper(int) {} } }",
             [("a", "helper")]),
        ]
        for label, first, second, expected in cases:
            with self.subTest(label):
                stems = ("x__one", "y__two") if label == "units in folders of their own" else ("one", "two")
                self.assertEqual(clashes_of(**{stems[0]: first, stems[1]: second}), expected)

    def test_names_that_cannot_meet_in_a_batch_pass(self):
        cases = [
            ("the same name in different namespaces",
             "namespace a { namespace { void helper() {} constexpr int kLimit = 1; struct Row {}; } }",
             "namespace b { namespace { void helper(int) {} constexpr int kLimit = 2; struct Row {}; } }"),
            ("a nested namespace's name hides the outer one",
             "namespace a { namespace { void helper() {} } }",
             "namespace a::inner { namespace { void helper(int) {} } }"),
            ("members, in their class and out of it",
             "namespace a { namespace { struct Box { void helper() {} static constexpr int kLimit = 1; }; } }",
             "namespace a { struct Crate { void helper(int); int kLimit; };\nvoid Crate::helper(int) {} }"),
            ("a lambda and a constant local to a function",
             "namespace a { namespace { void helper() {} constexpr int kLimit = 1; } }",
             "namespace a { void run() { auto helper = [](int v) { return v; }; const int kLimit = helper(2); } }"),
            ("functions the whole library shares (declared in a header, overloads allowed)",
             "namespace a { void helper(int v) {} }",
             "namespace a { void helper(double v) {} }"),
            ("the same alias, namespace alias or using-declaration repeated",
             "namespace a { namespace fs = std::filesystem; using Rows = std::vector<int>; namespace { using b::pick; } }",
             "namespace a { namespace fs = std::filesystem; namespace { using Rows = std::vector< int >; using b::pick; } }"),
            ("declarations of things defined elsewhere",
             "namespace a { namespace { void helper(int v); struct Row; } extern int kLimit; void helper(int v) {} }",
             "namespace a { namespace { void helper(double v); struct Row; } int kLimit = 2; }"),
            ("operators and specialisations",
             "namespace a { namespace { bool operator==(const X&, const X&) { return true; } } }\n"
             "template <> struct std::hash<a::X> { std::size_t operator()(const a::X&) const { return 0; } };",
             "namespace a { namespace { bool operator==(const Y&, const Y&) { return true; } } }\n"
             "template <> struct std::hash<a::Y> { std::size_t operator()(const a::Y&) const { return 0; } };"),
            ("macros that open a body, as a test's",
             "namespace a { namespace { TEST_F(Suite, Case) { int helper = 1; } } }",
             "namespace a { namespace { TEST_F(Suite, Other) { int helper = 2; } } }"),
            ("names in literals and comments",
             "namespace a { namespace { void helper() {} } }",
             'namespace a { namespace {\n// void helper(int) {}\nconst char* kText = "void helper(int) {}";\n} }'),
        ]
        for label, first, second in cases:
            with self.subTest(label):
                self.assertEqual(clashes_of(one=first, two=second), [])

    def test_the_executables_own_unit_is_left_out(self):
        self.assertEqual(clashes_of(main="namespace { int helper() { return 1; } }",
                                    one="namespace { int helper(int v) { return v; } }"), [])


class CommandLine(unittest.TestCase):
    def run_script(self, units):
        with tempfile.TemporaryDirectory() as root:
            for stem, source in units.items():
                (Path(root) / f"{stem}.cpp").write_text(source, encoding="utf-8")
            out, err = io.StringIO(), io.StringIO()
            argv = sys.argv
            sys.argv = [str(SCRIPT), root]
            try:
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                    code = cln.main()
            finally:
                sys.argv = argv
            return code, out.getvalue(), err.getvalue()

    def test_a_clash_fails_naming_each_unit_and_a_clean_tree_passes(self):
        code, out, err = self.run_script({
            "alpha": "namespace a { namespace { int helper(int v) { return v; } } }",
            "beta": "namespace a { namespace { void helper() {} } }",
            "gamma": "namespace a { namespace { void other() {} } }",
        })
        self.assertEqual(code, 1)
        self.assertEqual(out, "a::helper: alpha.cpp (function), beta.cpp (function)\n")
        self.assertIn("1 file-local names", err)

        code, out, _ = self.run_script({"alpha": "namespace a { namespace { void helper() {} } }",
                                        "beta": "namespace b { namespace { void helper() {} } }"})
        self.assertEqual(code, 0)
        self.assertIn("2 units", out)


if __name__ == "__main__":
    unittest.main()
