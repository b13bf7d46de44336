// What the op modules and the flenmor host agree on: the record handed to an op, the op and
// registration function types, and the name of the capsule that carries the registration
// function.
#pragma once

#include <pybind11/pybind11.h>

namespace pipeline {

// The record handed to every op: a strong reference to the step's payload dict.
struct Data {
    pybind11::dict payload;
};

// An op: reads and changes the payload in place, reports failure by throwing.
using op_fn = void (*)(Data &);

// The host's registration function, reached through the capsule. Its result is never read.
using register_op_fn = void (*)(const char *name, op_fn fn);

// Name of the capsule held in the host's attribute `_register_op_capsule`.
inline constexpr const char register_op_capsule_name[] = "flenmor.register_op_v1";

// One row of a module's registration table.
struct op_entry {
    const char *name;
    op_fn fn;
};

}  // namespace pipeline
