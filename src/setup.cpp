// The call set-up shared by the three routines: options, K, bounds, network,
// relation means and the means of the caller's partition, in that order.
#include "setup.h"
#include "modes.h"
#include "bounds.h"
#include "options.h"


CallSetup::Options CallSetup::optionsOf(const CallInput& input, int K,
                                        const Rcpp::IntegerVector* nClu) {
    Options options;
    options.diagonal = getDiagonale(input.options.diagonal);
    options.bounds.type = getBorderType(input.options.borderType);
    options.K = nClu ? totalClusters(*nClu) : K;
    setBounds(options.diagonal, options.K, input.M.n_slices, input.options.bounds,
              options.bounds);
    return options;
}

CallSetup::CallSetup(const CallInput& input, int K)
    : CallSetup(input, optionsOf(input, K, nullptr), false) {}

CallSetup::CallSetup(const CallInput& input, const Rcpp::IntegerVector& nClu)
    : CallSetup(input, optionsOf(input, 0, &nClu), true) {}

CallSetup::CallSetup(const CallInput& input, Options&& options, bool withTransposes)
    : diagonal(options.diagonal),
      K(options.K),
      bounds(std::move(options.bounds)),
      net(input.M, input.weights, withTransposes),
      n(input.n),
      relMeans(net, input.n),
      // Every member it reads is initialised above.
      means(meansOf(input.clu)) {}
