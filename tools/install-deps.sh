#!/usr/bin/env bash
# Installs what building, testing and checking the package needs: Rcpp,
# RcppArmadillo and generics to build it, testthat to test it, and the
# suggested packages that the tests, the vignette and the optional features
# use (Matrix, igraph, network, future, cli, ggplot2 and
# patchwork, tibble, knitr,
# rmarkdown with pandoc). Debian's packages are used when the machine has apt-get and we
# are root; otherwise the packages come from CRAN.
set -euo pipefail

required="Rcpp RcppArmadillo generics testthat"
optional="Matrix igraph network future cli ggplot2 patchwork tibble knitr rmarkdown"

have() {
  Rscript -e 'ok <- vapply(commandArgs(TRUE), requireNamespace, logical(1), quietly = TRUE)
              if ("Rcpp" %in% names(ok) && ok[["Rcpp"]])
                ok[["Rcpp"]] <- packageVersion("Rcpp") >= "1.0.10"
              if ("RcppArmadillo" %in% names(ok) && ok[["RcppArmadillo"]])
                ok[["RcppArmadillo"]] <- packageVersion("RcppArmadillo") >= "0.12.0"
              quit(status = if (all(ok)) 0 else 1)' "$@" 2>/dev/null
}

debian() {
  for p in "$@"; do printf 'r-cran-%s ' "$(echo "$p" | tr '[:upper:]' '[:lower:]')"; done
}

if have $required && have $optional && command -v pandoc >/dev/null 2>&1; then
  exit 0
fi

if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2046
  apt-get install -y -qq --no-install-recommends $(debian $required) >/dev/null
  # One at a time, so that a package missing from this release does not stop
  # the others.
  for p in $optional; do
    have "$p" || apt-get install -y -qq --no-install-recommends $(debian "$p") >/dev/null || true
  done
  command -v pandoc >/dev/null 2>&1 ||
    apt-get install -y -qq --no-install-recommends pandoc >/dev/null || true
fi

if ! have $required; then
  Rscript -e 'install.packages(commandArgs(TRUE), repos = "https://cloud.r-project.org")' $required
fi
have $required || { echo "could not install: $required" >&2; exit 1; }
