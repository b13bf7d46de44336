#include "opcua/meter_client.hpp"

#include "host/payload.hpp"
#include "opcua/node_id_text.hpp"

#include <open62541/client_highlevel.h>

#include <pybind11/stl.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace velsarin {

namespace {

const char default_ph_node[] = "ns=2;s=MarleskMeter01.pH";
const char default_temperature_node[] = "ns=2;s=MarleskMeter01.temperature";

// Clears an open62541 value of the given type when the scope ends, on every path out of it.
template <typename T>
auto cleared_on_exit(T *value, const UA_DataType *type) {
    auto clear = [type](T *v) { UA_clear(v, type); };
    return std::unique_ptr<T, decltype(clear)>(value, clear);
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

// The request's item for the node named by text, or false when the text names no node: text
// that the parser would misread (a NUL, numbers out of range, see node_id_text.hpp) would read
// another one.
bool node_to_read(const std::string &text, UA_ReadValueId &item) {
    if (!node_id_text_is_usable(text)) {
        return false;
    }
    UA_String id = UA_String_fromChars(text.c_str());
    auto id_guard = cleared_on_exit(&id, &UA_TYPES[UA_TYPES_STRING]);
    if (UA_NodeId_parse(&item.nodeId, id) != UA_STATUSCODE_GOOD) {
        return false;
    }
    item.attributeId = UA_ATTRIBUTEID_VALUE;
    return true;
}

std::optional<double> number_in(const UA_DataValue &result) {
    if (!result.hasValue) {
        return std::nullopt;
    }
    if (UA_Variant_hasScalarType(&result.value, &UA_TYPES[UA_TYPES_DOUBLE])) {
        return *static_cast<const UA_Double *>(result.value.data);
    }
    if (UA_Variant_hasScalarType(&result.value, &UA_TYPES[UA_TYPES_FLOAT])) {
        return *static_cast<const UA_Float *>(result.value.data);
    }
    return std::nullopt;
}

// The items of one read request, cleared however the read ends.
struct read_items {
    UA_ReadValueId item[2];
    read_items() {
        for (UA_ReadValueId &i : item) {
            UA_ReadValueId_init(&i);
        }
    }
    ~read_items() {
        for (UA_ReadValueId &i : item) {
            UA_ReadValueId_clear(&i);
        }
    }
    read_items(const read_items &) = delete;
    read_items &operator=(const read_items &) = delete;
};

// A time of OPC UA's "no time" (zero) is none.
std::optional<UA_DateTime> time_of(bool present, UA_DateTime time) {
    return present && time > 0 ? std::optional<UA_DateTime>(time) : std::nullopt;
}

void take(node_reading &into, const UA_DataValue &result) {
    into.status = result.hasStatus ? result.status : UA_STATUSCODE_GOOD;
    into.served = number_in(result);
    into.source_time = time_of(result.hasSourceTimestamp, result.sourceTimestamp);
    into.server_time = time_of(result.hasServerTimestamp, result.serverTimestamp);
}

// "2026-12-17T22:51:11.123456+00:00": ISO 8601 in UTC to the microsecond, as Python's
// datetime.isoformat writes it.
std::string iso_utc(UA_DateTime time) {
    const UA_DateTimeStruct t = UA_DateTime_toStruct(time);
    char text[64];  // room for any field the struct can hold
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u.%03u%03u+00:00",
                  static_cast<int>(t.year), t.month, t.day, t.hour, t.min, t.sec, t.milliSec,
                  t.microSec);
    return text;
}

py::object time_text(const std::optional<UA_DateTime> &time) {
    return time ? py::object(py::str(iso_utc(*time))) : py::object(py::none());
}

// The payload's text as given: bytes that are not UTF-8 (a node id given as bytes) are written
// as escapes rather than failing the sample.
py::str text_of(const std::string &text) {
    PyObject *decoded =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

py::dict reading_dict(const std::string &node, const node_reading &reading) {
    py::dict found;
    found["node"] = text_of(node);
    found["value"] = reading.served ? py::object(py::float_(*reading.served)) : py::none();
    found["status"] = UA_StatusCode_name(reading.status);
    found["sourceTimestamp"] = time_text(reading.source_time);
    found["serverTimestamp"] = time_text(reading.server_time);
    return found;
}

}  // namespace

meter_keys read_meter_keys(const py::dict &payload, const std::string &op) {
    meter_keys keys;
    // The endpoint's faults are told before the nodes', as they always were.
    static_cast<void>(read_endpoint(payload, op));
    keys.ph_node = pipeline::text_or(payload, {"phNode"}, default_ph_node);
    keys.temperature_node =
        pipeline::text_or(payload, {"temperatureNode"}, default_temperature_node);
    keys.connection = read_connection_settings(payload, op);
    return keys;
}

meter_reading read_meter(UA_Client *client, const meter_keys &keys) {
    meter_reading reading;
    node_reading *const readings[] = {&reading.ph, &reading.temperature};
    const std::string *const texts[] = {&keys.ph_node, &keys.temperature_node};

    read_items items;
    node_reading *asked[2] = {};
    std::size_t count = 0;
    for (int i = 0; i < 2; ++i) {
        if (node_to_read(*texts[i], items.item[count])) {
            asked[count++] = readings[i];
        } else {
            readings[i]->status = UA_STATUSCODE_BADNODEIDINVALID;
        }
    }
    if (count == 0) {
        return reading;
    }

    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = items.item;  // borrowed: items clears them
    request.nodesToReadSize = count;
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    UA_ReadResponse response = UA_Client_Service_read(client, request);
    auto response_guard = cleared_on_exit(&response, &UA_TYPES[UA_TYPES_READRESPONSE]);

    UA_StatusCode failed = response.responseHeader.serviceResult;
    if (failed == UA_STATUSCODE_GOOD && response.resultsSize != count) {
        failed = UA_STATUSCODE_BADUNEXPECTEDERROR;
    }
    if (failed != UA_STATUSCODE_GOOD) {
        for (std::size_t i = 0; i < count; ++i) {
            asked[i]->status = failed;
        }
        if (server_lost(failed)) {
            reading.lost = failed;
        }
        return reading;
    }
    for (std::size_t i = 0; i < count; ++i) {
        take(*asked[i], response.results[i]);
    }
    return reading;
}

void write_sample(py::dict payload, const meter_keys &keys, const meter_reading &reading) {
    py::dict sample;
    sample["pH"] = reading.ph.value();
    sample["temperature"] = reading.temperature.value();
    sample["timestamp"] = py::none();
    py::dict readings;
    readings["pH"] = reading_dict(keys.ph_node, reading.ph);
    readings["temperature"] = reading_dict(keys.temperature_node, reading.temperature);
    payload["opcua_sample"] = sample;
    payload["opcua_readings"] = readings;

    std::vector<double> values = earlier_values(payload);
    values.push_back(reading.ph.value());
    payload["values"] = py::cast(values);
}

}  // namespace velsarin
