// The set-up that every routine runs before its own work: the option words,
// the number of clusters, the bounds, the network and the means of the
// caller's partition.
#ifndef TAVIK_SETUP_H
#define TAVIK_SETUP_H

#include "arguments.h"
#include "blockStats.h"

// A routine's arguments as the binding converted them: everything the set-up
// reads. For the block means, which need no weights, weights is noWeights().
struct CallInput {
    const arma::cube& M;
    const arma::cube& weights;
    const Rcpp::IntegerVector& clu;
    const Rcpp::IntegerVector& n;
    const OptionArguments& options;
};

// What the set-up hands to a routine's own work. The steps run in a fixed
// order, which fixes the error a bad call raises first: the diagonal word,
// the border-type word, K, the bounds (required, converted and checked only
// when the border type needs them; otherwise the infinite defaults), the
// network, the relation means' check of the modes, and the means of the
// caller's partition. Refers to the input's network and n, which must
// outlive it.
class CallSetup {
    // The parsed options, K and the bounds: the steps before the network.
    struct Options {
        Diagonale diagonal;
        int K;
        Bounds bounds;
    };

public:
    // The block means and the criterion: K as given, M read as it is.
    CallSetup(const CallInput& input, int K);
    // The clustering: K the sum of nClu, and the network's transposed
    // copies, which serve every pass.
    CallSetup(const CallInput& input, const Rcpp::IntegerVector& nClu);

    CallSetup(const CallSetup&) = delete;
    CallSetup& operator=(const CallSetup&) = delete;

    // The means of a partition with this call's options, bounds and relation
    // means.
    PartitionMeans meansOf(const Rcpp::IntegerVector& clu) {
        return blockMeansOf(net, clu, K, relMeans, n, bounds, diagonal);
    }

    const Diagonale diagonal;
    const int K;
    const Bounds bounds;
    const Network net;
    const Rcpp::IntegerVector& n;
    RelationMeans relMeans;
    // The means of the caller's partition.
    PartitionMeans means;

private:
    // nClu: the clustering's, whose sum is K; NULL when K is given.
    static Options optionsOf(const CallInput& input, int K, const Rcpp::IntegerVector* nClu);
    CallSetup(const CallInput& input, Options&& options, bool withTransposes);
};

#endif
