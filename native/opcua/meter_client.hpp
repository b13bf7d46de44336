// What both OPC UA sources share: the payload's meter keys, the reads of a pH meter's two nodes
// and the sample they write back.
#pragma once

#include "opcua/connection_settings.hpp"

#include <open62541/client.h>

#include <pybind11/pybind11.h>

#include <limits>
#include <optional>
#include <string>

namespace velsarin {

struct meter_keys {
    connection_settings connection;
    std::string ph_node;
    std::string temperature_node;
};

// "endpoint", "phNode" and "temperatureNode" by the string rule (docs/ops.md, "Reading payload
// values"), each default only when its key is absent, then the connection's security and login
// keys (read_connection_settings). Throws std::invalid_argument "<op>: ..." for keys that
// cannot be used, "<op>: endpoint must not contain NUL characters" among them.
meter_keys read_meter_keys(const pybind11::dict &payload, const std::string &op);

// One node's reading as the server gave it.
struct node_reading {
    // The number the server sent, whatever its status; none when it sent no Double or Float.
    std::optional<double> served;
    // The read's own status (the node's, or the whole request's when that failed); for a
    // text that names no node, BadNodeIdInvalid without asking the server.
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    std::optional<UA_DateTime> source_time;
    std::optional<UA_DateTime> server_time;

    // What the sample takes: the number when the read was Good, else NaN.
    double value() const {
        return status == UA_STATUSCODE_GOOD && served ? *served
                                                      : std::numeric_limits<double>::quiet_NaN();
    }
};

struct meter_reading {
    node_reading ph;
    node_reading temperature;
    // The status of the read when it failed for want of the server (its connection, secure
    // channel or session, or no answer in time); good when it did not.
    UA_StatusCode lost = UA_STATUSCODE_GOOD;
};

// Both nodes read through a connected client in one request, with the server's source and
// server timestamps. A node whose text is not a node id, whose read fails or whose value is
// neither a Good Double nor a Good Float reads NaN.
meter_reading read_meter(UA_Client *client, const meter_keys &keys);

// Writes "opcua_sample", then "opcua_readings" (each node's value, status name and timestamps),
// and appends the pH to "values" (else "sampleChunk", else none).
void write_sample(pybind11::dict payload, const meter_keys &keys, const meter_reading &reading);

}  // namespace velsarin
