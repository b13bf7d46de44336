// _ostrevan: the OPC UA source op (a pH meter sampled through open62541's client).
#include "host/module_init.hpp"
#include "opcua/opcua_ops.hpp"

namespace {

const pipeline::op_entry ops[] = {
    {"opcua_ph_source", &velsarin::opcua_ph_source_op},
};

}  // namespace

PYBIND11_MODULE(_ostrevan, m) {
    pipeline::init_module(m, "C++ OPC UA flenmor ops for velsarin (requires open62541)", ops);
}
