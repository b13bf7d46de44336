// ph_meter_sim's command line: its settings, their parsing and the usage text.
#pragma once

#include <open62541/types.h>

#include <string>
#include <vector>

namespace ph_meter_sim {

// A user name and password that --user lets log in.
struct login {
    std::string user;
    std::string password;
};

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
    std::string pki_dir;                           // --security; empty without it
    std::vector<std::string> policies;  // with --security: the policy names offered, in order
    bool anonymous = true;              // cleared by --no-anonymous
    std::vector<login> logins;          // --user
};

// Prints message and the hint to --help on stderr and exits with status 2.
[[noreturn]] void fail_usage(const std::string &message);

// The settings of the command line; prints the usage text and exits on --help, fails with
// fail_usage on anything it cannot take.
settings parse_args(int argc, char **argv);

}  // namespace ph_meter_sim
