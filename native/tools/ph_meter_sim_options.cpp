/*
 * Turns the command line into a settings value, or ends the process with a message when an
 * argument can't be used. parse_args walks the arguments once and hands each value to the parser
 * for its kind: plain numbers, the meter count, the policy list or a login. Those parsers never
 * report failure to their caller: they call fail_usage, which exits, so whatever they return has
 * passed their checks. Rules that tie one flag to another are checked only after the walk, so
 * flags may come in any order.
 */
#include "ph_meter_sim_options.hpp"

#include "ph_meter_sim_security.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace ph_meter_sim {

namespace {

// The defaults quoted here (4840, 7.1, 21.5, 10, 0, 5, 1) repeat the initialisers of settings by
// hand, and the policy names repeat the table behind policy_names(). Change both places together.
const char usage[] =
    "usage: ph_meter_sim [--port N] [--ph X] [--temperature Y] [--signal] [--rate HZ]\n"
    "                    [--step-to PH [--step-at SECONDS] [--settle SECONDS]]\n"
    "                    [--meters K] [--spread PH] [--bad-status uncertain|bad]\n"
    "                    [--security PKI_DIR [--policies NAME[,NAME...]]\n"
    "                     [--user NAME:PASSWORD_FILE]...] [--no-anonymous]\n"
    "\n"
    "Simulated Marlesk pH meters served over OPC UA on 127.0.0.1, unsecured and to anonymous\n"
    "clients unless told otherwise (--security, --no-anonymous).\n"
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
    "  --security PKI_DIR\n"
    "                    serve secured endpoints only: Sign and SignAndEncrypt with each of the\n"
    "                    policies Basic256Sha256, Aes128_Sha256_RsaOaep and Aes256_Sha256_RsaPss.\n"
    "                    An unsecured channel may only ask for the endpoints (GetEndpoints,\n"
    "                    FindServers). The server's certificate and private key are\n"
    "                    PKI_DIR/own/cert.der and PKI_DIR/own/key.der: made on the first start\n"
    "                    when neither is there (self-signed, no CA, RSA 2048, valid ten years,\n"
    "                    the key file readable by its owner only), used as they are otherwise;\n"
    "                    a certificate of your own must name the server's application URI\n"
    "                    urn:marlesk:ph-meter-sim as a subject alternative name. Before the\n"
    "                    ready line it prints \"certificate PATH\", PATH being that certificate.\n"
    "                    It trusts the clients whose certificates are the *.der files in\n"
    "                    PKI_DIR/trusted/ at its start: with none there, it refuses every\n"
    "                    client. Missing folders are made\n"
    "  --policies NAMES  with --security, offer only the policies of this comma-separated list\n"
    "  --no-anonymous    refuse anonymous sessions (without --user, every session)\n"
    "  --user NAME:PASSWORD_FILE\n"
    "                    with --security, accept a login as NAME with the password that is the\n"
    "                    content of PASSWORD_FILE, less one trailing newline; repeatable. A\n"
    "                    password is only ever accepted encrypted, hence --security\n"
    "  --help            show this text\n"
    "\n"
    "Variables, in namespace 2 (urn:marlesk:ph-meter), under the object ns=2;s=MarleskMeterNN\n"
    "of each meter NN in the Objects folder; for meter 01, ns=2;s=MarleskMeter01:\n"
    "  ns=2;s=MarleskMeter01.pH                  Double  pH\n"
    "  ns=2;s=MarleskMeter01.temperature         Double  temperature, degrees Celsius\n"
    "  ns=2;s=MarleskMeter01.temperatureFloat    Float   the temperature in single precision\n"
    "  ns=2;s=MarleskMeter01.statusCode          Int32   probe status, 0 = ok (always 0)\n";

double parse_number(const char *flag, const char *text) {
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    // No digits at all (end == text) and trailing characters, as in "7.1x", are refused. strtod
    // also reads "nan" and "inf" and turns "1e999" into infinity, hence the isfinite test.
    if (end == text || *end != '\0' || !std::isfinite(value)) {
        fail_usage(std::string(flag) + " needs a finite number, not '" + text + "'");
    }
    return value;
}

// A count of meters, from 1 to 1000: enough for a plant, few enough to start in a second.
int parse_meters(const char *text) {
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    // The range is tested as a negated "inside", so NaN, for which every comparison is false, is
    // refused too. Reading a double lets "1e3" through as 1000, while "2.5" fails the floor test;
    // the cast below is then exact.
    if (end == text || *end != '\0' || !(value >= 1 && value <= 1000) ||
        value != std::floor(value)) {
        fail_usage(std::string("--meters needs a whole number from 1 to 1000, not '") + text + "'");
    }
    return static_cast<int>(value);
}

// The policies of a comma-separated list, in the server's order, each once.
std::vector<std::string> parse_policies(const std::string &list) {
    const std::vector<std::string> known = policy_names();
    std::vector<std::string> named;
    // The loop runs while start <= size, not < size, so that an empty name is still looked up and
    // refused: for "X," the second turn starts at 2, the size, and finds "". An empty list fails
    // the same way, so the result is never empty.
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, comma - start);
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            // The message indexes three names, so policy_names() must return at least three; a
            // fourth would be accepted but not mentioned here.
            fail_usage("--policies needs names from " + known[0] + ", " + known[1] + " and " +
                       known[2] + ", not '" + name + "'");
        }
        named.push_back(name);
        // With no comma left, comma is list.size(), so start becomes size + 1 and the loop ends.
        start = comma + 1;
    }
    std::vector<std::string> offered;
    // Walking known rather than named gives the fixed order and drops duplicates. The order
    // matters later: configure_secured takes the first policy for the login tokens.
    std::copy_if(known.begin(), known.end(), std::back_inserter(offered), [&](const auto &name) {
        return std::find(named.begin(), named.end(), name) != named.end();
    });
    return offered;
}

// NAME:PASSWORD_FILE, the password read from the file: it never shows on a command line.
login parse_login(const std::string &value, const std::vector<login> &known) {
    // The first colon splits, so a path may contain colons but a name may not: "op:/run/a:b" gives
    // the user "op" and the path "/run/a:b".
    const std::size_t colon = value.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == value.size()) {
        fail_usage("--user needs NAME:PASSWORD_FILE, not '" + value + "'");
    }
    login l{value.substr(0, colon), ""};
    const std::string path = value.substr(colon + 1);
    if (std::any_of(known.begin(), known.end(), [&](const login &k) { return k.user == l.user; })) {
        fail_usage("--user " + l.user + " is given twice");
    }
    try {
        // read_file reports failure by throwing setup_error; it is turned into a usage failure
        // here so that the message names the login concerned.
        l.password = read_file(path);
    } catch (const setup_error &error) {
        fail_usage("--user " + l.user + ": " + error.what());
    }
    // The newline that an editor or `echo` ends the file with is not part of the password.
    if (!l.password.empty() && l.password.back() == '\n') {
        // Just one newline goes: "abc\n\n" keeps its first one, and "abc\r\n" keeps the carriage
        // return as part of the password.
        l.password.pop_back();
    }
    // Tested after the newline is removed, so a file holding nothing but a newline counts as empty
    // as well.
    if (l.password.empty()) {
        fail_usage("--user " + l.user + ": the password file " + path + " is empty");
    }
    return l;
}

}  // namespace

// Callers rely on this not returning: they have no return or else after it and go on as if the
// value were good.
void fail_usage(const std::string &message) {
    std::fprintf(stderr, "ph_meter_sim: %s\n(see ph_meter_sim --help)\n", message.c_str());
    std::exit(2);
}

// A repeated flag overwrites its earlier value, except --user, which adds a login each time.
// Arguments are handled left to right, so a bad one before --help fails before the help is
// printed.
settings parse_args(int argc, char **argv) {
    settings s;
    const char *needs_step = nullptr;      // the first of --step-at and --settle, if given
    const char *needs_security = nullptr;  // the first of --policies and --user, if given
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
        if (flag == "--no-anonymous") {
            s.anonymous = false;
            continue;
        }
        // The flags that take a value. A new one must be added here and also get a branch below;
        // without the branch, its number would end up in the final else as the rate.
        if (flag != "--port" && flag != "--ph" && flag != "--temperature" && flag != "--rate" &&
            flag != "--step-to" && flag != "--step-at" && flag != "--settle" &&
            flag != "--meters" && flag != "--spread" && flag != "--bad-status" &&
            flag != "--security" && flag != "--policies" && flag != "--user") {
            fail_usage("unknown argument '" + flag + "'");
        }
        if (i + 1 == argc) {
            fail_usage(flag + " needs a value");
        }
        // Moves i on to the value, so from here argv[i - 1] is the flag itself. The value is taken
        // even if it starts with a dash, which lets negative numbers through.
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
            // Any status other than Good makes publish write the pH together with this status and
            // a source time.
            s.ph_status = quality == "bad" ? UA_STATUSCODE_BADSENSORFAILURE
                                           : UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE;
            continue;
        }
        if (flag == "--security") {
            s.pki_dir = text;
            // An empty pki_dir means "no --security" in the checks after the loop, so an empty
            // value must not get in as if it were a folder.
            if (s.pki_dir.empty()) {
                fail_usage("--security needs a folder, not ''");
            }
            continue;
        }
        if (flag == "--policies" || flag == "--user") {
            if (flag == "--policies") {
                s.policies = parse_policies(text);
            } else {
                // The logins collected so far go along so that a repeated name can be refused.
                s.logins.push_back(parse_login(text, s.logins));
            }
            // Keeps the first such flag for the message after the loop. It points into argv
            // because flag is a local that dies with this turn.
            needs_security = needs_security ? needs_security : argv[i - 1];
            continue;
        }
        const double value = parse_number(flag.c_str(), text);
        if (flag == "--port") {
            // The range check must come before the cast: converting a double that doesn't fit
            // UA_UInt16 is undefined.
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
            // A separate bool marks the step as given, since 0 is a valid level and can't stand
            // for "no step".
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
            // ph_level divides by settle: 0 would break the division, and a negative value would
            // make the level run away from its target instead of settling.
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
    // Checked after the loop because --step-to may follow the flags that depend on it.
    if (needs_step != nullptr && !s.step) {
        fail_usage(std::string(needs_step) + " needs --step-to");
    }
    if (needs_security != nullptr && s.pki_dir.empty()) {
        fail_usage(std::string(needs_security) + " needs --security");
    }
    // From here on, a non-empty pki_dir comes with at least one policy, which configure_secured
    // needs because it reads policies[0] unchecked.
    if (!s.pki_dir.empty() && s.policies.empty()) {
        s.policies = policy_names();
    }
    return s;
}

}  // namespace ph_meter_sim
