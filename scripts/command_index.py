#!/usr/bin/python3
"""Where each command lives: its handler unit and the test files that call it.

Read from the command table (plugin/host/command_list.h) at the time of
asking, so it never goes stale:

  scripts/command_index.py                 every command, as a Markdown table
  scripts/command_index.py NAME...         those commands only
  scripts/command_index.py --check         every built command has exactly one
                                           handler unit and at least one test
                                           file; exit 1 otherwise

The handler unit is the file of plugin/ that defines `void NAME(CommandCall&`;
test files are those of tests/ (Lua suites, C++ tests, peers) and examples/
that name the command.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
ENTRY = re.compile(r"X\(\s*(\d+)\s*,\s*(UVO_\w+)\s*,\s*(Built|Planned)\b")
HANDLER = re.compile(r"^void\s+(UVO_\w+)\s*\(\s*CommandCall\s*&", re.M)
TEST_SUFFIXES = (".lua", ".cpp", ".h", ".py", ".sh")


def table():
    text = (ROOT / "plugin/host/command_list.h").read_text(encoding="utf-8")
    return [(name, status) for _, name, status in ENTRY.findall(text)]


def handlers():
    found = {}
    for path in sorted((ROOT / "plugin").rglob("*.cpp")):
        for name in HANDLER.findall(path.read_text(encoding="utf-8")):
            found.setdefault(name, []).append(path.relative_to(ROOT).as_posix())
    return found


def tests(names):
    # A name matches as a whole word: UVO_StreamReceive is not UVO_StreamReceiveText.
    word = re.compile(r"\bUVO_\w+\b")
    found = {name: [] for name in names}
    for folder in ("tests", "examples"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in TEST_SUFFIXES or not path.is_file():
                continue
            seen = set(word.findall(path.read_text(encoding="utf-8", errors="replace")))
            for name in seen & found.keys():
                found[name].append(path.relative_to(ROOT).as_posix())
    return found


def main(argv):
    check = argv[:1] == ["--check"]
    wanted = [a for a in argv if not a.startswith("--")]
    commands = [(n, s) for n, s in table() if not wanted or n in wanted]
    unknown = set(wanted) - {n for n, _ in commands}
    handler_units = handlers()
    test_files = tests([n for n, _ in commands])
    problems = [f"{name}: not in the command table" for name in sorted(unknown)]
    if not check:
        print("| Command | Handler unit | Test files |")
        print("|---|---|---|")
    for name, status in commands:
        units = handler_units.get(name, [])
        files = test_files[name]
        if status == "Built":
            if len(units) != 1:
                problems.append(f"{name}: {len(units)} handler units ({', '.join(units) or 'none'})")
            if not files:
                problems.append(f"{name}: no test file names it")
        if not check:
            shown = ", ".join(f"`{f}`" for f in files) or "(none)"
            print(f"| `{name}` | {', '.join(f'`{u}`' for u in units) or '(planned)'} | {shown} |")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
