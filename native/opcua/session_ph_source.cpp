// session_ph_source: samples a pH meter as opcua_ph_source does (the same keys, defaults and
// sample), on a session kept open for the endpoint instead of a connection per call.
#include "opcua/kept_session.hpp"
#include "opcua/meter_client.hpp"
#include "opcua/session_ops.hpp"

namespace velsarin {

namespace {

const char op[] = "session_ph_source";

}  // namespace

void session_ph_source(pipeline::Data &data) {
    pybind11::dict payload = data.payload;
    const meter_keys keys = read_meter_keys(payload, op);
    UA_Client *client = open_session(op, keys.connection);
    meter_reading reading = read_meter(client, keys);
    // A session lost since the last sample (the meter restarted, the network dropped, the
    // channel ran out between slow samples) would read nothing ever again: one new session,
    // one more reading, and a connect failure if the meter cannot be had now.
    if (reading.lost != UA_STATUSCODE_GOOD || !session_active(client)) {
        drop_lost_session(keys.connection);
        reading = read_meter(open_session(op, keys.connection), keys);
    }
    write_sample(payload, keys, reading);
}

void session_open_ahead(const pybind11::dict &payload) {
    open_session(op, read_meter_keys(payload, op).connection);
}

}  // namespace velsarin
