"""Every entry point, on its success path and on each failure path, called many times: no growth of
resident memory, of the interpreter's allocated blocks or of the C heap, and the reference counts of
the arguments unchanged. The cases are in tests/leak_cases.py.

VELK_LEAK_CALLS sets the calls per case (default 4000); scripts/leak_check.py makes 10**5.
"""

import os

import pytest

from leak_cases import BLOCKS_LIMIT, HEAP_LIMIT, RSS_LIMIT, make_cases, measure

CALLS = int(os.environ.get("VELK_LEAK_CALLS", "4000"))
CASES = make_cases()

# ASan keeps freed memory in quarantine and serves the heap itself: the sanitizer run checks memory
# errors, this test leaks.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="memory growth is not measurable under AddressSanitizer")


@pytest.mark.parametrize("name, call, arguments", CASES, ids=[case[0] for case in CASES])
def test_repeated_calls_leak_nothing(name, call, arguments):
    (rss, blocks, heap), changed = measure(call, arguments, CALLS)
    assert changed == [], f"reference counts changed: {changed}"
    assert blocks < BLOCKS_LIMIT, f"{blocks} interpreter blocks more after {CALLS} calls"
    assert heap is None or heap < HEAP_LIMIT, f"{heap} heap bytes more after {CALLS} calls"
    assert rss < RSS_LIMIT, f"{rss} resident bytes more after {CALLS} calls"
