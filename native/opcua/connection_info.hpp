// What a program (flenmor browse, a connect failure's hint) may learn from the sources' way of
// connecting, in Python's terms: a server's endpoints, and the plan of a secured connection.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace velsarin {

// Reads payload's meter keys, and the password of a login, as the source ops do, connecting
// nowhere: throws what they would throw for keys that cannot be used, naming op.
void check_connection(const pybind11::dict &payload, const std::string &op);

// A dict per endpoint of the server: "url", "securityMode", "securityPolicy" (the policy's
// name, "None" included), "logins" (a list of "Anonymous", "UserName", "Certificate",
// "IssuedToken") and "securityLevel". Throws as offered_endpoints does, with op.
pybind11::list server_endpoints(const std::string &endpoint, const std::string &op);

// None for a payload whose keys ask for a plain connection; else a dict of what a secured
// connection to its endpoint is made with: "endpoint", "securityMode", "securityPolicy",
// "certificate" and "privateKey" (the client's files), "applicationUri", "serverCertificate"
// (bytes, the DER certificate, trusted), "username" and "password" (None for an anonymous
// login). Throws as the source ops do when they connect, with op.
pybind11::object secure_plan_for(const pybind11::dict &payload, const std::string &op);

}  // namespace velsarin
