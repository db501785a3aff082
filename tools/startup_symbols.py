#!/usr/bin/env python3
"""Lists the functions a run executed, from callgrind output files, for the
linker's symbol ordering file (tools/startup-symbols.txt).

A run of trvx-notify touches a small part of its code, but without help the
linker scatters that part over the whole 1.1 MB text, and every 64 KiB window
of it that a run touches costs a page fault and resident memory. Listing the
functions that run lets lld place them next to each other.

    valgrind --tool=callgrind --demangle=no --callgrind-out-file=F trvx-notify ...
    tools/startup_symbols.py F [F ...] > tools/startup-symbols.txt

Names come out in the order callgrind first met them, each once, mangled (the
linker matches symbol names). bench/run does this for the runs it measures.
"""
import re
import sys

# "fn=(12) name" and "cfn=(12) name" give a name the first time its id is
# used; later lines repeat only the id.
NAMED = re.compile(r"^c?fn=\(\d+\) (.+)$")


def main(paths):
    seen = set()
    out = []
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = NAMED.match(line.rstrip("\n"))
                if not m:
                    continue
                name = m.group(1)
                # Recursion levels are marked name'2; addresses without a
                # symbol and the start-up frame have no name to order.
                name = re.sub(r"'\d+$", "", name)
                if name.startswith("0x") or name.startswith("(") or " " in name:
                    continue
                if name not in seen:
                    seen.add(name)
                    out.append(name)
    if not out:
        sys.exit("no function names found (was callgrind run with --demangle=no?)")
    sys.stdout.write("".join(n + "\n" for n in out))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
