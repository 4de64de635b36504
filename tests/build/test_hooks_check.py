#!/usr/bin/env python3
"""The programs hold none of the functions that are there for tests only: those declared in
the *_test_hooks.h headers and in a header's "For tests" section. The linker drops every
function that nothing in a program calls (the build's --gc-sections), so a name found in
a program is a hook some program code calls.

usage: test_hooks_check.py SOURCE_DIR PROGRAM..."""
import pathlib
import re
import subprocess
import sys

DECLARATION = re.compile(r"^\s*(?:[\w:<>,*&]+\s+)+[*&]?(\w+)\s*\(")


def hook_names(src):
    names = set()
    for header in sorted(src.rglob("*.h")):
        lines = header.read_text(encoding="utf-8").splitlines()
        whole = header.name.endswith("_test_hooks.h")
        in_tests = whole
        for line in lines:
            if re.search(r"For tests", line) and line.lstrip().startswith("//"):
                in_tests = True
                continue
            if not whole and in_tests and (re.match(r"^\}", line) or re.match(r"^// ----", line)):
                in_tests = False
            if in_tests:
                m = DECLARATION.match(line)
                if m and not line.lstrip().startswith(("//", "return", "using", "typedef")):
                    names.add(m.group(1))
    return names


def defined_functions(program):
    out = subprocess.run(["nm", "--demangle", "--defined-only", program],
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3 or parts[1] not in "TtWw":
            continue
        signature = parts[2].split("(")[0]
        names.add(signature.split("::")[-1].split("<")[0])
    return names


def main():
    src = pathlib.Path(sys.argv[1]) / "src"
    hooks = hook_names(src)
    if len(hooks) < 5:
        print(f"found only {len(hooks)} test hooks under {src}: the scan is broken")
        return 1
    bad = 0
    for program in sys.argv[2:]:
        found = sorted(hooks & defined_functions(program))
        if found:
            print(f"{program}: holds functions for tests only: {', '.join(found)}")
            bad += 1
        else:
            print(f"{program}: none of the {len(hooks)} test hooks")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
