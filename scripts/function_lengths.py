#!/usr/bin/python3
"""Lists the C++ functions of the given folders that are longer than a limit.

A function's length is the lines from the first line of its declaration
(return type and name) to its closing brace, both included; comments and
blank lines inside count, the contract comment above it does not. Lambdas
and local classes count as part of the function they are in. Functions in a
class body are counted as functions; brace tables (`= {...}`) and enum,
class, struct, union and namespace bodies are not.

  scripts/function_lengths.py [--max N] [--except FILE]... [FOLDER...]

FOLDERs are relative to the repository (default plugin/net plugin/transfer).
Prints every function over N lines (default 60), longest first, with its
file, line and length; with --max given, exits 1 when there is any. A
function's length in a file named with --except (relative path) is printed
but does not fail the check.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CONTAINER = re.compile(r"^(?:template\s*<[^{]*>\s*)?(?:namespace|class|struct|union|enum)\b|^extern\s+\"C\"")
NAME = re.compile(r"([~\w:<>=!+\-*/&|\[\]]+)\s*\($")


def strip(text):
    """The text with comments, strings and character literals blanked out
    (newlines kept, so that line numbers hold)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is no character literal.
            token = re.search(r"[\w']*$", text[max(0, i - 64):i]).group(0)
            if c == "'" and token[:1].isdigit():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        elif c == "#" and (i == 0 or text[i - 1] == "\n"):
            # A preprocessor line (with its continuations) holds no body.
            j = i
            while True:
                e = text.find("\n", j)
                if e < 0:
                    e = n
                    break
                if text[e - 1] != "\\":
                    break
                j = e + 1
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:e]))
            i = e
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, at):
    """The index of the brace that closes the one at `at`."""
    depth = 0
    for j in range(at, len(text)):
        if text[j] == "{":
            depth += 1
        elif text[j] == "}":
            depth -= 1
            if depth == 0:
                return j
    return len(text) - 1


def functions(text, start=0, end=None):
    """(name, first line, last line) of every function in text[start:end]
    at container level (recursing into namespaces, classes and structs)."""
    end = len(text) if end is None else end
    found = []
    header_start = start
    i = start
    while i < end:
        c = text[i]
        if c in ";}":
            header_start = i + 1
        elif c == "{":
            header = text[header_start:i]
            flat = " ".join(header.split())
            close = matching(text, i)
            after = text[close + 1:close + 40].lstrip()
            if CONTAINER.search(flat):
                found += functions(text, i + 1, close)
                header_start = close + 1
                i = close + 1
                continue
            is_function = "(" in flat and "=" not in flat.split("(")[0] and not after.startswith((",", "{"))
            if is_function and not re.search(r"\b(?:if|for|while|switch|catch|do)\s*\(", flat.split("(")[0] + "("):
                first = header_start + (len(header) - len(header.lstrip()))
                line_first = text.count("\n", 0, first) + 1
                line_last = text.count("\n", 0, close) + 1
                name_match = NAME.search(flat.split("(")[0] + "(")
                name = name_match.group(1) if name_match else flat[:40]
                found.append((name, line_first, line_last))
            if after.startswith((",", "{")) and "(" in flat:
                # A brace of a constructor's initializer list: still the header.
                i = close + 1
                continue
            header_start = close + 1
            i = close + 1
            continue
        i += 1
    return found


def main(argv):
    limit, check, excepted, folders = 60, False, set(), []
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--max":
            limit, check = int(args.pop(0)), True
        elif a == "--except":
            excepted.add(args.pop(0))
        else:
            folders.append(a)
    folders = folders or ["plugin/net", "plugin/transfer"]
    rows = []
    for folder in folders:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            text = strip(path.read_text(encoding="utf-8"))
            for name, first, last in functions(text):
                length = last - first + 1
                if length > limit:
                    rows.append((length, path.relative_to(ROOT).as_posix(), first, name))
    rows.sort(key=lambda r: (-r[0], r[1], r[2]))
    failing = 0
    for length, path, line, name in rows:
        note = " (excepted)" if path in excepted else ""
        failing += 0 if note else 1
        print(f"{length:5d}  {path}:{line}  {name}{note}")
    print(f"{failing} functions over {limit} lines in {' '.join(folders)}" +
          (f" ({len(rows) - failing} excepted)" if len(rows) != failing else ""))
    return 1 if check and failing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
