// _session: pH meters sampled on OPC UA sessions kept open for the process, and their closing.
#include "host/module_init.hpp"
#include "opcua/connection_info.hpp"
#include "opcua/kept_session.hpp"
#include "opcua/session_ops.hpp"

#include <pybind11/stl.h>

namespace {

// Only functions that take pipeline::Data belong in this table; the others are bound one by one
// below with plain Python arguments.
const pipeline::op_entry ops[] = {
    {"session_ph_source", &velsarin::session_ph_source},
    {"session_close", &velsarin::session_close},
};

}  // namespace

// The name given here must equal the extension file's module name, or Python finds no init
// function on import.
PYBIND11_MODULE(_session, m) {
    pipeline::init_module(
        m, "C++ OPC UA ops for velsarin on sessions kept open (register_cpp_op via capsule)", ops);
    m.def("close_all", &velsarin::close_all_sessions,
          "Closes every OPC UA session this process holds open; returns how many were open.");
    m.def("open_sessions", &velsarin::open_session_endpoints,
          "The endpoint of each OPC UA session this process holds open, in the order opened.");
    // Goes through the same key reading and open_session call as the op, so its errors name
    // session_ph_source, not open_ahead. An argument that is not a dict is refused with a
    // TypeError before the function runs.
    m.def("open_ahead", &velsarin::session_open_ahead, pybind11::arg("payload"),
          "Connects the session that session_ph_source would sample payload's meter on, unless "
          "open, without reading it; raises as the op would when it cannot connect.");
    // Here op has no default, unlike in the two functions below, so a caller must say whose name
    // the errors carry.
    m.def("check_connection", &velsarin::check_connection, pybind11::arg("payload"),
          pybind11::arg("op"),
          "Reads payload's meter keys, and a login's password, as session_ph_source does, "
          "connecting nowhere; raises what the op would raise for keys that cannot be used, "
          "naming op.");
    // The default makes errors name this function; a caller working for an op passes that op's
    // name instead.
    m.def("server_endpoints", &velsarin::server_endpoints, pybind11::arg("endpoint"),
          pybind11::arg("op") = "server_endpoints",
          "The endpoints the OPC UA server at endpoint offers, a dict each (url, securityMode, "
          "securityPolicy, logins, securityLevel); raises RuntimeError when it cannot be asked.");
    m.def("secure_plan", &velsarin::secure_plan_for, pybind11::arg("payload"),
          pybind11::arg("op") = "secure_plan",
          "None when payload's keys ask for no security and no login; else what a secured "
          "connection to its endpoint is made with (the client's certificate and key files, the "
          "chosen mode and policy, the server's trusted certificate, the login). Raises as "
          "session_ph_source does when it cannot connect, naming op.");
}
