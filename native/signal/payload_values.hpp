// How the signal ops read their value lists from the payload: by the list rule, else by the
// number rule as a one-element list, else empty (docs/ops.md, "Reading payload values").
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <vector>

namespace velsarin {

// A list of numbers (a sequence, or a drained generator, set, dict view, map or zip), else a
// single number as a one-element list, else an empty list. None and an empty handle give an
// empty list. Python errors other than refused conversions propagate.
std::vector<double> to_double_list(pybind11::handle value);

// to_double_list of the value under the first of keys that the payload contains; an empty
// list when it contains none of them.
std::vector<double> values_from_payload(const pybind11::dict &payload,
                                        std::initializer_list<const char *> keys);

}  // namespace velsarin
