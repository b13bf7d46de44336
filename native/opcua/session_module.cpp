// _session: pH meters sampled on OPC UA sessions kept open for the process, and their closing.
#include "host/module_init.hpp"
#include "opcua/kept_session.hpp"
#include "opcua/session_ops.hpp"

#include <pybind11/stl.h>

namespace {

const pipeline::op_entry ops[] = {
    {"session_ph_source", &velsarin::session_ph_source},
    {"session_close", &velsarin::session_close},
};

}  // namespace

PYBIND11_MODULE(_session, m) {
    pipeline::init_module(
        m, "C++ OPC UA ops for velsarin on sessions kept open (register_cpp_op via capsule)", ops);
    m.def("close_all", &velsarin::close_all_sessions,
          "Closes every OPC UA session this process holds open; returns how many were open.");
    m.def("open_sessions", &velsarin::open_session_endpoints,
          "The endpoint of each OPC UA session this process holds open, in the order opened.");
    m.def("open_ahead", &velsarin::session_open_ahead, pybind11::arg("payload"),
          "Connects the session that session_ph_source would sample payload's meter on, unless "
          "open, without reading it; raises as the op would when it cannot connect.");
}
