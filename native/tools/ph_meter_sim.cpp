// ph_meter_sim: simulated Marlesk pH meters (one unless told) behind an OPC UA server on the
// loopback address.
// Used by the tests, the benchmarks and the demo as the server that opcua_ph_source samples.
#include <open62541/plugin/log.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

namespace {

const char usage[] =
    "usage: ph_meter_sim [--port N] [--ph X] [--temperature Y] [--signal] [--rate HZ]\n"
    "                    [--step-to PH [--step-at SECONDS] [--settle SECONDS]]\n"
    "                    [--meters K] [--spread PH] [--bad-status uncertain|bad]\n"
    "\n"
    "Simulated Marlesk pH meters served over OPC UA on 127.0.0.1 (no security, anonymous).\n"
    "Prints \"ready opc.tcp://127.0.0.1:PORT/MarleskServer\" once clients can connect, and\n"
    "stops cleanly on SIGTERM or SIGINT. On SIGUSR1 it prints \"sessions N\", N being the\n"
    "number of client sessions open, after handling what clients had sent until then.\n"
    "\n"
    "  --port N          TCP port (default 4840)\n"
    "  --ph X            the pH value, or the centre of the signal (default 7.1); with\n"
    "                    --step-to, the level before the step\n"
    "  --temperature Y   the temperature in degrees Celsius, or the centre of the signal\n"
    "                    (default 21.5)\n"
    "  --signal          vary the readings like a real probe: slow drift plus noise\n"
    "  --rate HZ         samples per second of the signal and of the step (default 10)\n"
    "  --step-to PH      let the pH level settle from X to PH, as a probe put into another\n"
    "                    solution does: from --step-at on, the level t seconds after the ready\n"
    "                    line is  PH + (X - PH) * exp(-(t - step_at) / settle).  Without\n"
    "                    --signal the pH readings follow that curve exactly, sampled at --rate;\n"
    "                    with it, drift and noise come on top\n"
    "  --step-at SECONDS when the step starts, in seconds after the ready line (default 0)\n"
    "  --settle SECONDS  the curve's time constant in seconds, above 0 (default 5): the level\n"
    "                    has gone 63% of the way to PH after one time constant, 95% after three\n"
    "  --meters K        serve K meters, 1 to 1000 (default 1), numbered NN = 01, 02, ... (two\n"
    "                    digits at least); each has its own signal, and all follow the step\n"
    "  --spread PH       offset meter NN's pH level (X, and PH of --step-to) by (NN - 1) * PH,\n"
    "                    so that the meters can be told apart (default 0)\n"
    "  --bad-status Q    mark every pH reading Uncertain (Q uncertain: UncertainLastUsableValue)\n"
    "                    or Bad (Q bad: BadSensorFailure), with the time the meter sampled it as\n"
    "                    its source time; the temperature stays Good\n"
    "  --help            show this text\n"
    "\n"
    "Variables, in namespace 2 (urn:marlesk:ph-meter), under the object ns=2;s=MarleskMeterNN\n"
    "of each meter NN in the Objects folder; for meter 01, ns=2;s=MarleskMeter01:\n"
    "  ns=2;s=MarleskMeter01.pH                  Double  pH\n"
    "  ns=2;s=MarleskMeter01.temperature         Double  temperature, degrees Celsius\n"
    "  ns=2;s=MarleskMeter01.temperatureFloat    Float   the temperature in single precision\n"
    "  ns=2;s=MarleskMeter01.statusCode          Int32   probe status, 0 = ok (always 0)\n";

const char namespace_uri[] = "urn:marlesk:ph-meter";
const char endpoint_path[] = "/MarleskServer";

struct settings {
    UA_UInt16 port = 4840;
    double ph = 7.1;
    double temperature = 21.5;
    bool signal = false;
    double rate = 10.0;
    bool step = false;  // --step-to given
    double step_to = 0.0;
    double step_at = 0.0;
    double settle = 5.0;
    int meters = 1;
    double spread = 0.0;
    UA_StatusCode ph_status = UA_STATUSCODE_GOOD;  // --bad-status
};

using steady_clock = std::chrono::steady_clock;

double seconds_between(steady_clock::time_point from, steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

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

// MarleskMeter01 ... MarleskMeter99, then MarleskMeter100 and on.
std::string meter_name(int number) {
    char name[32];
    std::snprintf(name, sizeof(name), "MarleskMeter%02d", number);
    return name;
}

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

// Meter m's pH level t seconds after the ready line: its --ph level, and from --step-at on the
// settling curve to its --step-to level.
double ph_level(const settings &s, const meter &m, double t) {
    if (!s.step || t < s.step_at) {
        return m.ph;
    }
    return m.step_to + (m.ph - m.step_to) * std::exp(-(t - s.step_at) / s.settle);
}

volatile std::sig_atomic_t g_running = 1;

volatile std::sig_atomic_t g_report_sessions = 0;

void stop_on_signal(int) {
    g_running = 0;
}

// Only sets a flag: the server loop prints, outside the handler.
void ask_for_sessions(int) {
    g_report_sessions = 1;
}

// Prints "sessions N". A client's requests (a CloseSession, say) that reached the socket before
// the signal are handled first, so that a caller who asks after its client has disconnected
// sees that session gone.
void report_sessions(UA_Server *server) {
    for (int i = 0; i < 3; ++i) {
        UA_Server_run_iterate(server, false);
    }
    const UA_ServerStatistics statistics = UA_Server_getStatistics(server);
    std::printf("sessions %zu\n", statistics.ss.currentSessionCount);
    std::fflush(stdout);
}

// Warnings that open62541 repeats for every client because of how this server is set up on
// purpose: the session diagnostics object that cannot be created (keep_sessions_cheap), and
// the default access control's user name token, which is dropped from the unencrypted
// endpoint at each GetEndpoints (there are no users anyway).
const char *const expected_warnings[] = {
    "session diagnostics object",
    "Removing a UserTokenPolicy",
};

bool expected_warning(const char *msg) {
    for (const char *text : expected_warnings) {
        if (std::strstr(msg, text) != nullptr) {
            return true;
        }
    }
    return false;
}

// open62541 logs to stdout by default; stdout carries only the ready line here.
void log_to_stderr(void *, UA_LogLevel level, UA_LogCategory, const char *msg, va_list args) {
    if (level < UA_LOGLEVEL_WARNING || expected_warning(msg)) {
        return;
    }
    std::fputs("ph_meter_sim: open62541: ", stderr);
    std::vfprintf(stderr, msg, args);
    std::fputc('\n', stderr);
}

UA_Logger g_stderr_logger = {&log_to_stderr, nullptr, nullptr};

[[noreturn]] void fail_usage(const std::string &message) {
    std::fprintf(stderr, "ph_meter_sim: %s\n(see ph_meter_sim --help)\n", message.c_str());
    std::exit(2);
}

double parse_number(const char *flag, const char *text) {
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value)) {
        fail_usage(std::string(flag) + " needs a finite number, not '" + text + "'");
    }
    return value;
}

// A count of meters, from 1 to 1000: enough for a plant, few enough to start in a second.
int parse_meters(const char *text) {
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= 1 && value <= 1000) ||
        value != std::floor(value)) {
        fail_usage(std::string("--meters needs a whole number from 1 to 1000, not '") + text + "'");
    }
    return static_cast<int>(value);
}

settings parse_args(int argc, char **argv) {
    settings s;
    const char *needs_step = nullptr;  // the first of --step-at and --settle, if given
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (flag == "--signal") {
            s.signal = true;
            continue;
        }
        if (flag != "--port" && flag != "--ph" && flag != "--temperature" && flag != "--rate" &&
            flag != "--step-to" && flag != "--step-at" && flag != "--settle" &&
            flag != "--meters" && flag != "--spread" && flag != "--bad-status") {
            fail_usage("unknown argument '" + flag + "'");
        }
        if (i + 1 == argc) {
            fail_usage(flag + " needs a value");
        }
        const char *text = argv[++i];
        if (flag == "--meters") {
            s.meters = parse_meters(text);
            continue;
        }
        if (flag == "--bad-status") {
            const std::string quality = text;
            if (quality != "uncertain" && quality != "bad") {
                fail_usage("--bad-status needs uncertain or bad, not '" + quality + "'");
            }
            s.ph_status = quality == "bad" ? UA_STATUSCODE_BADSENSORFAILURE
                                           : UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE;
            continue;
        }
        const double value = parse_number(flag.c_str(), text);
        if (flag == "--port") {
            if (value < 1 || value > 65535 || value != std::floor(value)) {
                fail_usage(std::string("--port needs a whole number from 1 to 65535, not '") +
                           text + "'");
            }
            s.port = static_cast<UA_UInt16>(value);
        } else if (flag == "--ph") {
            s.ph = value;
        } else if (flag == "--temperature") {
            s.temperature = value;
        } else if (flag == "--spread") {
            s.spread = value;
        } else if (flag == "--step-to") {
            s.step = true;
            s.step_to = value;
        } else if (flag == "--step-at") {
            if (value < 0) {
                fail_usage(std::string("--step-at needs a number of seconds, 0 or more, not '") +
                           text + "'");
            }
            s.step_at = value;
            needs_step = needs_step ? needs_step : "--step-at";
        } else if (flag == "--settle") {
            if (value <= 0) {
                fail_usage(std::string("--settle needs a number of seconds above 0, not '") + text +
                           "'");
            }
            s.settle = value;
            needs_step = needs_step ? needs_step : "--settle";
        } else if (value <= 0 || value > 1000) {
            fail_usage(std::string("--rate needs a number above 0 and at most 1000, not '") + text +
                       "'");
        } else {
            s.rate = value;
        }
    }
    if (needs_step != nullptr && !s.step) {
        fail_usage(std::string(needs_step) + " needs --step-to");
    }
    return s;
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

// One timer for all meters rather than one each: the server wakes once per interval, however
// many meters it serves.
void sample_plant(UA_Server *server, void *context) {
    for (meter &m : static_cast<plant *>(context)->meters) {
        sample_meter(server, m);
    }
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

// Samples the meters at the rate, and during a step also each meter on reads of its pH that
// find its sample overdue.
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

UA_StatusCode add_meters(UA_Server *server, const plant &p) {
    for (const meter &m : p.meters) {
        const UA_StatusCode status = add_meter(server, p.s, m);
        if (status != UA_STATUSCODE_GOOD) {
            return status;
        }
    }
    return UA_STATUSCODE_GOOD;
}

// open62541 instantiates a diagnostics object of some thirty nodes in the address space for
// every session (and deletes it again at the end), which makes up most of the time a client
// needs to connect. Without their parent node that fails early and a connect takes a fifth of
// the time. The meter's clients connect for every sample and never browse the diagnostics.
UA_StatusCode keep_sessions_cheap(UA_Server *server) {
    return UA_Server_deleteNode(
        server, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SESSIONSDIAGNOSTICSSUMMARY),
        true);
}

// Sets the one URL the server listens on and announces: the loopback address, our port and
// the meter's endpoint path.
UA_StatusCode set_server_url(UA_ServerConfig &config, const std::string &url) {
    UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config.serverUrls = nullptr;
    config.serverUrlsSize = 0;
    UA_String text = UA_STRING(const_cast<char *>(url.c_str()));
    UA_StatusCode status = UA_Array_copy(&text, 1, reinterpret_cast<void **>(&config.serverUrls),
                                         &UA_TYPES[UA_TYPES_STRING]);
    if (status == UA_STATUSCODE_GOOD) {
        config.serverUrlsSize = 1;
    }
    return status;
}

// Whether another socket already holds port on the loopback address. open62541 binds its
// listening socket with SO_REUSEPORT, so a second server on a taken port would start without
// complaint and share the port; a plain bind (SO_REUSEADDR only, which lets stale TIME_WAIT
// connections pass) finds out first.
bool port_taken(UA_UInt16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;  // open62541 will report what is wrong with sockets
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken =
        bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 &&
        errno == EADDRINUSE;
    close(fd);
    return taken;
}

using server_ptr = std::unique_ptr<UA_Server, decltype(&UA_Server_delete)>;

// A server for the meter, listening on url once started. The server takes over the
// configuration (and frees it with itself); on a failed setup the configuration is cleared here.
server_ptr make_server(const settings &s, const std::string &url) {
    UA_ServerConfig config;
    std::memset(&config, 0, sizeof(config));
    config.logging = &g_stderr_logger;
    if (UA_ServerConfig_setMinimal(&config, s.port, nullptr) != UA_STATUSCODE_GOOD ||
        set_server_url(config, url) != UA_STATUSCODE_GOOD) {
        UA_ServerConfig_clean(&config);
        return server_ptr(nullptr, &UA_Server_delete);
    }
    return server_ptr(UA_Server_newWithConfig(&config), &UA_Server_delete);
}

}  // namespace

int main(int argc, char **argv) {
    const settings s = parse_args(argc, argv);
    const std::string url =
        "opc.tcp://127.0.0.1:" + std::to_string(s.port) + std::string(endpoint_path);

    if (port_taken(s.port)) {
        std::fprintf(stderr, "ph_meter_sim: port %u on 127.0.0.1 is already in use\n",
                     static_cast<unsigned>(s.port));
        return 1;
    }
    // Before the server, which holds the meters' addresses until it is deleted.
    plant p{s};
    fill_plant(p);
    server_ptr server = make_server(s, url);
    if (!server) {
        std::fprintf(stderr, "ph_meter_sim: could not set up the server\n");
        return 1;
    }
    if (UA_Server_addNamespace(server.get(), namespace_uri) != 2 ||
        add_meters(server.get(), p) != UA_STATUSCODE_GOOD ||
        keep_sessions_cheap(server.get()) != UA_STATUSCODE_GOOD) {
        std::fprintf(stderr, "ph_meter_sim: could not set up the meter's address space\n");
        return 1;
    }
    const bool sampled = s.signal || s.step || s.ph_status != UA_STATUSCODE_GOOD;
    if (sampled && sample_regularly(server.get(), p) != UA_STATUSCODE_GOOD) {
        std::fprintf(stderr, "ph_meter_sim: could not set up the meter's sampling\n");
        return 1;
    }

    std::signal(SIGTERM, &stop_on_signal);
    std::signal(SIGINT, &stop_on_signal);
    std::signal(SIGUSR1, &ask_for_sessions);  // before the ready line: its default ends us
    if (UA_Server_run_startup(server.get()) != UA_STATUSCODE_GOOD) {
        std::fprintf(stderr, "ph_meter_sim: could not start the server on %s\n", url.c_str());
        return 1;
    }
    // The step's clock starts when clients learn that the server is there.
    p.start = steady_clock::now();
    if (sampled) {
        sample_plant(server.get(), &p);
    }
    std::printf("ready %s\n", url.c_str());
    std::fflush(stdout);
    // A signal that lands just before the loop waits is seen after the wait, which ends at the
    // server's next timer (within half a second).
    while (g_running) {
        if (g_report_sessions) {
            g_report_sessions = 0;
            report_sessions(server.get());
        }
        UA_Server_run_iterate(server.get(), true);
    }
    return UA_Server_run_shutdown(server.get()) == UA_STATUSCODE_GOOD ? 0 : 1;
}
