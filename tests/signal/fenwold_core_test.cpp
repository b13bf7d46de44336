// Exact figures of the signal core: means and standard errors to the last bit, sums left to
// right, and the FIFO store's windows.
#include "signal/fenwold_core.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using velsarin::average;
using velsarin::fifo_window_buffer;
using velsarin::reset_all_fifos;
using velsarin::reset_fifo;
using velsarin::vector_sum;

// NaN compares unequal even to itself, so the tests look for it with std::isnan, element by
// element, and not with EXPECT_EQ on a value or a whole vector.
const double nan = std::numeric_limits<double>::quiet_NaN();

// One row of the figures table. with_weights is separate from weights because a null pointer and a
// vector of the wrong length are different inputs: the first row type passes nullptr, the second
// passes the address of the vector as it stands.
struct AverageCase {
    const char *label;
    std::vector<double> values;
    std::string method;
    std::vector<double> weights;
    bool with_weights;
    double mean;
    double se;
};

class AverageFigures : public ::testing::TestWithParam<AverageCase> {};

// EXPECT_EQ compares doubles with ==, with no tolerance, so a change in the order of operations
// that moves the last bit fails here. A row cannot expect NaN, since that comparison never holds.
TEST_P(AverageFigures, MeanAndStandardErrorToTheLastBit) {
    const AverageCase &c = GetParam();
    const auto [mean, se] = average(c.values, c.method, c.with_weights ? &c.weights : nullptr);
    EXPECT_EQ(mean, c.mean) << c.label;
    EXPECT_EQ(se, c.se) << c.label;
}

// The standard error is the root of the squared deviations' sum divided by n twice, and it ignores
// the weights. For {1, 3} weighted {1, 3} the mean is 10 / 4 = 2.5 and the error sqrt((2.25 +
// 0.25) / 2 / 2) = 0.79. For harmonic {0, 2} the zero adds no reciprocal but counts in n, so the
// mean is 2 / 0.5 = 4 and the error sqrt((16 + 4) / 2 / 2) = 2.236.
INSTANTIATE_TEST_SUITE_P(
    Methods, AverageFigures,
    ::testing::Values(
        AverageCase{"empty geometric", {}, "geometric", {}, false, 0.0, 0.0},
        AverageCase{"empty weighted with weights", {}, "weighted", {1.0}, true, 0.0, 0.0},
        AverageCase{
            "unknown name is arithmetic", {1, 2, 3, 4}, "MEAN", {}, false, 2.5, 0.5590169943749475},
        AverageCase{"blank-padded name is arithmetic",
                    {1, 2, 3, 4},
                    " harmonic ",
                    {},
                    false,
                    2.5,
                    0.5590169943749475},
        AverageCase{
            "weighted, any case", {1, 3}, "Weighted", {1, 3}, true, 2.5, 0.7905694150420949},
        AverageCase{
            "weighted without weights", {1, 3}, "weighted", {}, false, 2.0, 0.7071067811865476},
        AverageCase{"weighted with a wrong weight count",
                    {1, 3},
                    "weighted",
                    {1, 1, 1},
                    true,
                    2.0,
                    0.7071067811865476},
        AverageCase{
            "weights summing to zero", {1, 3}, "weighted", {1, -1}, true, 0.0, 1.5811388300841898},
        AverageCase{"harmonic skips zeros but counts them",
                    {0, 2},
                    "harmonic",
                    {},
                    false,
                    4.0,
                    2.23606797749979},
        AverageCase{"harmonic reciprocal sum zero",
                    {2, -2},
                    "harmonic",
                    {},
                    false,
                    0.0,
                    1.4142135623730951},
        AverageCase{"harmonic of zeros", {0, -0.0}, "HARMONIC", {}, false, 0.0, 0.0},
        AverageCase{"geometric", {1, 4}, "geometric", {}, false, 2.0, 1.118033988749895},
        AverageCase{"single value", {7.25}, "arithmetic", {}, false, 7.25, 0.0},
        AverageCase{
            "arithmetic of three", {1, 2, 3}, "arithmetic", {}, false, 2.0, 0.47140452079103168}),
    [](const ::testing::TestParamInfo<AverageCase> &info) {
        // GoogleTest accepts only letters, digits and underscores here and needs each name to be
        // unique, so labels must still differ after the replacement: "weighted, any case" becomes
        // "weighted__any_case".
        std::string name = info.param.label;
        for (char &c : name) {
            // std::isalnum is undefined for negative values other than EOF, which a plain char can
            // hold, hence the cast.
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

TEST(AverageFigures, SquaredNIsTwoDivisionsNotOne) {
    // sqrt((d / n) / n) and sqrt(d / (n * n)) differ in the last bit here: the figure pins the
    // two divisions.
    const std::vector<double> values{0.2, 1.1, 0.1};
    const auto [mean, se] = average(values, "arithmetic", nullptr);
    // Hexadecimal literals spell out the bits, so no decimal rounding blurs the expected value.
    // The two error figures below are neighbouring doubles, one unit in the last place apart.
    EXPECT_EQ(mean, 0x1.ddddddddddddfp-2);
    EXPECT_EQ(se, 0x1.09dc47c6dea29p-2);
    EXPECT_NE(se, 0x1.09dc47c6dea2ap-2);
}

// At 1e16 doubles are 2 apart, so adding 1.0 rounds back to 1e16 and the left-to-right sum is 0.
// Cancelling the two large values first would keep the 1.0 and give a mean of 1/3.
TEST(AverageFigures, WeightedSumsAreLeftToRight) {
    const std::vector<double> values{1e16, 1.0, -1e16};
    const std::vector<double> weights{1.0, 1.0, 1.0};
    const auto [mean, se] = average(values, "weighted", &weights);
    EXPECT_EQ(mean, ((1e16 + 1.0) + -1e16) / 3.0);
    // Unit weights must give the same error as no weights at all.
    EXPECT_EQ(se, average(values, "arithmetic", nullptr).second);
}

// The lists put a zero between positive values, a negative zero alone, and a negative value last.
// Negative zero counts as refused because -0.0 <= 0.0 holds.
TEST(AverageFigures, GeometricRefusesValuesAtOrBelowZero) {
    for (const std::vector<double> &values :
         {std::vector<double>{1, 0, 2}, std::vector<double>{-0.0}, std::vector<double>{3, -1}}) {
        try {
            average(values, "Geometric", nullptr);
            // FAIL returns from the test at once, so the remaining lists are not tried after a
            // missing exception.
            FAIL() << "no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "geometric mean is only defined for positive values");
        }
    }
}

// A NaN is neither refused by the geometric mean, as NaN <= 0 is false, nor skipped like a zero by
// the harmonic one; it reaches both the mean and the error.
TEST(AverageFigures, NanFlowsThrough) {
    const std::vector<double> values{4, nan};
    const auto [mean, se] = average(values, "geometric", nullptr);
    EXPECT_TRUE(std::isnan(mean));
    EXPECT_TRUE(std::isnan(se));
    const auto [hmean, hse] = average(values, "harmonic", nullptr);
    EXPECT_TRUE(std::isnan(hmean));
    EXPECT_TRUE(std::isnan(hse));
}

// The order shows in the last digit: 0.1 + 0.2 + 0.3 gives 0.6000000000000001 from the left but
// 0.6 from the right. In the last sum each 1.0 is lost against 1e16 in turn, while adding the ones
// first would give 1e16 + 2.
TEST(VectorSum, LeftToRight) {
    EXPECT_EQ(vector_sum({0.1, 0.2, 0.3}), 0.6000000000000001);
    EXPECT_EQ(vector_sum({}), 0.0);
    EXPECT_EQ(vector_sum({1e16, 1.0, 1.0}), (1e16 + 1.0) + 1.0);
}

// The FIFOs live outside the fixture and outlast a test, and several tests share the id "ph".
// Clearing before and after keeps samples from leaking between tests in either direction.
class FifoStore : public ::testing::Test {
   protected:
    void SetUp() override {
        reset_all_fifos();
    }
    void TearDown() override {
        reset_all_fifos();
    }
};

using Samples = std::vector<double>;

TEST_F(FifoStore, TrimsToTheNewestWindow) {
    EXPECT_EQ(fifo_window_buffer({1, 2}, 3, "ph"), (Samples{1, 2}));
    EXPECT_EQ(fifo_window_buffer({3, 4}, 3, "ph"), (Samples{2, 3, 4}));
}

TEST_F(FifoStore, WindowZeroOnlyGrows) {
    EXPECT_EQ(fifo_window_buffer({1, 2}, 0, "ph"), (Samples{1, 2}));
    EXPECT_EQ(fifo_window_buffer({3, 4}, 0, "ph"), (Samples{1, 2, 3, 4}));
}

// The first call keeps only {3, 4}. A wider window later does not bring back 1 and 2, so the
// result is three samples although ten would fit.
TEST_F(FifoStore, TrimmingIsPermanent) {
    fifo_window_buffer({1, 2, 3, 4}, 2, "ph");
    EXPECT_EQ(fifo_window_buffer({5}, 10, "ph"), (Samples{3, 4, 5}));
}

// Appending nothing to an id not seen before gives an empty window, and the id takes samples
// normally afterwards.
TEST_F(FifoStore, EmptyAppendCreatesTheEntry) {
    EXPECT_EQ(fifo_window_buffer({}, 5, "new"), Samples{});
    EXPECT_EQ(fifo_window_buffer({1}, 5, "new"), Samples{1});
}

// An empty append with window 0 reads a FIFO without changing it. The explicit length 4 keeps the
// NUL and the "x" in the last id; cut at the NUL it would be "ph" and return {2}.
TEST_F(FifoStore, IdsAreExactByteStrings) {
    fifo_window_buffer({1}, 0, "Ph");
    fifo_window_buffer({2}, 0, "ph");
    fifo_window_buffer({3}, 0, "");
    EXPECT_EQ(fifo_window_buffer({}, 0, "Ph"), Samples{1});
    EXPECT_EQ(fifo_window_buffer({}, 0, "ph"), Samples{2});
    EXPECT_EQ(fifo_window_buffer({}, 0, ""), Samples{3});
    EXPECT_EQ(fifo_window_buffer({}, 0, std::string("ph\0x", 4)), Samples{});
}

// Resetting an unknown id, or a store that is already empty, must be harmless. After "a" is reset
// it restarts at {9} instead of {1, 2, 9}, while "b" keeps its sample until everything is cleared.
TEST_F(FifoStore, ResetForgetsOneOrAll) {
    reset_fifo("absent");
    reset_all_fifos();
    fifo_window_buffer({1, 2}, 0, "a");
    fifo_window_buffer({3}, 0, "b");
    reset_fifo("a");
    EXPECT_EQ(fifo_window_buffer({9}, 0, "a"), Samples{9});
    EXPECT_EQ(fifo_window_buffer({}, 0, "b"), Samples{3});
    reset_all_fifos();
    EXPECT_EQ(fifo_window_buffer({}, 0, "b"), Samples{});
}

TEST_F(FifoStore, NaNAndInfinitiesAreKept) {
    const double inf = std::numeric_limits<double>::infinity();
    const Samples out = fifo_window_buffer({nan, inf, -inf}, 3, "x");
    // ASSERT stops the test on a wrong size, so the indexing below cannot run past the end.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], inf);
    EXPECT_EQ(out[2], -inf);
    // Trimming counts a NaN like any other sample.
    const Samples trimmed = fifo_window_buffer({1.0}, 3, "x");
    ASSERT_EQ(trimmed.size(), 3u);
    EXPECT_EQ(trimmed[0], inf);
    EXPECT_EQ(trimmed[2], 1.0);
}

}  // namespace
