// fifo_window_buffer: feeds the step's samples into a named FIFO window and publishes it.
#include "host/payload.hpp"
#include "signal/fenwold_core.hpp"
#include "signal/payload_values.hpp"
#include "signal/signal_ops.hpp"

#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>

namespace py = pybind11;

namespace velsarin {

namespace {

// "windowSize", else "window_size", by the integer rule (docs/ops.md, "Reading payload values").
// Absent, refused or below 1: 0, which means that the FIFO is not trimmed. A refused first key
// does not fall back to the second.
std::uint64_t window_length(const py::dict &payload) {
    const std::optional<py::object> value =
        pipeline::value_under(payload, {"windowSize", "window_size"});
    if (!value) {
        return 0;
    }
    const std::optional<int> length = pipeline::integer(*value);
    return !length || *length < 1 ? 0 : static_cast<std::uint64_t>(*length);
}

}  // namespace

void fifo_window_buffer_op(pipeline::Data &data) {
    py::dict payload = data.payload;
    const std::vector<double> samples =
        values_from_payload(payload, {"sampleChunk", "values", "data"});
    const std::uint64_t window = window_length(payload);
    const std::string id = pipeline::text_or(payload, {"fifoId"}, "default");
    payload["window"] = py::cast(fifo_window_buffer(samples, window, id));
}

}  // namespace velsarin
