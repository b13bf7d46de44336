/*
 * Reads a payload's connection keys into a connection_settings and refuses, with
 * std::invalid_argument, those that cannot be used. read_connection_settings checks keys one by
 * one first and their combination last, once all the fields are filled. The settings hold the
 * password's source but not the password: read_password fetches it later and relies on the
 * combination check having passed. session_key turns the same settings into one string, by which
 * connections are compared.
 */
#include "opcua/connection_settings.hpp"

#include "host/payload.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace py = pybind11;

namespace velsarin {

namespace {

const char default_endpoint[] = "opc.tcp://127.0.0.1:4840/MarleskServer";
// Ends in nullptr because check_policy and the callers of security_policy_names() get no count.
// The message in check_policy spells the names out again, so a policy added here must be added
// there too.
const char *const policy_names[] = {"Aes256_Sha256_RsaPss", "Basic256Sha256",
                                    "Aes128_Sha256_RsaOaep", nullptr};

// Paths, names and URLs reach the client library and the file system as C strings, which a NUL
// would cut short: they would name another file, variable or address than the payload does.
void refuse_nul(const std::string &text, const std::string &op, const char *key) {
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument(op + ": " + key + " must not contain NUL characters");
    }
}

std::string text_key(const py::dict &payload, const char *key, const std::string &op) {
    std::string text = pipeline::text_or(payload, {key}, "");
    refuse_nul(text, op, key);
    return text;
}

// Matching goes through mode_name, so the spelling accepted is the one reported elsewhere; it is
// exact, and "sign" is refused. A new mode has to join both this list and mode_name.
security_mode mode_named(const std::string &name, const std::string &op) {
    for (security_mode mode :
         {security_mode::none, security_mode::sign, security_mode::sign_and_encrypt}) {
        if (name == mode_name(mode)) {
            return mode;
        }
    }
    throw std::invalid_argument(op + ": securityMode must be None, Sign or SignAndEncrypt, not '" +
                                name + "'");
}

void check_policy(const std::string &name, const std::string &op) {
    for (const char *const *known = policy_names; *known != nullptr; ++known) {
        if (name == *known) {
            return;
        }
    }
    throw std::invalid_argument(op +
                                ": securityPolicy must be Aes256_Sha256_RsaPss, Basic256Sha256 or "
                                "Aes128_Sha256_RsaOaep, not '" +
                                name + "'");
}

// The keys that make sense only together, and the password's source.
void check_combination(const connection_settings &s, bool policy_given, const std::string &op) {
    if (policy_given && s.mode == security_mode::none) {
        throw std::invalid_argument(op +
                                    ": securityPolicy needs securityMode Sign or "
                                    "SignAndEncrypt");
    }
    if (s.username.empty() && (!s.password_env.empty() || !s.password_file.empty())) {
        throw std::invalid_argument(op + ": " +
                                    (s.password_env.empty() ? "passwordFile" : "passwordEnv") +
                                    " needs username");
    }
    if (!s.username.empty()) {
        // True when both are empty or both are set. With passwordEnv "METER_PW" and no
        // passwordFile the sides are false and true, which passes.
        if (s.password_env.empty() == s.password_file.empty()) {
            throw std::invalid_argument(op +
                                        ": username needs passwordEnv or passwordFile (one "
                                        "of them)");
        }
    }
    // Secured or logged in, the server's certificate must be checked against a trust list (a
    // password is encrypted for it), and the client needs a certificate of its own.
    if (!s.plain() && s.pki_dir.empty()) {
        // With mode none only a username can have made the settings not plain, so that key is
        // named; otherwise securityMode is, even when there is a username too.
        throw std::invalid_argument(
            op + ": " +
            (s.mode == security_mode::none ? std::string("username")
                                           : std::string("securityMode ") + mode_name(s.mode)) +
            " needs pkiDir, the folder of the client's certificate (own/) and of the server "
            "certificates it trusts (trusted/)");
    }
}

std::string password_from_file(const std::string &path, const std::string &op) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        throw std::invalid_argument(op + ": cannot read passwordFile " + path + ": " +
                                    std::strerror(errno));
    }
    // Any group or other bit refuses the file, write and execute included: 0640 leaves 0040 and is
    // refused, 0600 and 0400 leave 0.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw std::invalid_argument(op + ": passwordFile " + path +
                                    " may be read by others than its owner: chmod 600 " + path);
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::invalid_argument(op + ": cannot read passwordFile " + path + ": " +
                                    std::strerror(errno));
    }
    std::string password((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An editor's final newline is not part of the password.
    if (!password.empty() && password.back() == '\n') {
        // At most one line ending goes: "abc\r\n" becomes "abc", "abc\n\n" keeps one newline, and
        // a \r with no newline after it stays.
        password.pop_back();
        if (!password.empty() && password.back() == '\r') {
            password.pop_back();
        }
    }
    return password;
}

}  // namespace

const char *mode_name(security_mode mode) {
    switch (mode) {
        case security_mode::sign:
            return "Sign";
        case security_mode::sign_and_encrypt:
            return "SignAndEncrypt";
        case security_mode::none:
            break;
    }
    return "None";
}

const char *const *security_policy_names() {
    return policy_names;
}

std::string read_endpoint(const py::dict &payload, const std::string &op) {
    std::string endpoint = pipeline::text_or(payload, {"endpoint"}, default_endpoint);
    refuse_nul(endpoint, op, "endpoint");
    return endpoint;
}

// A field that shapes the connection but is left out here would let open_session hand out a
// session made with other settings. Without separators, pkiDir "ab" with username "c" would give
// the same key as "a" with "bc".
std::string connection_settings::session_key() const {
    // Fields joined by NUL, which none of them can hold.
    const std::string fields[] = {endpoint, mode_name(mode), policy,       pki_dir,
                                  username, password_env,    password_file};
    std::string key;
    for (const std::string &field : fields) {
        key += field;
        key += '\0';
    }
    return key;
}

connection_settings read_connection_settings(const py::dict &payload, const std::string &op) {
    // Tested by presence alone and before anything else is read, so even an empty password is
    // refused.
    if (payload.contains("password")) {
        throw std::invalid_argument(op +
                                    ": a password is never given in a payload or pipeline: name "
                                    "an environment variable with passwordEnv, or a file only its "
                                    "owner can read with passwordFile");
    }
    connection_settings s;
    s.endpoint = read_endpoint(payload, op);
    const std::optional<py::object> mode = pipeline::value_under(payload, {"securityMode"});
    if (mode) {
        s.mode = mode_named(pipeline::text(*mode), op);
    }
    s.policy = text_key(payload, "securityPolicy", op);
    // Presence is asked separately because an empty policy can mean two things: with the key
    // absent the choice stays open, while a given "" is refused by check_policy.
    const bool policy_given = payload.contains("securityPolicy");
    if (policy_given) {
        check_policy(s.policy, op);
    }
    s.pki_dir = text_key(payload, "pkiDir", op);
    s.username = text_key(payload, "username", op);
    s.password_env = text_key(payload, "passwordEnv", op);
    s.password_file = text_key(payload, "passwordFile", op);
    check_combination(s, policy_given, op);
    return s;
}

// Expects settings with a username, for which check_combination leaves exactly one source set.
std::string read_password(const connection_settings &s, const std::string &op) {
    if (!s.password_file.empty()) {
        return password_from_file(s.password_file, op);
    }
    const char *value = std::getenv(s.password_env.c_str());
    if (value == nullptr) {
        throw std::invalid_argument(op + ": the environment variable " + s.password_env +
                                    " named by passwordEnv is not set");
    }
    // Copied into the returned string at once, since a later change to the environment may
    // invalidate getenv's pointer. A variable set to nothing gives an empty password, and a
    // trailing newline is kept, unlike a file's.
    return value;
}

}  // namespace velsarin
