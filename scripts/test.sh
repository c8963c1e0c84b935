#!/usr/bin/env bash
# Sets up, builds and runs every test: once in a normal build and once more
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DPALVEX_SANITIZE=ON -DPALVEX_BUILD_BENCH=OFF

# Window tests need a display; give them a private one when there is none.
run_ctest() {
  local dir=$1
  shift
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
  else
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
  fi
}

# The tests that answer a save dialog with typed keys run one at a time:
# keys go to whichever window has the focus, and two open dialogs on one
# display would take each other's keys.
dialog_tests='RealDialog|page_staff_views_end_to_end|page_admin_views_end_to_end'

echo "== tests"
run_ctest build -E "$dialog_tests"
echo "== tests that answer a save dialog"
run_ctest build -R "$dialog_tests" -j 1
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The window tests run only in the normal build: the toolkit's own leaks and
# its JIT are not ours to sanitize.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan -LE gui
