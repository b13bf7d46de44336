// ph_meter_sim's security: its certificate and the clients it trusts (the PKI folder of
// --security), the secured endpoints and the logins it accepts.
#pragma once

#include "ph_meter_sim_options.hpp"

#include <open62541/plugin/log.h>
#include <open62541/server.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ph_meter_sim {

// The secured server's application URI, which its certificate must carry.
extern const char application_uri[];

// The names --policies takes, in the order the server offers the policies.
std::vector<std::string> policy_names();

// What went wrong setting up the secured server (its PKI folder, its certificate).
struct setup_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The content of the file at path; throws setup_error ("cannot read PATH: REASON").
std::string read_file(const std::string &path);

// What the secured server is made of, from its PKI folder.
struct credentials {
    std::string certificate_path;      // absolute, for the "certificate PATH" line
    std::string certificate;           // the server's own, DER
    std::string key;                   // its private key, DER or PEM
    std::vector<std::string> trusted;  // the client certificates it trusts
};

// Reads the PKI folder pki_dir, first making what is missing there: the folders own/ and
// trusted/, and a certificate and key when own/ has neither. Throws setup_error.
credentials load_pki(const std::string &pki_dir, const UA_Logger *logger);

// The configuration of the secured server on s.port: the policies of s.policies with Sign and
// SignAndEncrypt each, the None policy for discovery only, the clients of c trusted, the logins
// of s. On failure the configuration may be half made: the caller cleans it.
UA_StatusCode configure_secured(UA_ServerConfig &config, const settings &s, const credentials &c);

// Refuses anonymous sessions on a server without --security.
UA_StatusCode refuse_anonymous(UA_ServerConfig &config);

}  // namespace ph_meter_sim
