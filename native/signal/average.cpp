// average: the mean of the window (or of "values", or "data") with its standard error.
#include "host/payload.hpp"
#include "signal/fenwold_core.hpp"
#include "signal/payload_values.hpp"
#include "signal/signal_ops.hpp"

#include <string>

namespace py = pybind11;

namespace velsarin {

void average_op(pipeline::Data &data) {
    py::dict payload = data.payload;
    std::vector<double> values = values_from_payload(payload, {"window", "values"});
    if (values.empty()) {
        values = values_from_payload(payload, {"data"});
    }
    // "averageMethod", else "mode", by the string rule (docs/ops.md, "Reading payload values");
    // "arithmetic" when both are absent.
    const std::string method = pipeline::text_or(payload, {"averageMethod", "mode"}, "arithmetic");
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
