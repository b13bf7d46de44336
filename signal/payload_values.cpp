#include "payload_values.hpp"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace velsarin {

std::vector<double> to_double_list(py::handle value) {
    if (!value || value.is_none()) {
        return {};
    }
    py::detail::make_caster<std::vector<double>> as_list;
    if (as_list.load(value, true)) {
        return py::detail::cast_op<std::vector<double> &&>(std::move(as_list));
    }
    py::detail::make_caster<double> as_number;
    if (as_number.load(value, true)) {
        return {py::detail::cast_op<double>(as_number)};
    }
    return {};
}

std::vector<double> values_from_payload(const py::dict &payload,
                                        std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        py::str name(key);
        if (payload.contains(name)) {
            return to_double_list(payload[name]);
        }
    }
    return {};
}

}  // namespace velsarin
