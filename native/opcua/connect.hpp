// Connecting an open62541 client to a meter: anonymously without security, as the sources always
// have, or signed or encrypted with the client's certificate and a user's login.
#pragma once

#include "opcua/connection_settings.hpp"
#include "opcua/pki.hpp"

#include <open62541/client.h>

#include <memory>
#include <string>
#include <vector>

namespace velsarin {

using client_ptr = std::unique_ptr<UA_Client, decltype(&UA_Client_delete)>;

// An endpoint as the server describes it.
struct offered_endpoint {
    std::string url;
    security_mode mode = security_mode::none;
    std::string policy;               // the policy's name, e.g. "Basic256Sha256"
    std::vector<std::string> logins;  // "Anonymous", "UserName", "Certificate", "IssuedToken"
    int security_level = 0;
};

// The endpoints of the server at endpoint, asked over an unsecured channel as OPC UA's
// discovery is. Throws std::runtime_error "<op>: connect failed for endpoint <endpoint>" when
// the server cannot be asked.
std::vector<offered_endpoint> offered_endpoints(const std::string &op, const std::string &endpoint);

// What a secured connection is made with, found before connecting: the client's identity, the
// server's endpoint and login that fit the settings, and the server's certificate, which the
// trust list accepts.
struct secure_plan {
    client_identity identity;
    offered_endpoint endpoint;
    owned_bytes server_certificate;
    std::string password;  // the user's, empty for an anonymous login
};

// The plan for settings that are not plain. Throws std::runtime_error "<op>: connect failed for
// endpoint <endpoint>: <what to do>" when the server offers no endpoint or login that fits, or
// its certificate is not trusted (written to pkiDir/rejected/ then), std::invalid_argument as
// read_password does.
secure_plan plan_secure(const std::string &op, const connection_settings &settings);

// While a client connects or disconnects, each poll of its event loop is bounded to a
// millisecond (open62541 would sit out up to a second after a socket closes); while it reads,
// a poll waits for the server's answer. connect() leaves a connected client waiting.
void keep_polls_short(UA_Client *client);
void let_polls_wait(UA_Client *client);

// Closes the client's session and connection, without waiting out a poll.
void disconnect(UA_Client *client);

// A client connected to the settings' endpoint, plain or secured: no logging, short polls, the
// client library's other defaults. Throws std::runtime_error "<op>: connect failed for endpoint
// <endpoint>" when it cannot connect (plain: the status code is not given; secured: followed by
// ": " and the reason, as for plan_secure).
client_ptr connect(const std::string &op, const connection_settings &settings);

}  // namespace velsarin
