// The block-sums engine's entries, the computations behind its four
// routines: each sets its call up (the option words, the network, the modes
// and clusters, the bounds, the weights and the partition, in its own order
// of checks), runs the engine and packs its result for R.
#include "sumsEntries.h"
#include "bounds.h"
#include "memory.h"
#include "sumsEngine.h"
#include "unitMoves.h"

using namespace sums;

namespace {

// The engine holds about eight K x K x R tables of doubles at once (block
// sums with their errors, nonzero counts, means, bounds); a K whose tables
// cannot fit is refused before any is allocated.
const double blockTables = 8.0;

void guardBlockMemory(int K, std::size_t R) {
    const double bytes = double(K) * double(K) * double(R) * blockTables * sizeof(double);
    guardMemory(bytes, K, R, "the block sums");
}

// n: no NA or negative count, adding up to the units of the network.
void readModes(const Rcpp::IntegerVector& n, std::size_t N, Layout& layout) {
    layout.N = N;
    checkUnitsAddUp(n, N, "the network");
    static_cast<Modes&>(layout) = unitsOfModes(n);
}

// nClu: one count per mode, none negative or NA, none above its mode's
// units; each mode's counts are checked before the next mode's.
void readClusterModes(const Rcpp::IntegerVector& nClu, const Rcpp::IntegerVector& n,
                      Layout& layout) {
    layout.K = checkedModeClusters(nClu, n);
    addClustersOfModes(nClu, layout);
}

// A numeric array of exactly the given dimensions, copied.
arma::cube readCube(const NumericArgument& x, const char* name, int K, std::size_t R) {
    const std::vector<int>& dim = x.dims();
    if (!x.numeric() || dim.size() != 3 || dim[0] != K || dim[1] != K ||
        static_cast<std::size_t>(dim[2]) != R) {
        Rcpp::stop("Invalid argument: %s must be a numeric array of %i x %i x %i "
                   "(clusters x clusters x relations)", name, K, K, R);
    }
    return arma::cube(x.begin(), K, K, R);
}

arma::mat readMat(const NumericArgument& x, const char* name, int K, std::size_t R) {
    const std::vector<int>& dim = x.dims();
    if (!x.numeric() || dim.size() != 2 || dim[0] != K ||
        static_cast<std::size_t>(dim[1]) != R) {
        Rcpp::stop("Invalid argument: %s must be a numeric matrix of %i x %i "
                   "(clusters x relations)", name, K, R);
    }
    return arma::mat(x.begin(), K, R);
}

// What every entry sets up, in the order of its checks: the two words
// (the diagonal first, as the three routines parse them), the network, then
// the clusters, modes and bounds in the entry's own order (see the
// constructors), the weights and the partition.
class SumsSetup {
public:
    // The block means: K as given, the bounds, then the modes; every unit in
    // one of the K clusters.
    SumsSetup(const SumsInput& input, int K) : SumsSetup(input) {
        checkK(K);
        layout.K = K;
        applyBounds(input.options.bounds);
        readModes(input.n, net.nUnits(), layout);
        checkPartitionRange(input.clu, layout.N, layout.K);
    }

    // The other entries: the modes, the clusters of each mode, the bounds
    // (for a pass, whose means are given, only the memory guard), the
    // weights; every unit in a cluster of its own mode.
    SumsSetup(const SumsInput& input, const Rcpp::IntegerVector& nClu, bool withBounds)
        : SumsSetup(input) {
        readModes(input.n, net.nUnits(), layout);
        readClusterModes(nClu, input.n, layout);
        if (withBounds) applyBounds(input.options.bounds);
        else guardBlockMemory(layout.K, layout.R);
        weights = ModeWeights(input.weights, layout.nModes(), layout.R);
        checkPartitionModes(input.clu, layout);
    }

    SumsSetup(const SumsSetup&) = delete;
    SumsSetup& operator=(const SumsSetup&) = delete;

    const Diagonale diagonal;
    Bounds bounds;
    const SumsNetwork net;
    Layout layout;
    ModeWeights weights;

private:
    explicit SumsSetup(const SumsInput& input)
        : diagonal(getDiagonale(input.options.diagonal)), net(netAfterWords(input, bounds)) {
        layout.R = net.nRelations();
    }

    // The border type is parsed after the diagonal and before the network.
    static SEXP netAfterWords(const SumsInput& input, Bounds& bounds) {
        bounds.type = getBorderType(input.options.borderType);
        return input.net;
    }

    void applyBounds(const BoundArguments& given) {
        setBounds(diagonal, layout.K, layout.R, given, bounds);
        guardBlockMemory(layout.K, layout.R);
    }
};

// The block means and, under seperate, the diagonal means of the caller's
// partition.
Means meansOfPartition(SumsSetup& setup, Engine& engine, const int* clu) {
    BlockSums sums;
    engine.sweep(clu, nullptr, sums);
    Means mu;
    engine.means(clu, sums, setup.bounds, mu);
    return mu;
}

Rcpp::List meansList(const Means& mu, Diagonale diagonal) {
    if (diagonal == Seperate && mu.diag.n_elem > 0) {
        return Rcpp::List::create(Rcpp::Named("meansByBlocs") = mu.block,
                                  Rcpp::Named("meansByCluDiag") = mu.diag);
    }
    return Rcpp::List::create(Rcpp::Named("meansByBlocs") = mu.block);
}

}  // namespace

Rcpp::List sumsMeans(const SumsInput& input, int K) {
    SumsSetup setup(input, K);
    Engine engine(setup.net, setup.layout, nullptr, setup.diagonal);
    return meansList(meansOfPartition(setup, engine, input.clu.begin()), setup.diagonal);
}

double sumsCriterion(const SumsInput& input, const Rcpp::IntegerVector& nClu) {
    SumsSetup setup(input, nClu, true);
    Engine engine(setup.net, setup.layout, &setup.weights, setup.diagonal);
    const Means mu = meansOfPartition(setup, engine, input.clu.begin());
    return engine.criterion(input.clu.begin(), mu);
}

Rcpp::IntegerVector sumsPass(const SumsInput& input, const Rcpp::IntegerVector& nClu,
                             const NumericArgument& blockMeans,
                             const NumericArgument& meansByCluDiag) {
    SumsSetup setup(input, nClu, false);
    const Layout& layout = setup.layout;
    Means mu;
    mu.block = readCube(blockMeans, "blockMeans", layout.K, layout.R);
    if (setup.diagonal == Seperate) {
        mu.diag = readMat(meansByCluDiag, "meansByCluDiag", layout.K, layout.R);
    }
    Rcpp::IntegerVector working = Rcpp::clone(input.clu);
    Engine engine(setup.net, layout, &setup.weights, setup.diagonal);
    engine.pass(working.begin(), mu);
    return working;
}

Rcpp::List sumsClustering(const SumsInput& input, const Rcpp::IntegerVector& nClu,
                          const DeadlineArgument& secondsLeft, SEXP moveWeights) {
    SumsSetup setup(input, nClu, true);
    const Deadline deadline = secondsLeft.read();
    // The descent's weights, checked before any pass: one mode, no bounds.
    const bool descend = moveWeights != R_NilValue;
    std::vector<double> descentWeights;
    if (descend) {
        if (setup.layout.nModes() != 1) {
            Rcpp::stop("Invalid argument: moveWeights serve a network of one mode, but n gives "
                       "%i modes", static_cast<int>(setup.layout.nModes()));
        }
        if (setup.bounds.type != None) {
            Rcpp::stop("Invalid argument: moveWeights need borderType \"none\"");
        }
        descentWeights = oneModeMoveWeights(NumericArgument(moveWeights), setup.layout.R);
    }
    Engine engine(setup.net, setup.layout, &setup.weights, setup.diagonal);
    // The passes of a run follow each other: each may keep the units whose
    // choice the last one shows cannot change.
    engine.skipSettledUnits();
    const Rcpp::IntegerVector& clu = input.clu;

    // The block means and criterion of the caller's partition; the first
    // reassignment starts from it.
    Means mu = meansOfPartition(setup, engine, clu.begin());
    double current = engine.criterion(clu.begin(), mu);
    const double startCf = current;
    Rcpp::IntegerVector working = Rcpp::clone(clu);
    engine.pass(working.begin(), mu);
    int nPasses = 1;
    // Whether sums (and the dense tables) hold the working partition's.
    bool sumsOfWorking = false;
    BlockSums sums;
    Rcpp::IntegerVector bestClu(0);
    bool cut = false;
    // The criterion the last pass's sweep gave: that of the partition it
    // left against the means it was assigned by.
    double lastCf = NA_REAL;
    bool swept = false;
    const double bestCf = bestOfPasses(working, current, bestClu, [&] {
        if (!sumsOfWorking) engine.sweep(working.begin(), nullptr, sums);
        engine.means(working.begin(), sums, setup.bounds, mu);
        engine.pass(working.begin(), mu);
        ++nPasses;
        // One sweep gives the criterion of the new partition against the
        // means it was assigned by, and the block sums (and dense tables)
        // of that partition for the next pass.
        engine.sweep(working.begin(), &mu, sums);
        sumsOfWorking = true;
        lastCf = sums.criterion.value();
        swept = true;
        return lastCf;
    }, deadline, cut);
    // A cut loop's record is the partition of its last pass: its own block
    // means are returned, as they are for a loop that ended by itself.
    if (cut) {
        if (!sumsOfWorking) engine.sweep(bestClu.begin(), nullptr, sums);
        engine.means(bestClu.begin(), sums, setup.bounds, mu);
    }

    // The criterion of the partition returned at its own block means (mu),
    // as sumsCriterion() forms it. A loop that ended by itself with a pass
    // that moved no unit has just formed it: that pass was assigned by the
    // means of the partition it left. Otherwise one more sweep gives it.
    double ownCf = NA_REAL;
    if (bestClu.size() > 0) {
        const bool lastIsOwn = !cut && swept &&
                               std::equal(bestClu.begin(), bestClu.end(), working.begin());
        ownCf = lastIsOwn ? lastCf : engine.criterion(bestClu.begin(), mu);
    }

    Rcpp::List result = Rcpp::List::create(Rcpp::Named("bestCf") = bestCf,
                                           Rcpp::Named("bestClu") = bestClu,
                                           Rcpp::Named("IM") = mu.block);
    if (setup.diagonal == Seperate) result["meansByCluDiag"] = mu.diag;
    result["nPasses"] = nPasses;
    result["startCf"] = startCf;
    result["cut"] = cut;
    result["bestOwnCf"] = ownCf;
    if (!descend) return result;

    // The descent by unit moves from the best partition, unless the loop was
    // cut, the start is kept (the run made it worse) or the time is spent:
    // from the engine's tables where they hold its sums (they do after the
    // sweeps above), and the criterion of the partition it leaves.
    Rcpp::IntegerVector movedClu(0);
    double moves = NA_REAL, movedCf = NA_REAL;
    const bool kept = std::isfinite(startCf) && !(ownCf <= startCf);
    if (bestClu.size() > 0 && !cut && !kept && !deadline.passed()) {
        const DenseTables* held = engine.tablesOf(bestClu.begin());
        const OneModeUnitSums given = {held ? held->out.data() : nullptr,
                                       held ? held->in.data() : nullptr};
        const UnitMoveResult descent =
            descendOneMode(setup.net, static_cast<std::size_t>(setup.layout.K), descentWeights,
                           setup.diagonal, std::vector<int>(bestClu.begin(), bestClu.end()),
                           held ? &given : nullptr);
        moves = static_cast<double>(descent.moves);
        movedClu = Rcpp::IntegerVector(descent.clu.begin(), descent.clu.end());
        if (descent.moves > 0) {
            const Means moved = meansOfPartition(setup, engine, movedClu.begin());
            movedCf = engine.criterion(movedClu.begin(), moved);
        }
    }
    result["moves"] = moves;
    result["movedClu"] = movedClu;
    result["movedCf"] = movedCf;
    return result;
}
