// average: the mean of the window (or of "values", or "data") with its standard error.
#include "fenwold_core.hpp"
#include "payload_values.hpp"
#include "signal_ops.hpp"

#include <string>

namespace py = pybind11;

namespace velsarin {

namespace {

// "averageMethod", else "mode", by the string rule; "arithmetic" when both are absent.
std::string average_method(const py::dict &payload) {
    for (const char *key : {"averageMethod", "mode"}) {
        py::str name(key);
        if (payload.contains(name)) {
            return py::cast<std::string>(payload[name]);
        }
    }
    return "arithmetic";
}

}  // namespace

void average_op(pipeline::Data &data) {
    py::dict payload = data.payload;
    std::vector<double> values = values_from_payload(payload, {"window", "values"});
    if (values.empty()) {
        py::str name("data");
        if (payload.contains(name)) {
            values = to_double_list(payload[name]);
        }
    }
    const std::string method = average_method(payload);
    const auto [mean, se] = average(values, method, nullptr);

    py::dict stats;
    stats["mean"] = mean;
    stats["se"] = se;
    stats["standardError"] = se;
    payload["stats"] = stats;
    payload["mean"] = mean;
    payload["se"] = se;
    payload["standardError"] = se;
}

}  // namespace velsarin
