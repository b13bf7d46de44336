// opcua_ph_source: samples a pH meter on an OPC UA server (one connection per call) and
// appends the pH reading to the payload's values.
#include "opcua/connect.hpp"
#include "opcua/meter_client.hpp"
#include "opcua/opcua_ops.hpp"

#include <string>

namespace velsarin {

void opcua_ph_source_op(pipeline::Data &data) {
    pybind11::dict payload = data.payload;
    const meter_keys keys = read_meter_keys(payload, "opcua_ph_source_op");
    meter_reading reading;
    {
        client_ptr client = connect("opcua_ph_source_op", keys.connection);
        reading = read_meter(client.get(), keys);
        disconnect(client.get());
    }
    write_sample(payload, keys, reading);
}

}  // namespace velsarin
