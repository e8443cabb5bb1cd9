#!/usr/bin/env bash
# R CMD check --as-cran on the built tarball: copies the package into a
# temporary directory, builds the tarball there, checks it, prints every NOTE
# and fails on any ERROR or WARNING.
#
#   bash tools/check.sh            # check, keep nothing
#   KEEP=/some/dir bash tools/check.sh   # also copy tavik.Rcheck there
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavik-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Installs Debian packages when we are root on a machine with apt-get; the
# package lists are refreshed only when the first try fails.
aptInstall() {
  command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ] || return 1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" \
    >/dev/null 2>&1 ||
  { apt-get update -qq >/dev/null 2>&1 &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" \
      >/dev/null 2>&1; }
}

# HTML Tidy validates the HTML manual pages, and checkbashisms (from
# devscripts) the configure and cleanup scripts; without them the check
# skips those steps with a NOTE or a WARNING.
command -v tidy >/dev/null 2>&1 || aptInstall tidy ||
  echo "check.sh: tidy not installed; HTML validation is skipped"
command -v checkbashisms >/dev/null 2>&1 || aptInstall devscripts ||
  echo "check.sh: checkbashisms not installed; the shell scripts are not checked for bashisms"
# qpdf checks the sizes of the PDF files under inst/doc, which exists once
# the vignette is built; without it --as-cran warns.
command -v qpdf >/dev/null 2>&1 || aptInstall qpdf ||
  echo "check.sh: qpdf not installed; the check warns that it cannot check PDF sizes"

# No network: the incoming checks (CRAN's package lists, URLs, DOIs) and the
# clock check (a time server) would try to reach outside hosts.
export _R_CHECK_CRAN_INCOMING_=false
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=false
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false
export _R_CHECK_URLS_SHOW_301_STATUS_=false
export _R_CHECK_XREFS_USE_ALIASES_FROM_CRAN_=false
# Optional packages of Suggests may be missing on a bare machine; the tests
# skip what needs them.
export _R_CHECK_FORCE_SUGGESTS_=false
# The check runs the tests as CRAN would: the ones CRAN skips stay skipped.
unset NOT_CRAN
# The compiler flags are R's own: a personal ~/.R/Makevars (sanitizers,
# -Werror, ...) must not leak into the check.
printf '' >"$work/Makevars"
export R_MAKEVARS_USER="$work/Makevars"
export MAKEFLAGS="-j${CHECK_JOBS:-2}"

# A copy of the working tree (what the tarball is built from), without the
# repository, build products and a private library ./lib of test installs,
# so that nothing is written into the tree.
mkdir "$work/src"
tar -C "$root" --exclude=.git --exclude=./lib --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' \
  --exclude='*.tar.gz' --exclude='tools/fuzz-failures' -cf - . | tar -C "$work/src" -xf -

manual=()
command -v pdflatex >/dev/null 2>&1 || manual=(--no-manual)

# The vignette is built (and rebuilt by the check) when knitr, rmarkdown and
# pandoc are there; without them it is left out, with a message.
vignettes=()
if ! Rscript -e 'quit(status = if (all(vapply(c("knitr", "rmarkdown"), requireNamespace,
                   logical(1), quietly = TRUE)) && rmarkdown::pandoc_available()) 0 else 1)' \
    >/dev/null 2>&1; then
  echo "check.sh: knitr, rmarkdown or pandoc missing; the vignette is neither built nor checked"
  vignettes=(--no-build-vignettes)
fi

cd "$work"
R CMD build "${vignettes[@]}" src >build.log 2>&1 || { cat build.log; exit 1; }
tarball="$(ls tavik_*.tar.gz)"
echo "check.sh: checking $tarball ${manual[*]:-}"
status=0
checkArgs=("${manual[@]}")
[ ${#vignettes[@]} -eq 0 ] || checkArgs+=(--ignore-vignettes)
R CMD check --as-cran "${checkArgs[@]}" "$tarball" >check.out 2>&1 || status=$?
log="tavik.Rcheck/00check.log"
[ -f "$log" ] || { cat check.out; exit 1; }

# Every check that did not end in OK, with the lines that explain it.
# Some checks print their verdict on a line of its own (" WARNING").
awk '/^\* /{show = ($0 ~ /\.\.\. (NOTE|WARNING|ERROR)$/)} /^ (NOTE|WARNING|ERROR)$/{show = 1} show' "$log"
grep -E '^Status:' "$log" || true
if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp -r tavik.Rcheck "$KEEP/"; fi

if [ "$status" != 0 ] || grep -Eq '(\.\.\.|^) (ERROR|WARNING)$' "$log" ||
   grep -Eq '^Status:.*(ERROR|WARNING)' "$log"; then
  # The test output of a failed run is the first thing one wants to see.
  for f in tavik.Rcheck/tests/*.Rout.fail; do [ -f "$f" ] && tail -n 60 "$f"; done
  echo "check.sh: R CMD check found errors or warnings" >&2
  exit 1
fi
echo "check.sh: no errors, no warnings"
