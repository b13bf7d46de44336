// The signal core (signal/fenwold_core.hpp) under sequences of FIFO calls and averages of any
// doubles (NaN, infinities, subnormals, -0.0) by any method name. The FIFOs are checked against
// a model kept here; the averages against properties that hold whatever the rounding: the
// standard error is never negative, method names ignore ASCII case, unknown names give the
// arithmetic mean, equal values average to themselves and a mean lies between the extremes
// (both within a rounding tolerance, where no step can overflow or lose precision to
// subnormals). A geometric mean over a value <= 0 must throw std::invalid_argument, and
// nothing else may throw.
#include "signal/fenwold_core.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr double eps = DBL_EPSILON;

void fail(const char *what) {
    std::fprintf(stderr, "fuzz_signal_core: %s\n", what);
    std::abort();
}

// Bit for bit, so that NaNs compare equal to themselves and -0.0 differs from 0.0.
bool same(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) { return same(x, y); });
}

// Mostly numbers whose sums stay tame, sometimes any bit pattern at all.
double consume_double(FuzzedDataProvider &input) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {
            const std::uint64_t bits = input.ConsumeIntegral<std::uint64_t>();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        case 1:
            return input.ConsumeIntegralInRange<int>(-1000, 1000);
        case 2:
            return input.ConsumeIntegralInRange<int>(-8000, 8000) / 8.0;
        default:
            return input.ConsumeFloatingPoint<double>();
    }
}

std::vector<double> consume_values(FuzzedDataProvider &input) {
    std::vector<double> values(input.ConsumeIntegralInRange<std::size_t>(0, 24));
    // Runs of one value are common, for the equal-values property.
    const bool equal = input.ConsumeBool();
    const double first = consume_double(input);
    for (double &value : values) {
        value = equal ? first : consume_double(input);
    }
    return values;
}

std::string consume_fifo_id(FuzzedDataProvider &input) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return "a";
        case 1:
            return "b";
        case 2:
            return "";
        default:
            return input.ConsumeRandomLengthString(4);
    }
}

std::string flip_ascii_case(std::string text, std::uint32_t mask) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char &c = text[i];
        if (((mask >> (i % 32)) & 1U) == 0) {
            continue;
        }
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string ascii_lower(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// --- FIFOs ----------------------------------------------------------------------------------

void check_fifo_call(FuzzedDataProvider &input, std::map<std::string, std::vector<double>> &model) {
    const std::string id = consume_fifo_id(input);
    std::uint64_t window;
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            window = 0;
            break;
        case 1:
            window = input.ConsumeIntegralInRange<std::uint64_t>(1, 16);
            break;
        default:
            window = input.ConsumeIntegral<std::uint64_t>();
    }
    const std::vector<double> values = consume_values(input);

    const std::vector<double> window_content = velsarin::fifo_window_buffer(values, window, id);

    std::vector<double> &expected = model[id];
    expected.insert(expected.end(), values.begin(), values.end());
    if (window > 0 && expected.size() > window) {
        expected.erase(expected.begin(), expected.end() - static_cast<std::ptrdiff_t>(window));
    }
    if (window > 0 && window_content.size() > window) {
        fail("the window holds more samples than its length");
    }
    // The newest samples are this call's, at the end, as many as the window has room for.
    const std::size_t newest = std::min(values.size(), window_content.size());
    if (!std::equal(values.end() - static_cast<std::ptrdiff_t>(newest), values.end(),
                    window_content.end() - static_cast<std::ptrdiff_t>(newest),
                    [](double x, double y) { return same(x, y); })) {
        fail("the window does not end in the newest samples");
    }
    if (!same(window_content, expected)) {
        fail("the window differs from the model's FIFO");
    }
}

// --- averages -------------------------------------------------------------------------------

struct result {
    double mean;
    double se;
    bool threw;
};

result average(const std::vector<double> &values, const std::string &method,
               const std::vector<double> *weights) {
    try {
        const std::pair<double, double> r = velsarin::average(values, method, weights);
        return {r.first, r.second, false};
    } catch (const std::invalid_argument &) {
        return {0.0, 0.0, true};
    }
}

bool same(const result &a, const result &b) {
    return a.threw == b.threw && same(a.mean, b.mean) && same(a.se, b.se);
}

bool all_within(const std::vector<double> &values, double low, double high) {
    return std::all_of(values.begin(), values.end(),
                       [&](double x) { return std::fabs(x) >= low && std::fabs(x) <= high; });
}

// Whether mean lies within [low, high], widened by a relative tolerance.
bool between(double mean, double low, double high, double tolerance) {
    return mean >= low - std::fabs(low) * tolerance && mean <= high + std::fabs(high) * tolerance;
}

void check_average(FuzzedDataProvider &input) {
    const std::vector<double> values = consume_values(input);
    static const char *const names[] = {"arithmetic", "weighted", "harmonic", "geometric"};
    std::string method = input.ConsumeBool()
                             ? std::string(names[input.ConsumeIntegralInRange<int>(0, 3)])
                             : input.ConsumeRandomLengthString(12);
    method = flip_ascii_case(method, input.ConsumeIntegral<std::uint32_t>());
    std::vector<double> weight_values;
    const std::vector<double> *weights = nullptr;
    if (input.ConsumeBool()) {
        weight_values =
            input.ConsumeBool() ? std::vector<double>(values.size(), 1.0) : consume_values(input);
        if (input.ConsumeBool()) {
            weight_values.resize(values.size(), 0.5);
        }
        weights = &weight_values;
    }

    const std::string name = ascii_lower(method);
    const double n = static_cast<double>(values.size());
    const bool has_non_positive =
        std::any_of(values.begin(), values.end(), [](double x) { return x <= 0.0; });
    const result r = average(values, method, weights);

    if (r.threw != (name == "geometric" && has_non_positive)) {
        fail(r.threw ? "invalid_argument thrown other than for a geometric mean over a value <= 0"
                     : "no invalid_argument for a geometric mean over a value <= 0");
    }
    if (r.threw) {
        return;
    }
    if (values.empty() && !(same(r.mean, 0.0) && same(r.se, 0.0))) {
        fail("an empty list does not give 0.0 and 0.0");
    }
    if (r.se < 0.0) {
        fail("a negative standard error");
    }
    if (!same(r, average(values, name, weights))) {
        fail("the method name's case changed the result");
    }
    const bool weighted =
        name == "weighted" && weights != nullptr && weights->size() == values.size();
    const bool named = weighted || name == "harmonic" || name == "geometric";
    if (!named && !same(r, average(values, "arithmetic", nullptr))) {
        fail("an unknown method, or weighted without fitting weights, is not the arithmetic mean");
    }
    if (!weighted && !same(r, average(values, method, nullptr))) {
        fail("weights changed a mean that does not use them");
    }
    if (values.empty()) {
        return;
    }

    // Tolerances: each of n additions and the final division rounds once (relative eps/2);
    // the geometric mean's exp() turns an absolute error in the mean log into a relative one.
    const double sum_tolerance = 4 * (n + 2) * eps;
    const double low = *std::min_element(values.begin(), values.end());
    const double high = *std::max_element(values.begin(), values.end());
    // Magnitudes where sums of up to 24 terms, their reciprocals and their products with weights
    // neither overflow nor fall into the subnormals.
    const bool tame = all_within(values, 1e-100, 1e100);
    const bool all_equal = std::all_of(values.begin(), values.end(),
                                       [&](double x) { return same(x, values.front()); });

    if (name == "harmonic" || name == "geometric") {
        if (tame && low > 0.0) {
            const double max_log = std::max(std::fabs(std::log(low)), std::fabs(std::log(high)));
            const double tolerance =
                name == "geometric" ? sum_tolerance * (1 + max_log) : sum_tolerance;
            if (!between(r.mean, low, high, tolerance)) {
                fail("a harmonic or geometric mean of positive values lies outside their range");
            }
            if (all_equal && !between(r.mean, low, low, tolerance)) {
                fail("equal values do not average to themselves");
            }
        }
    } else if (weighted) {
        const bool positive_weights =
            std::all_of(weights->begin(), weights->end(), [](double w) { return w > 0.0; });
        if (tame && positive_weights && all_within(*weights, 1e-100, 1e100)) {
            if (!between(r.mean, low, high, 2 * sum_tolerance)) {
                fail("a mean with positive weights lies outside the values' range");
            }
            if (all_equal && !between(r.mean, low, low, 2 * sum_tolerance)) {
                fail("equal values do not average to themselves");
            }
        }
    } else if (tame) {
        if (!between(r.mean, low, high, sum_tolerance)) {
            fail("an arithmetic mean lies outside the values' range");
        }
        if (all_equal && !between(r.mean, low, low, sum_tolerance)) {
            fail("equal values do not average to themselves");
        }
    }
    // Equal values scatter about their mean by its rounding error alone.
    if (tame && all_equal && r.se > 2 * std::fabs(values.front() - r.mean)) {
        fail("equal values have a standard error beyond the mean's rounding");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The FIFOs outlive calls; each input starts from none, like the model.
    velsarin::reset_all_fifos();
    std::map<std::string, std::vector<double>> model;
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                check_fifo_call(input, model);
                break;
            case 1: {
                const std::string id = consume_fifo_id(input);
                velsarin::reset_fifo(id);
                model.erase(id);
                break;
            }
            case 2:
                check_average(input);
                break;
            default: {
                const std::vector<double> values = consume_values(input);
                double sum = 0.0;
                for (double x : values) {
                    sum = sum + x;
                }
                if (!same(velsarin::vector_sum(values), sum)) {
                    fail("vector_sum is not the left-to-right sum");
                }
            }
        }
    }
    return 0;
}
