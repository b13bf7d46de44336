#include "opcua/meter_client.hpp"

#include "host/payload.hpp"
#include "opcua/node_id_text.hpp"

#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

#include <pybind11/stl.h>

#include <cstdarg>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace velsarin {

namespace {

const char default_endpoint[] = "opc.tcp://127.0.0.1:4840/MarleskServer";
const char default_ph_node[] = "ns=2;s=MarleskMeter01.pH";
const char default_temperature_node[] = "ns=2;s=MarleskMeter01.temperature";

constexpr double no_reading = std::numeric_limits<double>::quiet_NaN();

// Clears an open62541 value of the given type when the scope ends, on every path out of it.
template <typename T>
auto cleared_on_exit(T *value, const UA_DataType *type) {
    auto clear = [type](T *v) { UA_clear(v, type); };
    return std::unique_ptr<T, decltype(clear)>(value, clear);
}

// open62541 1.4's client sits out a whole poll of its event loop after a socket closes: 100 ms
// in every disconnect, up to a second when a connection is refused. A repeated no-op timer
// on the client's own event loop bounds every poll to a millisecond; nothing else changes.
void keep_polls_short(UA_Client *client) {
    UA_Client_addRepeatedCallback(client, [](UA_Client *, void *) {}, nullptr, 1.0, nullptr);
}

// The ops keep no log: the client's logger, shared with its event loop, is told to drop every
// message, so that sampling does not write connection chatter to the process's stdout.
void silence_logging(UA_ClientConfig *config) {
    if (config->logging != nullptr) {
        config->logging->log = [](void *, UA_LogLevel, UA_LogCategory, const char *, va_list) {};
    }
}

// The endpoint reaches the client library as a C string, which a NUL would cut short: the
// client would connect to another address than the payload names.
void refuse_nul(const std::string &text, const std::string &op, const char *key) {
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument(op + ": " + key + " must not contain NUL characters");
    }
}

// Statuses that say the server, not the node, could not be had: the request never got an
// answer on this session.
bool server_lost(UA_StatusCode status) {
    switch (status) {
        case UA_STATUSCODE_BADCONNECTIONCLOSED:
        case UA_STATUSCODE_BADSECURECHANNELCLOSED:
        case UA_STATUSCODE_BADSECURECHANNELIDINVALID:
        case UA_STATUSCODE_BADSESSIONCLOSED:
        case UA_STATUSCODE_BADSESSIONIDINVALID:
        case UA_STATUSCODE_BADSESSIONNOTACTIVATED:
        case UA_STATUSCODE_BADSERVERNOTCONNECTED:
        case UA_STATUSCODE_BADCOMMUNICATIONERROR:
        case UA_STATUSCODE_BADDISCONNECT:
        case UA_STATUSCODE_BADTIMEOUT:
        case UA_STATUSCODE_BADREQUESTTIMEOUT:
            return true;
        default:
            return false;
    }
}

// The list that the new pH reading is appended to: "values", else "sampleChunk", else empty,
// by the list rule alone (docs/ops.md, "Reading payload values"): a single number is not a
// list here, and a key whose value is refused gives way to the next.
std::vector<double> earlier_values(const py::dict &payload) {
    for (const char *key : {"values", "sampleChunk"}) {
        if (std::optional<py::object> value = pipeline::value_under(payload, {key})) {
            if (std::optional<std::vector<double>> values = pipeline::number_list(*value)) {
                return std::move(*values);
            }
        }
    }
    return {};
}

// The Double or Float value of the node named by text; NaN when the text is not a node id,
// the read fails or the value is of another type. Text that the parser would misread (a NUL,
// numbers out of range, see node_id_text.hpp) names no node: it would read another one. A read
// that failed for want of the server sets lost, unless an earlier one did.
double read_double(UA_Client *client, const std::string &text, UA_StatusCode &lost) {
    if (!node_id_text_is_usable(text)) {
        return no_reading;
    }
    UA_NodeId node = UA_NODEID_NULL;
    auto node_guard = cleared_on_exit(&node, &UA_TYPES[UA_TYPES_NODEID]);
    {
        UA_String id = UA_String_fromChars(text.c_str());
        auto id_guard = cleared_on_exit(&id, &UA_TYPES[UA_TYPES_STRING]);
        if (UA_NodeId_parse(&node, id) != UA_STATUSCODE_GOOD) {
            return no_reading;
        }
    }
    UA_Variant value;
    UA_Variant_init(&value);
    auto value_guard = cleared_on_exit(&value, &UA_TYPES[UA_TYPES_VARIANT]);
    if (const UA_StatusCode status = UA_Client_readValueAttribute(client, node, &value);
        status != UA_STATUSCODE_GOOD) {
        if (server_lost(status) && lost == UA_STATUSCODE_GOOD) {
            lost = status;
        }
        return no_reading;
    }
    if (UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_DOUBLE])) {
        return *static_cast<const UA_Double *>(value.data);
    }
    if (UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_FLOAT])) {
        return *static_cast<const UA_Float *>(value.data);
    }
    return no_reading;
}

}  // namespace

std::string read_endpoint(const py::dict &payload, const std::string &op) {
    std::string endpoint = pipeline::text_or(payload, {"endpoint"}, default_endpoint);
    refuse_nul(endpoint, op, "endpoint");
    return endpoint;
}

meter_keys read_meter_keys(const py::dict &payload, const std::string &op) {
    meter_keys keys;
    keys.endpoint = read_endpoint(payload, op);
    keys.ph_node = pipeline::text_or(payload, {"phNode"}, default_ph_node);
    keys.temperature_node =
        pipeline::text_or(payload, {"temperatureNode"}, default_temperature_node);
    return keys;
}

client_ptr connect(const std::string &op, const std::string &endpoint) {
    client_ptr client(UA_Client_new(), &UA_Client_delete);
    if (!client) {
        throw std::bad_alloc();
    }
    UA_ClientConfig *config = UA_Client_getConfig(client.get());
    UA_ClientConfig_setDefault(config);
    silence_logging(config);
    keep_polls_short(client.get());
    if (UA_Client_connect(client.get(), endpoint.c_str()) != UA_STATUSCODE_GOOD) {
        throw std::runtime_error(op + ": connect failed for endpoint " + endpoint);
    }
    return client;
}

meter_reading read_meter(UA_Client *client, const meter_keys &keys, bool stop_when_lost) {
    meter_reading reading;
    reading.ph = read_double(client, keys.ph_node, reading.lost);
    if (!stop_when_lost || reading.lost == UA_STATUSCODE_GOOD) {
        reading.temperature = read_double(client, keys.temperature_node, reading.lost);
    }
    return reading;
}

void write_sample(py::dict payload, const meter_reading &reading) {
    py::dict sample;
    sample["pH"] = reading.ph;
    sample["temperature"] = reading.temperature;
    sample["timestamp"] = py::none();
    payload["opcua_sample"] = sample;

    std::vector<double> values = earlier_values(payload);
    values.push_back(reading.ph);
    payload["values"] = py::cast(values);
}

}  // namespace velsarin
