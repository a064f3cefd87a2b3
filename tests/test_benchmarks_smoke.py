"""The benchmark script runs end to end in its quick mode and prints its table."""

import pathlib
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "benchmarks" / "run.py"


def test_quick_benchmark_prints_the_table():
    done = subprocess.run([sys.executable, str(SCRIPT), "--quick"], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    header = done.stdout.splitlines()[1].split()
    assert header[:6] == ["case", "(velk", "|", "floor", "or", "peer)"]
    assert header[6:] == ["velk", "floor", "ratio", "goal", "met"]
    assert "evaluate_many" in done.stdout
    table, legend = done.stdout.split("What each row times")
    rows = [line.split(" | ")[0] for line in table.splitlines()[3:] if " | " in line]
    assert "evaluate_many_into, p=3" in rows and "into, 1e6 t on the pool" in rows
    # Every row is described below the table.
    assert all(f"  {row} | " in legend for row in rows)
