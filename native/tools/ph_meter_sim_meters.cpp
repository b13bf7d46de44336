#include "ph_meter_sim_meters.hpp"

#include <cmath>
#include <cstdio>

namespace ph_meter_sim {

namespace {

double seconds_between(steady_clock::time_point from, steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// MarleskMeter01 ... MarleskMeter99, then MarleskMeter100 and on.
std::string meter_name(int number) {
    char name[32];
    std::snprintf(name, sizeof(name), "MarleskMeter%02d", number);
    return name;
}

// Meter m's pH level t seconds after the ready line: its --ph level, and from --step-at on the
// settling curve to its --step-to level.
double ph_level(const settings &s, const meter &m, double t) {
    if (!s.step || t < s.step_at) {
        return m.ph;
    }
    return m.step_to + (m.ph - m.step_to) * std::exp(-(t - s.step_at) / s.settle);
}

UA_NodeId meter_node(const char *name) {
    return UA_NODEID_STRING(2, const_cast<char *>(name));
}

void write_scalar(UA_Server *server, const char *name, void *value, const UA_DataType *type) {
    UA_Variant variant;
    UA_Variant_setScalar(&variant, value, type);  // borrows value: nothing to release
    UA_Server_writeValue(server, meter_node(name), variant);
}

// The pH under the status of --bad-status, with the time it was sampled as its source time.
void publish_marked_ph(UA_Server *server, const meter &m, double ph) {
    UA_DataValue value;
    UA_DataValue_init(&value);
    UA_Variant_setScalar(&value.value, &ph, &UA_TYPES[UA_TYPES_DOUBLE]);  // borrows ph
    value.hasValue = true;
    value.status = m.owner->s.ph_status;
    value.hasStatus = true;
    value.sourceTimestamp = UA_DateTime_now();
    value.hasSourceTimestamp = true;
    UA_Server_writeDataValue(server, meter_node(m.ph_node.c_str()), value);
}

void publish(UA_Server *server, const meter &m, double ph, double temperature) {
    float temperature_float = static_cast<float>(temperature);
    if (m.owner->s.ph_status == UA_STATUSCODE_GOOD) {
        write_scalar(server, m.ph_node.c_str(), &ph, &UA_TYPES[UA_TYPES_DOUBLE]);
    } else {
        publish_marked_ph(server, m, ph);
    }
    write_scalar(server, m.temperature_node.c_str(), &temperature, &UA_TYPES[UA_TYPES_DOUBLE]);
    write_scalar(server, m.temperature_float_node.c_str(), &temperature_float,
                 &UA_TYPES[UA_TYPES_FLOAT]);
}

// One step of a mean-reverting drift with time constant tau_s and stationary spread sd.
double drift_step(double drift, double tau_s, double sd, double dt_s, std::mt19937_64 &random) {
    const double keep = std::exp(-dt_s / tau_s);
    std::normal_distribution<double> normal(0.0, 1.0);
    return drift * keep + sd * std::sqrt(1.0 - keep * keep) * normal(random);
}

void sample_meter(UA_Server *server, meter &m) {
    const plant &p = *m.owner;
    m.sampled = steady_clock::now();
    const double ph = ph_level(p.s, m, seconds_between(p.start, m.sampled));
    if (!p.s.signal) {
        publish(server, m, ph, p.s.temperature);
        return;
    }
    std::normal_distribution<double> ph_noise(0.0, 0.005);
    std::normal_distribution<double> temperature_noise(0.0, 0.02);
    m.ph_drift = drift_step(m.ph_drift, 120.0, 0.05, p.interval_s, m.random);
    m.temperature_drift = drift_step(m.temperature_drift, 300.0, 0.3, p.interval_s, m.random);
    publish(server, m, ph + m.ph_drift + ph_noise(m.random),
            p.s.temperature + m.temperature_drift + temperature_noise(m.random));
}

// Before each read of a meter's pH during a step: a sample of that meter when it is overdue (the
// server busy, or its process not scheduled), so that no reading is older than one sample
// interval and a reader can tell where on the curve it is from the time it read.
void sample_if_due(UA_Server *server, const UA_NodeId *, void *, const UA_NodeId *, void *context,
                   const UA_NumericRange *, const UA_DataValue *) {
    auto &m = *static_cast<meter *>(context);
    if (seconds_between(m.sampled, steady_clock::now()) >= m.owner->interval_s) {
        sample_meter(server, m);
    }
}

// Meter m's object in the Objects folder, with its four variables at its levels.
UA_StatusCode add_meter(UA_Server *server, const settings &s, const meter &m) {
    char *const name = const_cast<char *>(m.object.c_str());
    UA_ObjectAttributes object = UA_ObjectAttributes_default;
    object.displayName = UA_LOCALIZEDTEXT(const_cast<char *>("en-US"), name);
    UA_StatusCode status = UA_Server_addObjectNode(
        server, meter_node(name), UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
        UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_QUALIFIEDNAME(2, name),
        UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), object, nullptr, nullptr);

    double ph = m.ph;
    double temperature = s.temperature;
    float temperature_float = static_cast<float>(s.temperature);
    UA_Int32 probe_status = 0;
    const struct {
        const char *name;
        const char *display;
        void *value;
        const UA_DataType *type;
    } variables[] = {
        {m.ph_node.c_str(), "pH", &ph, &UA_TYPES[UA_TYPES_DOUBLE]},
        {m.temperature_node.c_str(), "temperature", &temperature, &UA_TYPES[UA_TYPES_DOUBLE]},
        {m.temperature_float_node.c_str(), "temperatureFloat", &temperature_float,
         &UA_TYPES[UA_TYPES_FLOAT]},
        {m.status_node.c_str(), "statusCode", &probe_status, &UA_TYPES[UA_TYPES_INT32]},
    };
    for (const auto &v : variables) {
        if (status != UA_STATUSCODE_GOOD) {
            break;
        }
        UA_VariableAttributes attributes = UA_VariableAttributes_default;
        UA_Variant_setScalar(&attributes.value, v.value, v.type);  // copied by the server
        attributes.dataType = v.type->typeId;
        attributes.valueRank = UA_VALUERANK_SCALAR;
        attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
        attributes.displayName =
            UA_LOCALIZEDTEXT(const_cast<char *>("en-US"), const_cast<char *>(v.display));
        status = UA_Server_addVariableNode(server, meter_node(v.name), meter_node(name),
                                           UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                                           UA_QUALIFIEDNAME(2, const_cast<char *>(v.name)),
                                           UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE),
                                           attributes, nullptr, nullptr);
    }
    return status;
}

}  // namespace

// The plant of s.meters meters, meter k's pH levels offset by (k - 1) * s.spread. Each
// generator is seeded from several words of the random device: with a single one, two of a
// thousand meters would now and then draw the same seed and the same signal.
void fill_plant(plant &p) {
    std::random_device device;
    p.meters.resize(static_cast<std::size_t>(p.s.meters));
    for (int k = 1; k <= p.s.meters; ++k) {
        meter &m = p.meters[static_cast<std::size_t>(k - 1)];
        m.owner = &p;
        m.object = meter_name(k);
        m.ph_node = m.object + ".pH";
        m.temperature_node = m.object + ".temperature";
        m.temperature_float_node = m.object + ".temperatureFloat";
        m.status_node = m.object + ".statusCode";
        m.ph = p.s.ph + (k - 1) * p.s.spread;
        m.step_to = p.s.step_to + (k - 1) * p.s.spread;
        m.sampled = p.start;
        std::seed_seq seed{device(), device(), device(), device()};
        m.random.seed(seed);
    }
}

// One timer for all meters rather than one each: the server wakes once per interval, however
// many meters it serves.
void sample_plant(UA_Server *server, void *context) {
    for (meter &m : static_cast<plant *>(context)->meters) {
        sample_meter(server, m);
    }
}

UA_StatusCode sample_regularly(UA_Server *server, plant &p) {
    UA_StatusCode status =
        UA_Server_addRepeatedCallback(server, &sample_plant, &p, 1000.0 / p.s.rate, nullptr);
    if (!p.s.step) {
        return status;
    }
    UA_ValueCallback callback = {&sample_if_due, nullptr};
    for (meter &m : p.meters) {
        if (status != UA_STATUSCODE_GOOD) {
            break;
        }
        const UA_NodeId ph = meter_node(m.ph_node.c_str());
        status = UA_Server_setNodeContext(server, ph, &m);  // the meter that sample_if_due gets
        if (status == UA_STATUSCODE_GOOD) {
            status = UA_Server_setVariableNode_valueCallback(server, ph, callback);
        }
    }
    return status;
}

UA_StatusCode add_meters(UA_Server *server, const plant &p) {
    for (const meter &m : p.meters) {
        const UA_StatusCode status = add_meter(server, p.s, m);
        if (status != UA_STATUSCODE_GOOD) {
            return status;
        }
    }
    return UA_STATUSCODE_GOOD;
}

}  // namespace ph_meter_sim
