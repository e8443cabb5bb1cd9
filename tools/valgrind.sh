#!/usr/bin/env bash
# The test suite under valgrind's memcheck: invalid reads and writes, use of
# uninitialised memory, and leaks. Fails when memcheck reports an error, or a
# definitely lost block allocated from the package's own library; prints the
# error and leak summary.
#
#   bash tools/valgrind.sh
#   VALGRIND_LIBRARY=/tmp/libValgrind bash tools/valgrind.sh   # keep the build
#
# R never frees its own heap at exit, so R's "still reachable" and "possibly
# lost" blocks are expected; "definitely lost" blocks whose allocation stack
# passes through tavik.so are not.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavik-valgrind.XXXXXX")"
trap 'rm -rf "$work"' EXIT
lib="${VALGRIND_LIBRARY:-$work/lib}"
mkdir -p "$lib"

if ! command -v valgrind >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 &&
   [ "$(id -u)" = 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind \
    >/dev/null 2>&1 ||
  { apt-get update -qq >/dev/null 2>&1 &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind \
      >/dev/null; }
fi
command -v valgrind >/dev/null 2>&1 || { echo "valgrind.sh: valgrind is missing" >&2; exit 1; }

# R's own flags (with -g), from a copy of the tree so that src/ gets no
# object files; no personal Makevars.
printf 'CXXFLAGS = -g -O2\nCXX14FLAGS = -g -O2\nCXX17FLAGS = -g -O2\n' >"$work/Makevars"
mkdir "$work/pkg"
tar -C "$root" --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' \
  --exclude='*.tar.gz' --exclude='tools/fuzz-failures' -cf - . | tar -C "$work/pkg" -xf -
R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="-j${VALGRIND_JOBS:-2}" \
  R CMD INSTALL --library="$lib" "$work/pkg" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

export R_LIBS="$lib"
export NOT_CRAN=true
cd "$root"
log="$work/memcheck.log"
echo "valgrind.sh: test suite under $(valgrind --version)"
status=0
TAVIK_UNDER_VALGRIND=1 R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=none --error-exitcode=42 --num-callers=30 --log-file=$log" \
  --vanilla --no-echo -f tools/run-tests.R || status=$?

# Forked children (parallel starts) stay under memcheck and write to the
# same log: the figures are summed over every process.
processes="$(grep -c 'ERROR SUMMARY' "$log" || true)"
errors="$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$log" | tr -d , |
          awk '{s += $1} END {print s + 0}')"
lost="$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tr -d , |
        awk '{s += $1} END {print s + 0}')"
echo "valgrind.sh: $processes R process(es) under memcheck: $errors errors, $lost bytes definitely lost"
# Definitely lost records whose allocation stack passes through the package.
ownLeaks="$(awk '/definitely lost in loss record/{rec=$0; own=0; next}
                 rec && /tavik\.so/{own=1}
                 rec && /^==[0-9]+== $/{if (own) print rec; rec=""}' "$log")"

failed=0
if [ "${errors:-1}" != 0 ]; then
  echo "valgrind.sh: memcheck reported errors:" >&2
  awk '/^==[0-9]+== (Invalid|Conditional|Use of uninit|Syscall param|Mismatched|Source and destination|Argument)/{p=1}
       p{print} /^==[0-9]+== $/{p=0}' "$log" | head -n 200 >&2 || true  # head may cut awk short
  failed=1
fi
if [ -n "$ownLeaks" ]; then
  echo "valgrind.sh: blocks allocated by tavik are definitely lost:" >&2
  echo "$ownLeaks" >&2
  failed=1
fi
if [ "$status" != 0 ] && [ "$status" != 42 ]; then
  # Not a memcheck finding: the suite's own verdict is the native run's.
  # Under valgrind, long double arithmetic has only double precision, so a
  # test that depends on the rounding of R's extended-precision sum() can
  # fail here alone.
  echo "valgrind.sh: note: tests failed under valgrind (exit status $status); see above"
fi
[ -n "${VALGRIND_LOG:-}" ] && cp "$log" "$VALGRIND_LOG"
[ "$failed" = 0 ] && echo "valgrind.sh: no memcheck errors, no leaks from tavik"
exit "$failed"
