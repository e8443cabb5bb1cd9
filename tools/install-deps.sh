#!/usr/bin/env bash
# Installs what building and testing the package needs: Rcpp and
# RcppArmadillo (and the optional igraph and network, used by some tests).
# Debian's packages are used when the machine has apt-get and we are root;
# otherwise the packages come from CRAN.
set -euo pipefail

required="Rcpp RcppArmadillo testthat"
optional="igraph network"

have() {
  Rscript -e 'ok <- vapply(commandArgs(TRUE), requireNamespace, logical(1), quietly = TRUE)
              if (ok[["Rcpp"]]) ok[["Rcpp"]] <- packageVersion("Rcpp") >= "1.0.10"
              if ("RcppArmadillo" %in% names(ok) && ok[["RcppArmadillo"]])
                ok[["RcppArmadillo"]] <- packageVersion("RcppArmadillo") >= "0.12.0"
              quit(status = if (all(ok)) 0 else 1)' "$@" 2>/dev/null
}

debian() {
  for p in "$@"; do printf 'r-cran-%s ' "$(echo "$p" | tr '[:upper:]' '[:lower:]')"; done
}

if have $required && have igraph && have network; then
  exit 0
fi

if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2046
  apt-get install -y -qq --no-install-recommends $(debian $required) >/dev/null
  # shellcheck disable=SC2046
  apt-get install -y -qq --no-install-recommends $(debian $optional) >/dev/null || true
fi

if ! have $required; then
  Rscript -e 'install.packages(commandArgs(TRUE), repos = "https://cloud.r-project.org")' $required
fi
have $required || { echo "could not install: $required" >&2; exit 1; }
