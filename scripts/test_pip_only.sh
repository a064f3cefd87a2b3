#!/usr/bin/env bash
# Shows that velk needs nothing but Python, pip and a C++ compiler (oneTBB and Eigen from PyPI):
# hides the system's oneTBB and Eigen (Debian's packages libtbb-dev, libtbb12, libtbbmalloc2,
# libtbbbind-2-5, libeigen3-dev: every file of theirs, headers, CMake files and libraries) in a
# private mount namespace of this script alone, nothing changing outside it, and there
#   1. python3 -m venv v && v/bin/pip install .   then a parallel batch in v;
#   2. the C++ core tests (tests/test_native_core.py) in v, with the test extra installed;
#   3. the wheel installed into a user site (python3's, moved by PYTHONUSERBASE to the work folder)
#      and into a prefix laid out like a system site (pip install --prefix), each loading PyPI's
#      libtbb from where pip put it there.
# Needs root (unshare --mount) and PyPI. Usage: bash scripts/test_pip_only.sh [WORK_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${VELK_HIDDEN_SYSTEM_LIBRARIES:-}" != 1 ]; then
    VELK_HIDDEN_SYSTEM_LIBRARIES=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

work=${1:-$(mktemp -d -t velk-pip-only.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
packages=(libtbb-dev libtbb12 libtbbmalloc2 libtbbbind-2-5 libeigen3-dev)
hidden=0
if command -v dpkg >/dev/null 2>&1; then
    # The machine's own architecture (an arm64 copy installed through multiarch, as
    # scripts/test_aarch64.sh installs it, shares the header folders).
    native=$(dpkg --print-architecture)
    for package in "${packages[@]}"; do
        if dpkg -s "$package:$native" >/dev/null 2>&1; then
            package=$package:$native
        elif ! dpkg -s "$package" >/dev/null 2>&1; then
            continue
        fi
        while read -r path; do
            # Directories of these packages alone become empty; their files elsewhere (the
            # libraries in the shared library directory) read as empty files.
            if [ -d "$path" ] && [ ! -L "$path" ]; then
                # dpkg -S: "owner[:arch], owner[:arch]: path"; owners other than ours.
                others=$(dpkg -S "$path" 2>/dev/null | sed 's/: [^:]*$//; s/, /\n/g; s/:[a-z0-9]*$//mg' |
                    grep -v -x -F -f <(printf '%s\n' "${packages[@]}") || true)
                if [ -z "$others" ] && ! mountpoint -q "$path"; then
                    mount -t tmpfs -o ro,size=4k velk-hidden "$path"
                    hidden=$((hidden + 1))
                fi
            elif [ -f "$path" ] && [ ! -L "$path" ]; then
                mount --bind /dev/null "$path"
                hidden=$((hidden + 1))
            fi
        done < <(dpkg -L "$package")
    done
fi
echo "test_pip_only.sh: hid $hidden directories and files of the system's oneTBB and Eigen"

# A copy of the sources (tracked and new files, as git lists them), so that nothing builds in the
# project's own build folders.
rm -rf "$work/src"
mkdir -p "$work/src"
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$work/src"
cd "$work/src"
for header in /usr/include/tbb/tbb.h /usr/include/eigen3/Eigen/Core; do
    if [ -s "$header" ]; then
        echo "test_pip_only.sh: $header is still there" >&2
        exit 1
    fi
done

check='import numpy, velk
e = velk.LegendreBasisEvaluator(2, 3, 1.0)
e.set_dofs([float(k) for k in range(9)])
t = numpy.linspace(-0.5, 1.5, 100001)
assert e.evaluate_many(t) == [e.evaluate_at(x) for x in t.tolist()]
print("velk from", velk.__file__)'
# velk and libtbb both from where this step installed them (the folder given).
tbb_loaded='import os, sys, velk
maps = open(f"/proc/{os.getpid()}/maps").read().split()
libtbb = sorted({m for m in maps if "libtbb.so" in m})
print("velk from", velk.__file__, "libtbb from", libtbb)
assert velk.__file__.startswith(sys.argv[1]) and all(m.startswith(sys.argv[1]) for m in libtbb)'

echo "=== 1. python3 -m venv v && v/bin/pip install ."
rm -rf "$work/v"
python3 -m venv "$work/v"
"$work/v/bin/pip" install -q --disable-pip-version-check . numpy -C "build-dir=$work/build"
(cd "$work" && v/bin/python -c "$check" && v/bin/python -c "$tbb_loaded" "$work/v/")

echo "=== 2. the C++ core tests"
"$work/v/bin/pip" install -q --disable-pip-version-check ".[test]" -c scripts/test_constraints.txt \
    -C "build-dir=$work/build"
"$work/v/bin/python" -m pytest -q -p no:cacheprovider tests/test_native_core.py

echo "=== 3. a user site and a system-like prefix"
wheel_dir=$work/wheel
rm -rf "$wheel_dir" "$work/user" "$work/prefix"
"$work/v/bin/pip" wheel -q --disable-pip-version-check --no-deps . -w "$wheel_dir" \
    -C "build-dir=$work/build"
# The user scheme of python3, moved to the work folder (a venv has no user site).
# --ignore-installed: whatever python3's own site holds (a velk, a tbb) must not count.
PYTHONUSERBASE=$work/user python3 -m pip install -q --disable-pip-version-check --user \
    --ignore-installed "$wheel_dir"/velk-*.whl
(cd "$work" && PYTHONUSERBASE=$work/user python3 -c "$tbb_loaded" "$work/user/")
python3 -m pip install -q --disable-pip-version-check --prefix "$work/prefix" --ignore-installed \
    "$wheel_dir"/velk-*.whl
site=$(python3 -c 'import sysconfig, sys; print(sysconfig.get_path("platlib", vars={"base": sys.argv[1], "platbase": sys.argv[1]}))' "$work/prefix")
(cd "$work" && PYTHONPATH=$site python3 -c "$tbb_loaded" "$work/prefix/")
echo "test_pip_only.sh: all passed (work in $work)"
