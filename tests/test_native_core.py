"""Builds the C++ tests of the numerical core with CMake and runs them."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# scripts/sanitize.sh sets VELK_SANITIZE=1: the C++ tests are then built with the sanitizers too.
SANITIZE = os.environ.get("VELK_SANITIZE") == "1"


# A machine with only the wheel installed (scripts/test_clean_room.sh) has no build tools.
COMPILER = os.environ.get("CXX") or next(
    (name for name in ("c++", "g++", "clang++") if shutil.which(name)), None)


def run_build_step(command):
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-5000:]


# One build serves: the optimised code users get (the Release flags), but without NDEBUG, so that
# the assertions of Eigen stay on, and with the bounds checks of the C++ standard library
# (_GLIBCXX_ASSERTIONS), which a Debug build would not have either. It also compiles the kernel
# benchmark, so that it keeps building.
RELEASE_WITH_CHECKS = "-O3 -D_GLIBCXX_ASSERTIONS"


@pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake is not installed")
@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler (CXX, c++, g++ or clang++)")
def test_core_cpp_suite(capsys):
    # The build folder stays between runs, so that a run rebuilds only what changed.
    build = ROOT / "build" / f"core-tests{'-sanitize' if SANITIZE else ''}"
    jobs = str(len(os.sched_getaffinity(0)))
    # CI sets VELK_WARNINGS_AS_ERRORS=1: compiler warnings then fail this build too.
    werror = "ON" if os.environ.get("VELK_WARNINGS_AS_ERRORS") == "1" else "OFF"
    run_build_step(
        ["cmake", "-S", str(ROOT), "-B", str(build), "-DVELK_BUILD_MODULE=OFF",
         "-DVELK_BUILD_TESTS=ON", "-DCMAKE_BUILD_TYPE=Release",
         f"-DCMAKE_CXX_FLAGS_RELEASE={RELEASE_WITH_CHECKS}", "-DVELK_BUILD_BENCHMARKS=ON",
         f"-DVELK_WARNINGS_AS_ERRORS={werror}", f"-DVELK_SANITIZE={'ON' if SANITIZE else 'OFF'}",
         # oneTBB and Eigen: the PyPI packages installed for this interpreter, as for the module.
         f"-DPython_EXECUTABLE={sys.executable}"],
    )
    targets = ["velk_core_tests", "velk_kernel_benchmark"]
    with capsys.disabled():
        print(f"\n[C++ core tests] building {' and '.join(targets)} in {build.relative_to(ROOT)} "
              "(incremental)", flush=True)
    run_build_step(["cmake", "--build", str(build), "-j", jobs, "--target", *targets])
    with capsys.disabled():
        print("[C++ core tests] running velk_core_tests", flush=True)
    run = subprocess.run([str(build / "tests" / "cpp" / "velk_core_tests")],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
