#!/usr/bin/env bash
# Builds the library and runs every test. Used by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests

# --- the sources as the repository's .clang-format lays them out (quick, so
# before the build)
scripts/check-format.sh
# --- the folders of src/zippackage/ as layers, each including only those
# below it (quick, so before the build)
scripts/check-layers.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPC_BUILD_TESTS=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure --no-tests=error -j "$jobs" -LE slow)
# The same suite with every package starting on four compression threads
# (the programs' main reads OPC_TEST_THREADS), so that each test also runs
# with its deflate on threads.
(cd build && OPC_TEST_THREADS=4 ctest --output-on-failure --no-tests=error -j "$jobs" -LE slow)
# The same suite as a user who is not root, with the same binaries: a test
# that needs root must skip and say so, not fail.
if [ "$(id -u)" -eq 0 ]; then
  scripts/check-tests-as-user.sh nobody build
fi

# --- the API reference: doxygen over the public headers, into build/docs/html;
# any warning, an undocumented public member above all, fails the run
cmake --build build --target docs

# --- installing: cmake --install into a temporary prefix, then the consumer
# project, the README's C++ example and opcpkg built and run against it alone;
# and the README's main-job command, as a user who is not root
scripts/check-install.sh build
# The main job as an ordinary user: as root, run by nobody in a copy of the tree.
if [ "$(id -u)" -eq 0 ]; then
  scripts/check-demo-as-user.sh nobody
else
  scripts/run-demo.sh
fi

# --- the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DOPC_SANITIZE=ON -DOPC_BUILD_EXAMPLES=OFF
cmake --build build-sanitize -j "$jobs"
suppressions="$(pwd)/tests/lsan.supp"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$suppressions" \
  ctest --output-on-failure -j "$jobs" -LE slow)

# --- the programs whose tests run threads, under ThreadSanitizer (only those,
# to keep the run short): the pool and ordered work, packages writing with
# compression threads, faults injected with threads on, and the notes of
# temporary files that a signal handler reads while threads change them
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DOPC_TSAN=ON -DOPC_BUILD_EXAMPLES=OFF -DOPC_BUILD_TOOLS=OFF
cmake --build build-tsan -j "$jobs" --target ParallelDeflate_test ZipPhysicalPackageThreads_test CommitFaults_test \
  TempfileGuard_test
(cd build-tsan/tests && export TSAN_OPTIONS=halt_on_error=1 &&
  ./ParallelDeflate_test && ./ZipPhysicalPackageThreads_test &&
  ./CommitFaults_test --gtest_filter='*WithThreads*' &&
  ./TempfileGuard_test --gtest_filter='*OtherThreads*')

# --- fuzzing: each fuzz target (read, round trip) for about a minute, built
# with clang's libFuzzer and the sanitizers; both run at once. The long runs
# are scripts/run-fuzz.sh --long.
scripts/run-fuzz.sh 60
