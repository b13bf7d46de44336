/*
 * Keeps named sample windows in one process-wide map and computes means with their standard
 * errors. The window functions hold one mutex for their whole body, so concurrent calls run one
 * after another, while the averages touch no shared state. A call to average picks a mean by name,
 * then measures the spread around that mean.
 */
#include "signal/fenwold_core.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace velsarin {

namespace {

// Entries outlive the calls that fill them and go only through the resets; hold g_mutex for any
// access.
std::unordered_map<std::string, std::vector<double>> g_fifo_store;
std::mutex g_mutex;

std::string ascii_lower(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Sum of squared deviations from mean, over all values, unweighted.
double squared_deviations(const std::vector<double> &values, double mean) {
    double acc = 0.0;
    for (double x : values) {
        const double d = x - mean;
        acc = acc + d * d;
    }
    return acc;
}

// Pairs values and weights by index, so both need the same length, which average checks first.
// Weights summing to zero give 0.0 instead of a division by zero.
double weighted_mean(const std::vector<double> &values, const std::vector<double> &weights) {
    const double w = vector_sum(weights);
    if (w == 0.0) {
        return 0.0;
    }
    double p = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double product = values[i] * weights[i];
        p = p + product;
    }
    return p / w;
}

double harmonic_mean(const std::vector<double> &values, double n) {
    double r = 0.0;
    for (double x : values) {
        if (x != 0.0) {
            r = r + 1.0 / x;
        }
    }
    // Reciprocals can cancel, as for 1 and -1; the check avoids dividing by zero.
    return r == 0.0 ? 0.0 : n / r;
}

// Summing logarithms keeps a long product from overflowing or underflowing: 2 and 8 give
// exp(ln(16) / 2) = 4.
double geometric_mean(const std::vector<double> &values, double n) {
    double l = 0.0;
    for (double x : values) {
        if (x <= 0.0) {
            throw std::invalid_argument("geometric mean is only defined for positive values");
        }
        l = l + std::log(x);
    }
    return std::exp(l / n);
}

}  // namespace

double vector_sum(const std::vector<double> &values) {
    double acc = 0.0;
    for (double x : values) {
        acc = acc + x;
    }
    return acc;
}

std::vector<double> fifo_window_buffer(const std::vector<double> &values, std::uint64_t window,
                                       const std::string &id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<double> &buffer = g_fifo_store[id];
    buffer.insert(buffer.end(), values.begin(), values.end());
    if (window > 0 && buffer.size() > window) {
        // Drops the oldest samples: with 5 held and a window of 3, the first 2 go.
        buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(window));
    }
    // The copy is made before the lock is released, so no other call can change the buffer
    // meanwhile.
    return buffer;
}

std::pair<double, double> average(const std::vector<double> &values, const std::string &method,
                                  const std::vector<double> *weights) {
    if (values.empty()) {
        return {0.0, 0.0};
    }
    const double n = static_cast<double>(values.size());
    const std::string name = ascii_lower(method);
    double mean;
    // Without weights of matching length, "weighted" falls through to the arithmetic mean.
    if (name == "weighted" && weights != nullptr && weights->size() == values.size()) {
        mean = weighted_mean(values, *weights);
    } else if (name == "harmonic") {
        mean = harmonic_mean(values, n);
    } else if (name == "geometric") {
        mean = geometric_mean(values, n);
    } else {
        mean = vector_sum(values) / n;
    }
    // Divides by n, not n - 1: for 1 and 3 the variance is 1 and the error sqrt(1 / 2), about
    // 0.707.
    const double variance = squared_deviations(values, mean) / n;
    return {mean, std::sqrt(variance / n)};
}

void reset_fifo(const std::string &id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fifo_store.erase(id);
}

void reset_all_fifos() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fifo_store.clear();
}

}  // namespace velsarin
