// ph_meter_sim: simulated Marlesk pH meters (one unless told) behind an OPC UA server on the
// loopback address, without security or secured (--security).
// Used by the tests, the benchmarks and the demo as the server that opcua_ph_source samples.
// Its command line is in ph_meter_sim_options, the meters in ph_meter_sim_meters, certificates
// and logins in ph_meter_sim_security.
#include "ph_meter_sim_meters.hpp"
#include "ph_meter_sim_options.hpp"
#include "ph_meter_sim_security.hpp"

#include <open62541/plugin/log.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

namespace ph_meter_sim {

namespace {

const char namespace_uri[] = "urn:marlesk:ph-meter";
const char endpoint_path[] = "/MarleskServer";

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
// the default access control's user certificate login, which is dropped from the unencrypted
// endpoint at each GetEndpoints (it would need an encrypting policy; nobody uses it).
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

// A server for the meter, listening on url once started; secured with the credentials when
// given. The server takes over the configuration (and frees it with itself); on a failed setup
// the configuration is cleared here.
server_ptr make_server(const settings &s, const std::string &url, const credentials *secured) {
    UA_ServerConfig config;
    std::memset(&config, 0, sizeof(config));
    config.logging = &g_stderr_logger;
    UA_StatusCode status = secured != nullptr
                               ? configure_secured(config, s, *secured)
                               : UA_ServerConfig_setMinimal(&config, s.port, nullptr);
    if (status == UA_STATUSCODE_GOOD && secured == nullptr && !s.anonymous) {
        status = refuse_anonymous(config);
    }
    if (status == UA_STATUSCODE_GOOD) {
        status = set_server_url(config, url);
    }
    if (status != UA_STATUSCODE_GOOD) {
        UA_ServerConfig_clean(&config);
        return server_ptr(nullptr, &UA_Server_delete);
    }
    return server_ptr(UA_Server_newWithConfig(&config), &UA_Server_delete);
}

// The server's certificate and the clients it trusts, from --security's folder (made there
// when missing).
std::optional<credentials> read_credentials(const settings &s) {
    if (s.pki_dir.empty()) {
        return std::nullopt;
    }
    return load_pki(s.pki_dir, &g_stderr_logger);
}

int run(int argc, char **argv) {
    const settings s = parse_args(argc, argv);
    const std::string url =
        "opc.tcp://127.0.0.1:" + std::to_string(s.port) + std::string(endpoint_path);

    std::optional<credentials> secured;
    try {
        secured = read_credentials(s);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "ph_meter_sim: %s\n", error.what());
        return 1;
    }
    if (port_taken(s.port)) {
        std::fprintf(stderr, "ph_meter_sim: port %u on 127.0.0.1 is already in use\n",
                     static_cast<unsigned>(s.port));
        return 1;
    }
    // Before the server, which holds the meters' addresses until it is deleted.
    plant p{s};
    fill_plant(p);
    server_ptr server = make_server(s, url, secured ? &*secured : nullptr);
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
    // Both lines in one write: whoever reads the certificate line finds the ready line with it.
    if (secured) {
        std::printf("certificate %s\n", secured->certificate_path.c_str());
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

}  // namespace

}  // namespace ph_meter_sim

int main(int argc, char **argv) {
    return ph_meter_sim::run(argc, argv);
}
