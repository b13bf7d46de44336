// How a meter is connected to: its endpoint and the payload's security and login keys. With none
// of those keys given, the connection is anonymous and unsecured, as it always was.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace velsarin {

enum class security_mode { none, sign, sign_and_encrypt };

struct connection_settings {
    std::string endpoint;
    security_mode mode = security_mode::none;
    std::string policy;  // a name of security_policy_names(); empty: the strongest offered
    std::string pki_dir;
    std::string username;  // empty: an anonymous login
    std::string password_env;
    std::string password_file;

    // Neither security nor a login: today's plain client, which needs no folder of certificates.
    bool plain() const {
        return mode == security_mode::none && username.empty();
    }

    // What tells the sessions kept open apart: the endpoint with everything else that shapes the
    // connection (the password's source too), so that a secured request never reuses an
    // unsecured session. No password.
    std::string session_key() const;
};

// "endpoint" by the string rule (docs/ops.md, "Reading payload values"), the default only when
// absent. Throws std::invalid_argument "<op>: endpoint must not contain NUL characters".
std::string read_endpoint(const pybind11::dict &payload, const std::string &op);

// "None", "Sign" or "SignAndEncrypt".
const char *mode_name(security_mode mode);

// The policies a client may ask for, strongest first.
const char *const *security_policy_names();

// The endpoint and the keys "securityMode", "securityPolicy", "pkiDir", "username",
// "passwordEnv" and "passwordFile", each by the string rule. Throws std::invalid_argument
// "<op>: ..." when the keys cannot be used together or a "password" key is present (a password
// never travels in a payload); nothing is connected to then.
connection_settings read_connection_settings(const pybind11::dict &payload, const std::string &op);

// The password of settings' login, from the environment variable named by "passwordEnv" or the
// file named by "passwordFile", which only its owner may read. Throws std::invalid_argument
// "<op>: ..." when it cannot be had; the message never holds the password.
std::string read_password(const connection_settings &settings, const std::string &op);

}  // namespace velsarin
