// ph_meter_sim's meters: their nodes in the server's address space and the signals and steps
// that their readings follow.
#pragma once

#include "ph_meter_sim_options.hpp"

#include <open62541/server.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace ph_meter_sim {

using steady_clock = std::chrono::steady_clock;

struct plant;

// One meter: its nodes and the probe behind its signal and step. Each reading is its level
// (ph_level) plus, with --signal, a slowly wandering drift (mean-reverting, so it stays near the
// level) plus white measurement noise, from a random generator of its own, so that no two
// meters read alike.
struct meter {
    const plant *owner = nullptr;
    std::string object;  // MarleskMeterNN; its variables are named after it
    std::string ph_node;
    std::string temperature_node;
    std::string temperature_float_node;
    std::string status_node;
    double ph = 0.0;  // its levels: --ph and --step-to, offset by --spread
    double step_to = 0.0;
    steady_clock::time_point sampled;
    double ph_drift = 0.0;
    double temperature_drift = 0.0;
    std::mt19937_64 random;
};

// The meters and what they share: the settings and the step's clock.
struct plant {
    settings s;
    double interval_s = 1.0 / s.rate;
    steady_clock::time_point start = steady_clock::now();  // reset at the ready line
    std::vector<meter> meters{};  // never resized once filled: the server holds their addresses
};

// Fills p with its s.meters meters.
void fill_plant(plant &p);

// Each meter's object in the Objects folder, with its four variables at its levels.
UA_StatusCode add_meters(UA_Server *server, const plant &p);

// Samples the meters at the rate, and during a step also each meter on reads of its pH that
// find its sample overdue.
UA_StatusCode sample_regularly(UA_Server *server, plant &p);

// One sample of every meter; context is the plant.
void sample_plant(UA_Server *server, void *context);

}  // namespace ph_meter_sim
