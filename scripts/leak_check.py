"""Calls every entry point of velk, on its success path and on each failure path (the cases of
tests/leak_cases.py), 10**5 times each, and prints per case how much the resident memory, the
interpreter's allocated blocks and the C heap grew and whether any argument's reference count
changed. Exits non-zero if resident memory grew by 2 MB or more, blocks or heap grew beyond the
interpreter's caches, or a reference count changed.

Usage: python3 scripts/leak_check.py [CALLS_PER_CASE]   (default 100000; a few minutes)
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from leak_cases import leak_findings, make_cases


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 10**5
    failures = 0
    largest_rss = 0
    print(f"{'case':48} {'RSS bytes':>10} {'blocks':>7} {'heap bytes':>10}  reference counts")
    for name, call, arguments in make_cases():
        found, ((rss, blocks, heap), changed) = leak_findings(call, arguments, calls)
        ok = not found
        failures += not ok
        largest_rss = max(largest_rss, rss)
        heap_text = "n/a" if heap is None else str(heap)
        counts = "changed: " + ", ".join(changed) if changed else "unchanged"
        print(f"{name:48} {rss:>10} {blocks:>7} {heap_text:>10}  {counts}{'' if ok else '   FAILED'}", flush=True)
    print(f"{calls} calls per case; largest growth of resident memory {largest_rss} bytes; "
          f"{failures} case(s) failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
