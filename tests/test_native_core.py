"""Builds the C++ tests of the numerical core with CMake and runs them.

The build starts in the background as soon as pytest has collected this test, which runs last
(tests/conftest.py), so that it compiles while the Python tests run; on one processor fewer than
the machine has, so that the Python tests keep one. The test waits for it.
"""

import atexit
import os
import pathlib
import shutil
import subprocess
import sys
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# scripts/sanitize.sh sets VELK_SANITIZE=1: the C++ tests are then built with the sanitizers too.
SANITIZE = os.environ.get("VELK_SANITIZE") == "1"
# The build folder stays between runs, so that a run rebuilds only what changed.
BUILD = ROOT / "build" / f"core-tests{'-sanitize' if SANITIZE else ''}"
TARGETS = ["velk_core_tests", "velk_kernel_benchmark"]

# A machine with only the wheel installed (scripts/test_clean_room.sh) has no build tools.
COMPILER = os.environ.get("CXX") or next(
    (name for name in ("c++", "g++", "clang++") if shutil.which(name)), None)

# One build serves: the optimised code users get (the Release flags), but without NDEBUG, so that
# the assertions of Eigen stay on, and with the bounds and precondition checks of the C++ standard
# library (_GLIBCXX_ASSERTIONS), which a Debug build would not have either. It links the core that
# the module's build compiled (optimised as users get it), where that is up to date, and compiles
# it otherwise. It also compiles the kernel benchmark, so that it keeps building.
RELEASE_WITH_CHECKS = "-O3 -D_GLIBCXX_ASSERTIONS"


def module_core_archive():
    """The core that the module's build compiled (scikit-build-core's build folder for this
    interpreter, build/sanitize/... for the sanitized module), if it is newer than every source
    and build file of the core: linking it saves compiling the core a second time."""
    trees = ROOT / "build" / "sanitize" if SANITIZE else ROOT / "build"
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    archives = sorted(trees.glob(f"{tag}-{tag}-*/libvelk_core.a"))
    if len(archives) != 1:
        return None
    sources = [*(ROOT / "src" / "core").rglob("*"), ROOT / "CMakeLists.txt", *(ROOT / "cmake").glob("*")]
    newest_source = max(path.stat().st_mtime for path in sources if path.is_file())
    return archives[0] if archives[0].stat().st_mtime >= newest_source else None


def build_steps():
    jobs = str(max(1, len(os.sched_getaffinity(0)) - 1))
    # CI sets VELK_WARNINGS_AS_ERRORS=1: compiler warnings then fail this build too.
    werror = "ON" if os.environ.get("VELK_WARNINGS_AS_ERRORS") == "1" else "OFF"
    configure = [
        "cmake", "-S", str(ROOT), "-B", str(BUILD), "-DVELK_BUILD_MODULE=OFF", "-DVELK_BUILD_TESTS=ON",
        "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_CXX_FLAGS_RELEASE={RELEASE_WITH_CHECKS}",
        "-DVELK_BUILD_BENCHMARKS=ON", f"-DVELK_WARNINGS_AS_ERRORS={werror}",
        f"-DVELK_SANITIZE={'ON' if SANITIZE else 'OFF'}", f"-DVELK_CORE_ARCHIVE={module_core_archive() or ''}",
        # oneTBB and Eigen: the PyPI packages installed for this interpreter, as for the module.
        f"-DPython_EXECUTABLE={sys.executable}"]
    return [configure, ["cmake", "--build", str(BUILD), "-j", jobs, "--target", *TARGETS]]


class BackgroundBuild:
    """Runs the build steps one after the other on a thread; `wait()` gives the output of the
    first step that failed, or None."""

    def __init__(self):
        self.failure = None
        self.process = None
        self.thread = threading.Thread(target=self.run, name="C++ core tests build", daemon=True)
        atexit.register(self.stop)
        self.thread.start()

    def run(self):
        for step in build_steps():
            self.process = subprocess.Popen(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            text=True)
            output, _ = self.process.communicate()
            if self.process.returncode != 0:
                self.failure = f"{' '.join(step)} failed:\n{output[-10000:]}"
                return

    def wait(self):
        self.thread.join()
        return self.failure

    def stop(self):
        """An interrupted session leaves no compiler behind."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()


CAN_BUILD = shutil.which("cmake") is not None and COMPILER is not None
_build = None


def start_build():
    """Called by tests/conftest.py once the test is collected; a second call does nothing."""
    global _build
    if _build is None and CAN_BUILD:
        _build = BackgroundBuild()
    return _build


@pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake is not installed")
@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler (CXX, c++, g++ or clang++)")
def test_core_cpp_suite(capsys):
    build = start_build()
    with capsys.disabled():
        print(f"\n[C++ core tests] waiting for the build of {' and '.join(TARGETS)} in "
              f"{BUILD.relative_to(ROOT)} (incremental, started with the session)", flush=True)
    failure = build.wait()
    assert failure is None, failure
    with capsys.disabled():
        print("[C++ core tests] running velk_core_tests", flush=True)
    run = subprocess.run([str(BUILD / "tests" / "cpp" / "velk_core_tests")],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
