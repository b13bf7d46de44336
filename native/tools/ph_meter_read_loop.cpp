// ph_meter_read_loop: times the pieces of one pH sample over OPC UA with open62541's client,
// for the benchmarks: the two reads on a connection kept open (the loopback lower bound of a
// sample) and, over whole cycles, the connect, the two reads and the disconnect apart.
//
//   ph_meter_read_loop ENDPOINT [READS [CYCLES]]
//
// Prints two lines, seconds as medians over batches:
//   open_reads <per pair of reads on one open connection>
//   cycle <connect> <two reads> <disconnect>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

const char ph_node[] = "MarleskMeter01.pH";
const char temperature_node[] = "MarleskMeter01.temperature";
constexpr int batches = 7;

using client_ptr = std::unique_ptr<UA_Client, decltype(&UA_Client_delete)>;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A client set up as opcua_ph_source sets up its own (library defaults, short event loop
// polls), with its log off so that it does not time the terminal.
client_ptr new_client() {
    client_ptr client(UA_Client_new(), &UA_Client_delete);
    UA_ClientConfig *config = UA_Client_getConfig(client.get());
    UA_ClientConfig_setDefault(config);
    config->logging->log = nullptr;
    UA_Client_addRepeatedCallback(client.get(), [](UA_Client *, void *) {}, nullptr, 1.0, nullptr);
    return client;
}

bool read_both(UA_Client *client) {
    bool good = true;
    for (const char *name : {ph_node, temperature_node}) {
        UA_Variant value;
        UA_Variant_init(&value);
        good = UA_Client_readValueAttribute(client, UA_NODEID_STRING(2, const_cast<char *>(name)),
                                            &value) == UA_STATUSCODE_GOOD &&
               good;
        UA_Variant_clear(&value);
    }
    return good;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: ph_meter_read_loop ENDPOINT [READS [CYCLES]]\n");
        return 2;
    }
    const char *endpoint = argv[1];
    const int reads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
    const int cycles = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;

    std::vector<double> open_reads;
    {
        client_ptr client = new_client();
        if (UA_Client_connect(client.get(), endpoint) != UA_STATUSCODE_GOOD) {
            std::fprintf(stderr, "ph_meter_read_loop: connect failed for endpoint %s\n", endpoint);
            return 1;
        }
        for (int b = 0; b < batches; ++b) {
            const auto start = clock_type::now();
            for (int i = 0; i < reads / batches + 1; ++i) {
                if (!read_both(client.get())) {
                    std::fprintf(stderr, "ph_meter_read_loop: read failed\n");
                    return 1;
                }
            }
            open_reads.push_back(seconds_since(start) / (reads / batches + 1));
        }
        UA_Client_disconnect(client.get());
    }

    std::vector<double> connect, two_reads, disconnect;
    for (int c = 0; c < cycles; ++c) {
        client_ptr client = new_client();
        auto start = clock_type::now();
        if (UA_Client_connect(client.get(), endpoint) != UA_STATUSCODE_GOOD) {
            std::fprintf(stderr, "ph_meter_read_loop: connect failed for endpoint %s\n", endpoint);
            return 1;
        }
        connect.push_back(seconds_since(start));
        start = clock_type::now();
        read_both(client.get());
        two_reads.push_back(seconds_since(start));
        start = clock_type::now();
        UA_Client_disconnect(client.get());
        disconnect.push_back(seconds_since(start));
    }
    std::printf("open_reads %.9f\ncycle %.9f %.9f %.9f\n", median(open_reads), median(connect),
                median(two_reads), median(disconnect));
    return 0;
}
