# Cross build for 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu) against
# Debian's arm64 packages installed through multiarch (libtbb-dev:arm64, libgtest-dev:arm64), whose
# libraries lie in /usr/lib/aarch64-linux-gnu. Eigen is headers only: the host's serves.
# Used by scripts/test_aarch64.sh; the programs run under qemu-user (qemu-aarch64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
