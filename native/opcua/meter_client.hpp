// What both OPC UA sources share: the payload's meter keys, an open62541 client set up the
// same way, the reads of a pH meter's two nodes and the sample they write back.
#pragma once

#include <open62541/client.h>

#include <pybind11/pybind11.h>

#include <limits>
#include <memory>
#include <string>

namespace velsarin {

using client_ptr = std::unique_ptr<UA_Client, decltype(&UA_Client_delete)>;

struct meter_keys {
    std::string endpoint;
    std::string ph_node;
    std::string temperature_node;
};

// "endpoint" by the string rule (docs/ops.md, "Reading payload values"), the default only when
// absent. Throws std::invalid_argument "<op>: endpoint must not contain NUL characters".
std::string read_endpoint(const pybind11::dict &payload, const std::string &op);

// "endpoint", "phNode" and "temperatureNode" by the string rule (docs/ops.md, "Reading payload
// values"), each default only when its key is absent. Throws std::invalid_argument
// "<op>: endpoint must not contain NUL characters".
meter_keys read_meter_keys(const pybind11::dict &payload, const std::string &op);

// A client with open62541's default configuration, no logging and short polls, connected to
// endpoint. Throws std::runtime_error "<op>: connect failed for endpoint <endpoint>" when it
// cannot connect (the status code is not given).
client_ptr connect(const std::string &op, const std::string &endpoint);

struct meter_reading {
    double ph = std::numeric_limits<double>::quiet_NaN();
    double temperature = std::numeric_limits<double>::quiet_NaN();
    // The status of the first read that failed for want of the server (its connection, secure
    // channel or session, or no answer in time); good when none did.
    UA_StatusCode lost = UA_STATUSCODE_GOOD;
};

// Both nodes read through a connected client; NaN for a node whose text is not a node id, whose
// read fails or whose value is neither Double nor Float. stop_when_lost: the temperature is not
// read (NaN) once the pH read found the server lost, which would only wait out the time-out again.
meter_reading read_meter(UA_Client *client, const meter_keys &keys, bool stop_when_lost = false);

// Writes "opcua_sample" and appends the pH to "values" (else "sampleChunk", else none).
void write_sample(pybind11::dict payload, const meter_reading &reading);

}  // namespace velsarin
