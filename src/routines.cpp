// The three computations: block means, criterion and clustering, each from
// the call set-up to the result R receives; and the clustering's first step.
#include "routines.h"
#include "clustering.h"
#include "criterion.h"


Rcpp::List meanByBlocks(const CallInput& input, int K) {
    const CallSetup setup(input, K);
    if (setup.means.meansByCluDiag.n_elem > 0) {
        return Rcpp::List::create(Rcpp::Named("meansByBlocs") = setup.means.blockMeans,
                                  Rcpp::Named("meansByCluDiag") = setup.means.meansByCluDiag);
    }
    return Rcpp::List::create(Rcpp::Named("meansByBlocs") = setup.means.blockMeans);
}

double critFunction(const CallInput& input, int K) {
    const CallSetup setup(input, K);
    return criterionOf(setup.net, input.clu, setup.means, setup.diagonal);
}

Rcpp::List tavik(const CallInput& input, const Rcpp::IntegerVector& nClu) {
    CallSetup setup(input, nClu);
    const Network& net = setup.net;
    const Diagonale diagonal = setup.diagonal;
    PartitionMeans means = std::move(setup.means);

    Rcpp::IntegerVector working = Rcpp::clone(input.clu);
    setGroups(net, working, means, nClu, input.n, diagonal);
    Rcpp::IntegerVector bestClu(0);
    // The first criterion is that of the caller's partition at its own block
    // means, not of the partition just reassigned.
    const double current = criterionOf(net, input.clu, means, diagonal);
    const double bestCf = bestOfPasses(working, current, bestClu, [&] {
        means = setup.meansOf(working);
        setGroups(net, working, means, nClu, input.n, diagonal);
        return criterionOf(net, working, means, diagonal);
    });

    return Rcpp::List::create(Rcpp::Named("bestCf") = bestCf,
                              Rcpp::Named("bestClu") = bestClu,
                              Rcpp::Named("IM") = means.blockMeans);
}

Rcpp::List exactStep(const CallInput& input, const Rcpp::IntegerVector& nClu) {
    CallSetup setup(input, nClu);
    Rcpp::IntegerVector working = Rcpp::clone(input.clu);
    setGroups(setup.net, working, setup.means, nClu, input.n, setup.diagonal);
    const double cf = criterionOf(setup.net, input.clu, setup.means, setup.diagonal);
    return Rcpp::List::create(Rcpp::Named("cf") = cf, Rcpp::Named("clu") = working);
}
