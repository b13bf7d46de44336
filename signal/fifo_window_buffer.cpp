// fifo_window_buffer: feeds the step's samples into a named FIFO window and publishes it.
#include "fenwold_core.hpp"
#include "payload_values.hpp"
#include "signal_ops.hpp"

#include <pybind11/stl.h>

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace velsarin {

namespace {

// "windowSize", else "window_size", by the integer rule. Absent, refused or below 1: 0, which
// means that the FIFO is not trimmed. A refused first key does not fall back to the second.
std::uint64_t window_length(const py::dict &payload) {
    for (const char *key : {"windowSize", "window_size"}) {
        py::str name(key);
        if (!payload.contains(name)) {
            continue;
        }
        py::detail::make_caster<int> as_int;
        if (!as_int.load(payload[name], true)) {
            return 0;
        }
        const int length = py::detail::cast_op<int>(as_int);
        return length < 1 ? 0 : static_cast<std::uint64_t>(length);
    }
    return 0;
}

std::string fifo_id(const py::dict &payload) {
    py::str name("fifoId");
    if (payload.contains(name)) {
        return py::cast<std::string>(payload[name]);
    }
    return "default";
}

}  // namespace

void fifo_window_buffer_op(pipeline::Data &data) {
    py::dict payload = data.payload;
    const std::vector<double> samples =
        values_from_payload(payload, {"sampleChunk", "values", "data"});
    const std::uint64_t window = window_length(payload);
    const std::string id = fifo_id(payload);
    payload["window"] = py::cast(fifo_window_buffer(samples, window, id));
}

}  // namespace velsarin
