// The signal core: named first-in-first-out sample windows that persist across calls, and
// means with their standard errors. No interpreter types are used here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velsarin {

// Left-to-right sum starting from 0.0, one element at a time.
double vector_sum(const std::vector<double> &values);

// Appends values to the FIFO named id (created empty on first use), keeps only its newest
// window samples when window > 0, and returns a copy of the FIFO's content, oldest first.
std::vector<double> fifo_window_buffer(const std::vector<double> &values, std::uint64_t window,
                                       const std::string &id);

// Mean and standard error of values by method ("arithmetic", "weighted", "harmonic",
// "geometric"; case-insensitive, anything else is arithmetic). weights may be null.
// Throws std::invalid_argument for a geometric mean over a value <= 0.
std::pair<double, double> average(const std::vector<double> &values, const std::string &method,
                                  const std::vector<double> *weights);

// Forgets the FIFO named id; an unknown id changes nothing.
void reset_fifo(const std::string &id);

// Forgets every FIFO.
void reset_all_fifos();

}  // namespace velsarin
