// _melquerin: the signal ops (FIFO windows, averages, CSV sink).
#include "host/module_init.hpp"
#include "signal/signal_ops.hpp"

namespace {

const pipeline::op_entry ops[] = {
    {"fifo_window_buffer", &velsarin::fifo_window_buffer_op},
    {"average", &velsarin::average_op},
    {"csv_sink", &velsarin::csv_sink_op},
};

}  // namespace

PYBIND11_MODULE(_melquerin, m) {
    pipeline::init_module(m, "C++ flenmor ops for velsarin (register_cpp_op via capsule)", ops);
}
