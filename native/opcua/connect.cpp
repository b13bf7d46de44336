#include "opcua/connect.hpp"

#include <open62541/client_config_default.h>
#include <open62541/plugin/securitypolicy.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace velsarin {

namespace {

const char none_policy_uri[] = "http://opcfoundation.org/UA/SecurityPolicy#None";
const char binary_transport[] = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

// The ops keep no log: the client's logger, shared with its event loop, is told to drop every
// message, so that sampling does not write connection chatter to the process's stdout.
void silence_logging(UA_ClientConfig *config) {
    if (config->logging != nullptr) {
        config->logging->log = [](void *, UA_LogLevel, UA_LogCategory, const char *, va_list) {};
    }
}

client_ptr new_client() {
    client_ptr client(UA_Client_new(), &UA_Client_delete);
    if (!client) {
        throw std::bad_alloc();
    }
    UA_ClientConfig *config = UA_Client_getConfig(client.get());
    UA_ClientConfig_setDefault(config);
    silence_logging(config);
    return client;
}

std::string text(const UA_String &s) {
    return std::string(reinterpret_cast<const char *>(s.data), s.length);
}

std::runtime_error connect_failed(const std::string &op, const std::string &endpoint,
                                  const std::string &reason = "") {
    return std::runtime_error(op + ": connect failed for endpoint " + endpoint +
                              (reason.empty() ? "" : ": " + reason));
}

const char *login_name(UA_UserTokenType type) {
    switch (type) {
        case UA_USERTOKENTYPE_ANONYMOUS:
            return "Anonymous";
        case UA_USERTOKENTYPE_USERNAME:
            return "UserName";
        case UA_USERTOKENTYPE_CERTIFICATE:
            return "Certificate";
        default:
            return "IssuedToken";
    }
}

std::string policy_name(const UA_String &uri) {
    const std::string full = text(uri);
    const std::size_t mark = full.rfind('#');
    return mark == std::string::npos ? full : full.substr(mark + 1);
}

// The rank of a policy we may ask for, 0 for the strongest; -1 for any other.
int policy_rank(const std::string &name) {
    int rank = 0;
    for (const char *const *known = security_policy_names(); *known != nullptr; ++known, ++rank) {
        if (name == *known) {
            return rank;
        }
    }
    return -1;
}

security_mode mode_of(UA_MessageSecurityMode mode) {
    switch (mode) {
        case UA_MESSAGESECURITYMODE_SIGN:
            return security_mode::sign;
        case UA_MESSAGESECURITYMODE_SIGNANDENCRYPT:
            return security_mode::sign_and_encrypt;
        default:
            return security_mode::none;
    }
}

// The server's endpoints as the client library gives them, freed with their owner.
struct endpoint_array {
    UA_EndpointDescription *items = nullptr;
    std::size_t size = 0;
    ~endpoint_array() {
        UA_Array_delete(items, size, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    }
    endpoint_array() = default;
    endpoint_array(const endpoint_array &) = delete;
    endpoint_array &operator=(const endpoint_array &) = delete;
};

// The server's endpoints, asked on an unsecured channel of a client of its own: left to itself,
// the client library would first pick an endpoint that it can use, and give none when it has
// no policy the server offers.
void ask_endpoints(const std::string &op, const std::string &endpoint, endpoint_array &found) {
    client_ptr client = new_client();
    keep_polls_short(client.get());
    UA_ClientConfig *config = UA_Client_getConfig(client.get());
    config->endpoint.endpointUrl = UA_STRING_ALLOC(endpoint.c_str());
    config->endpoint.securityMode = UA_MESSAGESECURITYMODE_NONE;
    config->endpoint.securityPolicyUri = UA_STRING_ALLOC(none_policy_uri);
    if (config->endpoint.endpointUrl.data == nullptr ||
        config->endpoint.securityPolicyUri.data == nullptr) {
        throw std::bad_alloc();
    }
    if (UA_Client_getEndpoints(client.get(), endpoint.c_str(), &found.size, &found.items) !=
        UA_STATUSCODE_GOOD) {
        throw connect_failed(op, endpoint);
    }
}

bool binary(const UA_EndpointDescription &e) {
    return e.transportProfileUri.length == 0 || text(e.transportProfileUri) == binary_transport;
}

offered_endpoint described(const UA_EndpointDescription &e) {
    offered_endpoint d;
    d.url = text(e.endpointUrl);
    d.mode = mode_of(e.securityMode);
    d.policy = policy_name(e.securityPolicyUri);
    for (std::size_t i = 0; i < e.userIdentityTokensSize; ++i) {
        d.logins.push_back(login_name(e.userIdentityTokens[i].tokenType));
    }
    d.security_level = e.securityLevel;
    return d;
}

// "None, Sign Basic256Sha256, SignAndEncrypt Basic256Sha256": what a user may ask for instead.
std::string offer_list(const endpoint_array &found) {
    std::vector<std::string> seen;
    std::string list;
    for (std::size_t i = 0; i < found.size; ++i) {
        const UA_EndpointDescription &e = found.items[i];
        if (!binary(e)) {
            continue;
        }
        const security_mode mode = mode_of(e.securityMode);
        std::string item = mode_name(mode);
        if (mode != security_mode::none) {
            item += " " + policy_name(e.securityPolicyUri);
        }
        if (std::find(seen.begin(), seen.end(), item) == seen.end()) {
            list += (seen.empty() ? "" : ", ") + item;
            seen.push_back(item);
        }
    }
    return list.empty() ? "nothing" : list;
}

// The endpoint that fits the mode and policy, the strongest policy when none was named.
const UA_EndpointDescription *endpoint_for(const connection_settings &s,
                                           const endpoint_array &found) {
    const UA_EndpointDescription *best = nullptr;
    int best_rank = 0;
    for (std::size_t i = 0; i < found.size; ++i) {
        const UA_EndpointDescription &e = found.items[i];
        if (!binary(e) || mode_of(e.securityMode) != s.mode ||
            (e.securityMode != UA_MESSAGESECURITYMODE_NONE &&
             e.securityMode != UA_MESSAGESECURITYMODE_SIGN &&
             e.securityMode != UA_MESSAGESECURITYMODE_SIGNANDENCRYPT)) {
            continue;
        }
        const std::string name = policy_name(e.securityPolicyUri);
        const int rank = s.mode == security_mode::none ? 0 : policy_rank(name);
        if (rank < 0 || (!s.policy.empty() && name != s.policy)) {
            continue;
        }
        if (best == nullptr || rank < best_rank) {
            best = &e;
            best_rank = rank;
        }
    }
    return best;
}

std::string wanted_offer(const connection_settings &s) {
    std::string wanted = std::string("securityMode ") + mode_name(s.mode);
    if (!s.policy.empty()) {
        wanted += " with securityPolicy " + s.policy;
    }
    return wanted;
}

const UA_UserTokenPolicy *login_for(const connection_settings &s, const UA_EndpointDescription &e) {
    const UA_UserTokenType wanted =
        s.username.empty() ? UA_USERTOKENTYPE_ANONYMOUS : UA_USERTOKENTYPE_USERNAME;
    for (std::size_t i = 0; i < e.userIdentityTokensSize; ++i) {
        if (e.userIdentityTokens[i].tokenType == wanted) {
            return &e.userIdentityTokens[i];
        }
    }
    return nullptr;
}

std::string login_list(const UA_EndpointDescription &e) {
    std::string list;
    for (std::size_t i = 0; i < e.userIdentityTokensSize; ++i) {
        list += (i == 0 ? "" : ", ") + std::string(login_name(e.userIdentityTokens[i].tokenType));
    }
    return list.empty() ? "none" : list;
}

// The policy a password is encrypted with: the login's own, else the channel's.
std::string login_policy_uri(const UA_UserTokenPolicy &login, const UA_EndpointDescription &e) {
    return login.securityPolicyUri.length > 0 ? text(login.securityPolicyUri)
                                              : text(e.securityPolicyUri);
}

std::string shell_quoted(const std::string &path) {
    std::string quoted = "'";
    for (char c : path) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

const UA_SecurityPolicy *client_policy(const UA_ClientConfig *config, const std::string &uri) {
    for (std::size_t i = 0; i < config->securityPoliciesSize; ++i) {
        if (text(config->securityPolicies[i].policyUri) == uri) {
            return &config->securityPolicies[i];
        }
    }
    return nullptr;
}

// The certificate's SHA-1 thumbprint in capitals, as OPC UA applications name the files of their
// trust lists; "server" when the policy cannot make one.
std::string thumbprint(const UA_SecurityPolicy *policy, const UA_ByteString &certificate) {
    owned_bytes print(std::string(20, '\0'));
    if (policy == nullptr || policy->asymmetricModule.makeCertificateThumbprint(
                                 policy, &certificate, print.out()) != UA_STATUSCODE_GOOD) {
        return "server";
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < print.get().length; ++i) {
        hex += digits[print.get().data[i] >> 4];
        hex += digits[print.get().data[i] & 0x0F];
    }
    return hex;
}

// A key in a PEM file with a password would have the client library ask for it on the
// terminal; a run has nobody there, so such a key is refused.
UA_StatusCode no_key_password(UA_ClientConfig *, UA_ByteString *) {
    return UA_STATUSCODE_BADSECURITYCHECKSFAILED;
}

// A client set up with the identity and the trusted certificates, unconnected.
client_ptr secured_client(const std::string &op, const connection_settings &s,
                          const client_identity &identity) {
    client_ptr client = new_client();
    UA_ClientConfig *config = UA_Client_getConfig(client.get());
    config->privateKeyPasswordCallback = &no_key_password;
    std::vector<owned_bytes> trusted = trusted_certificates(s.pki_dir, op);
    std::vector<UA_ByteString> trust_list;
    for (const owned_bytes &certificate : trusted) {
        trust_list.push_back(certificate.get());
    }
    const UA_StatusCode status =
        UA_ClientConfig_setDefaultEncryption(config, identity.certificate.get(), identity.key.get(),
                                             trust_list.data(), trust_list.size(), nullptr, 0);
    // None is always there; a key that does not fit the certificate adds no other policy.
    if (status != UA_STATUSCODE_GOOD || config->securityPoliciesSize < 2) {
        throw std::runtime_error(op + ": the client certificate " + identity.certificate_path +
                                 " and its key.der cannot be used together (" +
                                 UA_StatusCode_name(status == UA_STATUSCODE_GOOD
                                                        ? UA_STATUSCODE_BADCERTIFICATEINVALID
                                                        : status) +
                                 ")");
    }
    UA_String_clear(&config->clientDescription.applicationUri);
    config->clientDescription.applicationUri = UA_STRING_ALLOC(identity.application_uri.c_str());
    return client;
}

// Checks the server's certificate against the trust list; one that is refused is written to
// rejected/ for the user to look at, and the error says how to trust it.
void check_server(const std::string &op, const connection_settings &s, UA_ClientConfig *config,
                  const UA_ByteString &certificate, const std::string &policy_uri) {
    if (certificate.length == 0) {
        throw connect_failed(op, s.endpoint, "the server sent no certificate to check");
    }
    const UA_StatusCode status = config->certificateVerification.verifyCertificate(
        &config->certificateVerification, &certificate);
    if (status == UA_STATUSCODE_GOOD) {
        return;
    }
    const std::string path = write_rejected(
        s.pki_dir, thumbprint(client_policy(config, policy_uri), certificate), certificate, op);
    throw connect_failed(op, s.endpoint,
                         std::string("the server's certificate is not trusted (") +
                             UA_StatusCode_name(status) + "); it was written to " + path +
                             ". If it is the server's, trust it: mv " + shell_quoted(path) + " " +
                             shell_quoted(s.pki_dir + "/trusted/"));
}

// The server's endpoint that fits the settings, a copy owned here, with the login on it.
struct planned {
    UA_EndpointDescription endpoint;
    std::size_t login = 0;  // index among endpoint.userIdentityTokens

    planned() {
        UA_EndpointDescription_init(&endpoint);
    }
    ~planned() {
        UA_EndpointDescription_clear(&endpoint);
    }
    planned(const planned &) = delete;
    planned &operator=(const planned &) = delete;
};

// Asks the server for its endpoints, picks the one and the login that fit the settings and
// checks the server's certificate against the trust list of client (set up by secured_client).
void plan_on(UA_Client *client, const std::string &op, const connection_settings &s,
             planned &plan) {
    UA_ClientConfig *config = UA_Client_getConfig(client);
    endpoint_array found;
    ask_endpoints(op, s.endpoint, found);
    const UA_EndpointDescription *chosen = endpoint_for(s, found);
    if (chosen == nullptr) {
        throw connect_failed(op, s.endpoint,
                             "the server offers no endpoint for " + wanted_offer(s) +
                                 "; it offers " + offer_list(found));
    }
    const std::string offer =
        std::string(mode_name(s.mode)) +
        (s.mode == security_mode::none ? "" : " " + policy_name(chosen->securityPolicyUri));
    const UA_UserTokenPolicy *login = login_for(s, *chosen);
    if (login == nullptr) {
        throw connect_failed(
            op, s.endpoint,
            (s.username.empty() ? "the server takes no anonymous login on " + offer +
                                      ": give username with passwordEnv or passwordFile"
                                : "the server takes no user name on " + offer) +
                " (it takes " + login_list(*chosen) + ")");
    }
    std::string policy_uri = text(chosen->securityPolicyUri);
    if (s.mode == security_mode::none) {
        // The password is encrypted for the server's certificate by the login's policy; on an
        // unsecured channel without one it would travel in the clear.
        policy_uri = login_policy_uri(*login, *chosen);
        const std::string name = policy_uri.substr(policy_uri.rfind('#') + 1);
        if (policy_rank(name) < 0) {
            throw connect_failed(op, s.endpoint,
                                 (name == "None" ? std::string("the server would take the "
                                                               "password unencrypted")
                                                 : "the server would take the password "
                                                   "encrypted by " +
                                                       name + ", which is not used") +
                                     " on securityMode None: give securityMode Sign or "
                                     "SignAndEncrypt");
        }
    }
    check_server(op, s, config, chosen->serverCertificate, policy_uri);
    if (UA_EndpointDescription_copy(chosen, &plan.endpoint) != UA_STATUSCODE_GOOD) {
        throw std::bad_alloc();
    }
    plan.login = static_cast<std::size_t>(login - chosen->userIdentityTokens);
}

std::string refusal_reason(UA_StatusCode status, const connection_settings &s,
                           const client_identity &identity) {
    switch (status) {
        case UA_STATUSCODE_BADUSERACCESSDENIED:
        case UA_STATUSCODE_BADIDENTITYTOKENINVALID:
        case UA_STATUSCODE_BADIDENTITYTOKENREJECTED:
            return s.username.empty() ? "the server refused the anonymous login: give username "
                                        "with passwordEnv or passwordFile"
                                      : "user name or password rejected";
        case UA_STATUSCODE_BADSECURITYCHECKSFAILED:
        case UA_STATUSCODE_BADCERTIFICATEINVALID:
        case UA_STATUSCODE_BADCERTIFICATEUNTRUSTED:
        case UA_STATUSCODE_BADCERTIFICATEURIINVALID:
        case UA_STATUSCODE_BADCERTIFICATEUSENOTALLOWED:
        case UA_STATUSCODE_BADCERTIFICATETIMEINVALID:
        case UA_STATUSCODE_BADCERTIFICATECHAININCOMPLETE:
        case UA_STATUSCODE_BADNOVALIDCERTIFICATES:
            return "certificate not trusted by the server (give it " + identity.certificate_path +
                   ")";
        default:
            return UA_StatusCode_name(status);
    }
}

// Overwrites a password's bytes before they are freed.
struct wiped {
    std::string text;
    ~wiped() {
        std::fill(text.begin(), text.end(), '\0');
    }
};

}  // namespace

// open62541 1.4's client sits out a whole poll of its event loop after a socket closes: 100 ms
// in every disconnect, up to a second when a connection is refused. A repeated no-op timer on
// the client's own event loop bounds every poll to a millisecond. It also makes the loop spin
// (the loop rounds a wait shorter than a millisecond down to none), so it is there only while
// the client connects or disconnects, never while a kept session reads; its id, plus one, is
// kept in the client's context, which nothing else here uses.
void keep_polls_short(UA_Client *client) {
    UA_ClientConfig *config = UA_Client_getConfig(client);
    if (config->clientContext != nullptr) {
        return;
    }
    UA_UInt64 id = 0;
    if (UA_Client_addRepeatedCallback(
            client, [](UA_Client *, void *) {}, nullptr, 1.0, &id) == UA_STATUSCODE_GOOD) {
        config->clientContext = reinterpret_cast<void *>(static_cast<std::uintptr_t>(id + 1));
    }
}

void let_polls_wait(UA_Client *client) {
    UA_ClientConfig *config = UA_Client_getConfig(client);
    if (config->clientContext == nullptr) {
        return;
    }
    UA_Client_removeCallback(client, reinterpret_cast<std::uintptr_t>(config->clientContext) - 1);
    config->clientContext = nullptr;
}

void disconnect(UA_Client *client) {
    keep_polls_short(client);
    UA_Client_disconnect(client);
}

std::vector<offered_endpoint> offered_endpoints(const std::string &op,
                                                const std::string &endpoint) {
    endpoint_array found;
    ask_endpoints(op, endpoint, found);
    std::vector<offered_endpoint> offered;
    for (std::size_t i = 0; i < found.size; ++i) {
        if (binary(found.items[i])) {
            offered.push_back(described(found.items[i]));
        }
    }
    return offered;
}

secure_plan plan_secure(const std::string &op, const connection_settings &s) {
    secure_plan plan;
    if (!s.username.empty()) {
        plan.password = read_password(s, op);
    }
    plan.identity = own_identity(s.pki_dir, op);
    client_ptr client = secured_client(op, s, plan.identity);
    keep_polls_short(client.get());
    planned chosen;
    plan_on(client.get(), op, s, chosen);
    plan.endpoint = described(chosen.endpoint);
    plan.server_certificate = owned_bytes(text(chosen.endpoint.serverCertificate));
    return plan;
}

client_ptr connect(const std::string &op, const connection_settings &s) {
    if (s.plain()) {
        client_ptr client = new_client();
        keep_polls_short(client.get());
        if (UA_Client_connect(client.get(), s.endpoint.c_str()) != UA_STATUSCODE_GOOD) {
            throw connect_failed(op, s.endpoint);
        }
        let_polls_wait(client.get());
        return client;
    }

    wiped password;
    if (!s.username.empty()) {
        password.text = read_password(s, op);
    }
    const client_identity identity = own_identity(s.pki_dir, op);
    // The server was just asked for its endpoints: it listens. Its answers, not a short poll,
    // wake the client during the handshake, in which the client would otherwise spin while the
    // server works out its half of the RSA.
    client_ptr client = secured_client(op, s, identity);
    planned chosen;
    plan_on(client.get(), op, s, chosen);

    // The endpoint and login are given, so that the client neither asks again nor picks
    // another; at the address the payload names, which a server may spell otherwise.
    UA_ClientConfig *config = UA_Client_getConfig(client.get());
    UA_String_clear(&chosen.endpoint.endpointUrl);
    chosen.endpoint.endpointUrl = UA_STRING_ALLOC(s.endpoint.c_str());
    UA_StatusCode status = UA_EndpointDescription_copy(&chosen.endpoint, &config->endpoint);
    status |= UA_UserTokenPolicy_copy(&chosen.endpoint.userIdentityTokens[chosen.login],
                                      &config->userTokenPolicy);
    config->securityMode = chosen.endpoint.securityMode;
    status |= UA_String_copy(&chosen.endpoint.securityPolicyUri, &config->securityPolicyUri);
    if (!s.username.empty()) {
        status |= UA_ClientConfig_setAuthenticationUsername(config, s.username.c_str(),
                                                            password.text.c_str());
    }
    if (status != UA_STATUSCODE_GOOD) {
        throw std::bad_alloc();
    }
    status = UA_Client_connect(client.get(), s.endpoint.c_str());
    if (status != UA_STATUSCODE_GOOD) {
        keep_polls_short(client.get());  // for the goodbye of UA_Client_delete
        throw connect_failed(op, s.endpoint, refusal_reason(status, s, identity));
    }
    return client;
}

}  // namespace velsarin
