"""Every entry point, on its success path and on each failure path, called many times: no growth of
resident memory, of the interpreter's allocated blocks or of the C heap, and the reference counts of
the arguments unchanged. The cases are in tests/leak_cases.py.

VELK_LEAK_CALLS sets the calls per case (default 4000, what CI runs); scripts/leak_check.py makes
10**5. The heap limit grows with the calls, so that a leak of the smallest storage per call fails at
a few hundred calls too.
"""

import os

import pytest

from leak_cases import leak_findings, make_cases

CALLS = int(os.environ.get("VELK_LEAK_CALLS", "4000"))
CASES = make_cases()

# ASan keeps freed memory in quarantine and serves the heap itself: the sanitizer run checks memory
# errors, this test leaks.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="memory growth is not measurable under AddressSanitizer")


@pytest.mark.parametrize("name, call, arguments", CASES, ids=[case[0] for case in CASES])
def test_repeated_calls_leak_nothing(name, call, arguments):
    found, _ = leak_findings(call, arguments, CALLS)
    assert not found, "; ".join(found)
