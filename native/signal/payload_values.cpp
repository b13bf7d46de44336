/*
 * Turns a payload entry into a vector of doubles. values_from_payload finds the entry and passes
 * it to to_double_list, which tries the list reading before the single number.
 */
#include "signal/payload_values.hpp"

#include "host/payload.hpp"

#include <optional>
#include <utility>

namespace py = pybind11;

namespace velsarin {

std::vector<double> to_double_list(py::handle value) {
    if (!value || value.is_none()) {
        return {};
    }
    if (std::optional<std::vector<double>> list = pipeline::number_list(value)) {
        // Moving hands over the elements without copying them; list is not used again.
        return std::move(*list);
    }
    if (std::optional<double> number = pipeline::number(value)) {
        return {*number};
    }
    return {};
}

std::vector<double> values_from_payload(const py::dict &payload,
                                        std::initializer_list<const char *> keys) {
    if (std::optional<py::object> value = pipeline::value_under(payload, keys)) {
        return to_double_list(*value);
    }
    return {};
}

}  // namespace velsarin
