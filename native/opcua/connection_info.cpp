/*
 * Translates between Python dicts and the C++ connection code, keeping no state between calls. The
 * settings reader and read_password judge a payload without connecting, while offered_endpoints
 * and plan_secure do the work that needs a server; exceptions from either pass through unchanged.
 * Results are built as fresh dicts, with modes spelled by mode_name.
 */
#include "opcua/connection_info.hpp"

#include "opcua/connect.hpp"
#include "opcua/meter_client.hpp"

#include <pybind11/stl.h>

#include <algorithm>

namespace py = pybind11;

namespace velsarin {

void check_connection(const py::dict &payload, const std::string &op) {
    const connection_settings settings = read_meter_keys(payload, op).connection;
    // Settings without a username have both password sources empty, as check_combination demands,
    // so read_password would throw for a login nobody asked for.
    if (!settings.username.empty()) {
        // An unset variable or an unreadable file would fail every sample of a run.
        std::string password = read_password(settings, op);
        std::fill(password.begin(), password.end(), '\0');
    }
}

py::list server_endpoints(const std::string &endpoint, const std::string &op) {
    py::list found;
    for (const offered_endpoint &e : offered_endpoints(op, endpoint)) {
        py::dict item;
        item["url"] = e.url;
        item["securityMode"] = mode_name(e.mode);
        item["securityPolicy"] = e.policy;
        item["logins"] = py::cast(e.logins);
        item["securityLevel"] = e.security_level;
        found.append(item);
    }
    return found;
}

py::object secure_plan_for(const py::dict &payload, const std::string &op) {
    const connection_settings settings = read_connection_settings(payload, op);
    if (settings.plain()) {
        return py::none();
    }
    const secure_plan plan = plan_secure(op, settings);
    const UA_ByteString &server = plan.server_certificate.get();
    py::dict found;
    found["endpoint"] = settings.endpoint;
    found["securityMode"] = mode_name(plan.endpoint.mode);
    found["securityPolicy"] = plan.endpoint.policy;
    found["certificate"] = plan.identity.certificate_path;
    found["privateKey"] = settings.pki_dir + "/own/key.der";
    found["applicationUri"] = plan.identity.application_uri;
    found["serverCertificate"] =
        py::bytes(reinterpret_cast<const char *>(server.data), server.length);
    found["username"] =
        settings.username.empty() ? py::object(py::none()) : py::object(py::str(settings.username));
    // Decided by the username, not by the password's text: a login whose password is empty gives
    // "", and only an anonymous one gives None.
    found["password"] =
        settings.username.empty() ? py::object(py::none()) : py::object(py::str(plan.password));
    return found;
}

}  // namespace velsarin
