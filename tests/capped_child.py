"""Calls that might allocate without bound, run in a child interpreter whose address space is
capped at 4 GiB, so that a regression (a count that wraps around, storage grown step by step) fails
quickly there instead of exhausting the machine. Under AddressSanitizer (scripts/sanitize.sh) the
shadow memory alone exceeds any such cap, and the child runs uncapped."""

import subprocess
import sys
import textwrap
from typing import NamedTuple

_CHILD = textwrap.dedent(
    """
    import os, resource, sys, time
    import numpy as np
    import velk
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (4 * 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    for call in {calls!r}:
        start = time.monotonic()
        try:
            eval(call)
        except BaseException as exc:
            outcome = (type(exc).__name__, str(exc))
        else:
            outcome = ("returned", "")
        print(repr((call, *outcome, time.monotonic() - start)), flush=True)
    """
)


class Outcome(NamedTuple):
    call: str
    name: str  # the exception's class name, or "returned"
    text: str  # the exception's text
    seconds: float


def outcomes_in_capped_child(calls, timeout=300):
    """Evaluates each call (an expression with velk and np imported) in one capped child, in order;
    the outcome of each."""
    run = subprocess.run([sys.executable, "-c", _CHILD.format(calls=list(calls))],
                         capture_output=True, text=True, timeout=timeout)
    assert run.returncode == 0, run.stdout + run.stderr
    outcomes = [Outcome(*eval(line)) for line in run.stdout.splitlines()]
    assert [outcome.call for outcome in outcomes] == list(calls), run.stdout + run.stderr
    return outcomes
