#!/usr/bin/env bash
# The test suite (and a short fuzz batch) against the package built with
# AddressSanitizer and UndefinedBehaviorSanitizer. Any sanitizer report fails
# the run: UB is not recovered from (the process stops with a report), and the
# error output of the run is searched for reports as well.
#
#   bash tools/sanitize.sh                  # build, run the tests and 300 fuzz calls
#   FUZZ_CALLS=0 bash tools/sanitize.sh     # the tests alone
#   ASAN_LIBRARY=/tmp/libAsan bash tools/sanitize.sh   # keep the sanitized library
#
# R itself is not sanitized, so the ASan runtime is preloaded into it. R
# leaks by design at exit (it never frees its heap), so leak detection is off
# here; tools/valgrind.sh checks for leaks.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavik-asan.XXXXXX")"
trap 'rm -rf "$work"' EXIT
lib="${ASAN_LIBRARY:-$work/lib}"
mkdir -p "$lib"

# The compiler's sanitizer runtimes (gcc: libasan and libubsan).
cxx="$(R CMD config CXX | awk '{print $1}')"
asanRuntime="$("$cxx" -print-file-name=libasan.so)"
if [ ! -e "$asanRuntime" ] && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  ver="$("$cxx" -dumpversion | cut -d. -f1)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "libgcc-$ver-dev" >/dev/null 2>&1 || true
  asanRuntime="$("$cxx" -print-file-name=libasan.so)"
fi
[ -e "$asanRuntime" ] || { echo "sanitize.sh: no ASan runtime for $cxx" >&2; exit 1; }
asanRuntime="$(readlink -f "$asanRuntime")"

# A private Makevars: the sanitizer flags reach only this build, never
# src/Makevars or a personal ~/.R/Makevars. NDEBUG is undefined, as builds
# for debugging do, so that the suite covers such builds too.
flags="-g -O1 -UNDEBUG -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cat >"$work/Makevars" <<EOF
CFLAGS = $flags
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
EOF

# Build from a copy, so that no object file lands in src/.
mkdir "$work/pkg"
tar -C "$root" --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' \
  --exclude='*.tar.gz' --exclude='tools/fuzz-failures' -cf - . | tar -C "$work/pkg" -xf -
echo "sanitize.sh: building with $flags"
# The test load would start R without the preloaded runtime; the tests load it.
R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="-j${SANITIZE_JOBS:-2}" \
  R CMD INSTALL --no-test-load --library="$lib" "$work/pkg" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
# ldd's output is read whole before it is searched: under pipefail, grep -q
# quitting at the first match could kill ldd with SIGPIPE and fail the test.
linked="$(ldd "$lib/tavik/libs/tavik.so")"
case "$linked" in
  *libasan*) ;;
  *) echo "sanitize.sh: the built library is not linked with ASan" >&2; exit 1 ;;
esac

# allocator_may_return_null: a malloc that cannot be served returns NULL, as
# it does without ASan (R and Armadillo turn that into an error), instead of
# aborting; a failing operator new still stops with a report.
# max_allocation_size_mb keeps a huge request from being reserved lazily and
# then touched.
export LD_PRELOAD="$asanRuntime"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:abort_on_error=0:halt_on_error=1:exitcode=86:detect_odr_violation=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87"
export R_LIBS="$lib"
export NOT_CRAN=true

echo "sanitize.sh: LD_PRELOAD=$LD_PRELOAD"
echo "sanitize.sh: ASAN_OPTIONS=$ASAN_OPTIONS"
echo "sanitize.sh: UBSAN_OPTIONS=$UBSAN_OPTIONS"

cd "$root"
Rscript -e 'stopifnot(startsWith(normalizePath(find.package("tavik")), normalizePath(Sys.getenv("R_LIBS"))))'

# R's evaluator makes sanitizer stack traces hundreds of frames deep: show
# the first dozen frames of each.
shortTraces() {
  tee -a "$work/stderr.log" | grep -Ev '^ +#([1-9][0-9]{2,}|[2-9][0-9]|1[2-9]) ' || true
}

status=0
echo "sanitize.sh: test suite"
Rscript tools/run-tests.R 2> >(shortTraces >&2) || status=$?
if [ "${FUZZ_CALLS:-300}" -gt 0 ]; then
  echo "sanitize.sh: fuzz batch"
  # A crash, a sanitizer abort or a hang in a fuzz child is a fuzz failure.
  Rscript tools/fuzz.R --calls "${FUZZ_CALLS:-300}" --seed "${FUZZ_SEED:-11}" \
    --batch 50 --out "$work/fuzz-failures" 2> >(shortTraces >&2) || {
    status=1
    mkdir -p "$root/tools/fuzz-failures"
    cp -r "$work/fuzz-failures/." "$root/tools/fuzz-failures/" 2>/dev/null || true
  }
fi

# Reports of the fuzz children are in their own output, which the fuzz
# harness shows with each failing case.
sleep 1
if grep -Eq 'runtime error:|ERROR: AddressSanitizer' "$work/stderr.log" 2>/dev/null; then
  grep -E 'runtime error:|ERROR: AddressSanitizer|^SUMMARY' "$work/stderr.log" | sort | uniq -c >&2
  echo "sanitize.sh: sanitizer reports found" >&2
  exit 1
fi
if [ "$status" != 0 ]; then
  echo "sanitize.sh: failed (exit status $status)" >&2
  exit 1
fi
echo "sanitize.sh: no sanitizer reports"
