#include "ph_meter_sim_security.hpp"

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/create_certificate.h>
#include <open62541/plugin/pki_default.h>
#include <open62541/server_config_default.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ph_meter_sim {

const char application_uri[] = "urn:marlesk:ph-meter-sim";

namespace {

namespace fs = std::filesystem;

struct secure_policy {
    const char *name;
    const char *uri;
    UA_StatusCode (*add)(UA_ServerConfig *, const UA_ByteString *, const UA_ByteString *);
};

// The policies that are secure today; the older Basic128Rsa15 and Basic256 are left out, as
// open62541 leaves them out of its own secure configuration.
const secure_policy secure_policies[] = {
    {"Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
     &UA_ServerConfig_addSecurityPolicyBasic256Sha256},
    {"Aes128_Sha256_RsaOaep", "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
     &UA_ServerConfig_addSecurityPolicyAes128Sha256RsaOaep},
    {"Aes256_Sha256_RsaPss", "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss",
     &UA_ServerConfig_addSecurityPolicyAes256Sha256RsaPss},
};

const secure_policy &policy_named(const std::string &name) {
    const auto found = std::find_if(std::begin(secure_policies), std::end(secure_policies),
                                    [&](const secure_policy &p) { return name == p.name; });
    return *found;  // the names were checked by parse_args
}

// A file descriptor, closed with this.
struct descriptor {
    int fd;
    explicit descriptor(int opened) : fd(opened) {}
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    ~descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// A byte string that open62541 allocated, wiped and freed with this.
struct owned_bytes {
    UA_ByteString value = UA_BYTESTRING_NULL;
    owned_bytes() = default;
    owned_bytes(const owned_bytes &) = delete;
    owned_bytes &operator=(const owned_bytes &) = delete;
    ~owned_bytes() {
        if (value.data != nullptr) {
            UA_ByteString_memZero(&value);
        }
        UA_ByteString_clear(&value);
    }
    std::string bytes() const {
        return std::string(reinterpret_cast<const char *>(value.data), value.length);
    }
};

// A certificate verification (trust list) of open62541's, cleared with this.
struct verification {
    UA_CertificateVerification value{};
    verification() = default;
    verification(const verification &) = delete;
    verification &operator=(const verification &) = delete;
    ~verification() {
        if (value.clear != nullptr) {
            value.clear(&value);
        }
    }
};

// bytes as an open62541 byte string (or string), borrowed: open62541 copies what it keeps.
UA_ByteString view(const std::string &bytes) {
    UA_ByteString b;
    b.length = bytes.size();
    b.data = reinterpret_cast<UA_Byte *>(const_cast<char *>(bytes.data()));
    return b;
}

UA_String text(const char *chars) {
    return UA_STRING(const_cast<char *>(chars));
}

std::string system_reason() {
    return std::strerror(errno);
}

// Writes bytes to a new file at path with mode; never replaces one.
void write_new_file(const fs::path &path, const std::string &bytes, mode_t mode) {
    const descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file.fd < 0) {
        throw setup_error("cannot create " + path.string() + ": " + system_reason());
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = write(file.fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno != EINTR) {
            throw setup_error("cannot write " + path.string() + ": " + system_reason());
        }
        done += written > 0 ? static_cast<std::size_t>(written) : 0;
    }
}

void make_folder(const fs::path &folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder)) {
        throw setup_error("cannot make the folder " + folder.string() + ": " +
                          (error ? error.message() : std::string("a file is in the way")));
    }
}

// A self-signed certificate that is no CA (the trust lists of open62541 and others refuse a CA
// as a peer), valid for ten years, so that a kept PKI folder keeps working.
void make_certificate(const fs::path &certificate_path, const fs::path &key_path,
                      const UA_Logger *logger) {
    const UA_String subject[] = {text("CN=ph_meter_sim"), text("O=Marlesk simulated meters")};
    // open62541 takes each value up to its NUL, hence C strings only.
    const std::string uri = std::string("URI:") + application_uri;
    const UA_String alternative_names[] = {text("DNS:localhost"), text("IP:127.0.0.1"),
                                           text(uri.c_str())};
    UA_UInt16 key_bits = 2048;
    UA_UInt16 days = 3650;
    UA_KeyValuePair options[2];
    options[0].key = UA_QUALIFIEDNAME(0, const_cast<char *>("key-size-bits"));
    UA_Variant_setScalar(&options[0].value, &key_bits, &UA_TYPES[UA_TYPES_UINT16]);  // borrowed
    options[1].key = UA_QUALIFIEDNAME(0, const_cast<char *>("expires-in-days"));
    UA_Variant_setScalar(&options[1].value, &days, &UA_TYPES[UA_TYPES_UINT16]);
    UA_KeyValueMap parameters = {2, options};

    owned_bytes key;
    owned_bytes certificate;
    const UA_StatusCode status = UA_CreateCertificate(
        logger, subject, std::size(subject), alternative_names, std::size(alternative_names),
        UA_CERTIFICATEFORMAT_DER, &parameters, &key.value, &certificate.value);
    if (status != UA_STATUSCODE_GOOD) {
        throw setup_error(std::string("could not make a certificate: ") +
                          UA_StatusCode_name(status));
    }
    write_new_file(key_path, key.bytes(), 0600);
    write_new_file(certificate_path, certificate.bytes(), 0644);
}

// Whether bytes are a certificate (DER or PEM) that a trust list can hold.
bool is_certificate(const std::string &bytes) {
    verification check;
    const UA_ByteString certificate = view(bytes);
    return UA_CertificateVerification_Trustlist(&check.value, &certificate, 1, nullptr, 0, nullptr,
                                                0) == UA_STATUSCODE_GOOD;
}

// Whether the certificate names uri, as open62541 checks its own at start-up.
bool carries_uri(const std::string &bytes, const char *uri) {
    verification check;
    if (UA_CertificateVerification_Trustlist(&check.value, nullptr, 0, nullptr, 0, nullptr, 0) !=
        UA_STATUSCODE_GOOD) {
        return false;
    }
    const UA_ByteString certificate = view(bytes);
    const UA_String wanted = text(uri);
    return check.value.verifyApplicationURI(&check.value, &certificate, &wanted) ==
           UA_STATUSCODE_GOOD;
}

// The key in DER, whether it was given in DER or PEM; an encrypted key cannot be used. Bytes
// that begin as neither are refused here: open62541 1.4 leaks its copy of them.
std::string key_in_der(const std::string &bytes, const fs::path &path) {
    const bool der_or_pem =
        bytes.size() > 1 && ((bytes[0] == '\x30' && bytes[1] == '\x82') || bytes[0] == '-');
    owned_bytes der;
    if (!der_or_pem || UA_PKI_decryptPrivateKey(view(bytes), UA_BYTESTRING_NULL, &der.value) !=
                           UA_STATUSCODE_GOOD) {
        throw setup_error(path.string() + " is not a private key without a password");
    }
    return der.bytes();
}

// The *.der files of folder, by name.
std::vector<fs::path> der_files(const fs::path &folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".der" && entry.is_regular_file()) {
            found.push_back(entry.path());
        }
    }
    if (error) {
        throw setup_error("cannot list " + folder.string() + ": " + error.message());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The default access control also offers logins with a user certificate; the simulator's
// logins are the anonymous one and those of --user. open62541 starts no server without any
// login, so with neither the certificate login stays, and nobody is trusted for it.
void drop_certificate_logins(UA_AccessControl &access) {
    const auto begin = access.userTokenPolicies;
    const auto end = begin + access.userTokenPoliciesSize;
    const bool others = std::any_of(begin, end, [](const UA_UserTokenPolicy &policy) {
        return policy.tokenType != UA_USERTOKENTYPE_CERTIFICATE;
    });
    if (!others) {
        return;
    }
    std::size_t kept = 0;
    for (UA_UserTokenPolicy *policy = begin; policy != end; ++policy) {
        if (policy->tokenType == UA_USERTOKENTYPE_CERTIFICATE) {
            UA_UserTokenPolicy_clear(policy);
        } else {
            access.userTokenPolicies[kept++] = *policy;
        }
    }
    access.userTokenPoliciesSize = kept;
}

// Logins: anonymous unless refused, and the user names of logins. With a token_policy the
// access control makes one token of each kind rather than one per security policy, which every
// endpoint would list; the server gives each endpoint's tokens that endpoint's own policy.
UA_StatusCode set_logins(UA_ServerConfig &config, bool anonymous, const std::vector<login> &logins,
                         const UA_ByteString *token_policy) {
    std::vector<UA_UsernamePasswordLogin> table;
    for (const login &l : logins) {
        table.push_back({view(l.user), view(l.password)});  // copied by the access control
    }
    const UA_StatusCode status =
        UA_AccessControl_default(&config, anonymous, token_policy, table.size(), table.data());
    if (status == UA_STATUSCODE_GOOD) {
        drop_certificate_logins(config.accessControl);
    }
    return status;
}

}  // namespace

std::vector<std::string> policy_names() {
    std::vector<std::string> names;
    for (const secure_policy &p : secure_policies) {
        names.emplace_back(p.name);
    }
    return names;
}

std::string read_file(const std::string &path) {
    const descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        throw setup_error("cannot read " + path + ": " + system_reason());
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(file.fd, buffer, sizeof(buffer));
        if (got == 0) {
            return content;
        }
        if (got < 0 && errno != EINTR) {
            throw setup_error("cannot read " + path + ": " + system_reason());
        }
        content.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
}

credentials load_pki(const std::string &pki_dir, const UA_Logger *logger) {
    const fs::path own = fs::path(pki_dir) / "own";
    const fs::path trusted = fs::path(pki_dir) / "trusted";
    make_folder(own);
    make_folder(trusted);
    std::error_code error;
    const fs::path own_folder = fs::canonical(own, error);
    if (error) {
        throw setup_error("cannot find " + own.string() + ": " + error.message());
    }
    const fs::path certificate_path = own_folder / "cert.der";
    const fs::path key_path = own_folder / "key.der";
    const bool has_certificate = fs::exists(certificate_path);
    const bool has_key = fs::exists(key_path);
    if (!has_certificate && !has_key) {
        make_certificate(certificate_path, key_path, logger);
    } else if (has_certificate != has_key) {
        throw setup_error(own_folder.string() + " has " + (has_key ? "key.der" : "cert.der") +
                          " but not " + (has_key ? "cert.der" : "key.der") +
                          ": give both or neither");
    }

    credentials c;
    c.certificate_path = certificate_path.string();
    c.certificate = read_file(c.certificate_path);
    if (!is_certificate(c.certificate)) {
        throw setup_error(c.certificate_path + " is not a certificate");
    }
    if (!carries_uri(c.certificate, application_uri)) {
        throw setup_error(c.certificate_path + " does not name the simulator's application URI " +
                          application_uri + " (a subject alternative name URI)");
    }
    c.key = key_in_der(read_file(key_path.string()), key_path);
    for (const fs::path &path : der_files(trusted)) {
        c.trusted.push_back(read_file(path.string()));
        if (!is_certificate(c.trusted.back())) {
            throw setup_error(path.string() + " is not a certificate");
        }
    }
    return c;
}

UA_StatusCode configure_secured(UA_ServerConfig &config, const settings &s, const credentials &c) {
    UA_StatusCode status = UA_ServerConfig_setBasics_withPort(&config, s.port);
    if (status != UA_STATUSCODE_GOOD) {
        return status;
    }
    // open62541 refuses to start unless its certificate names this URI.
    UA_String_clear(&config.applicationDescription.applicationUri);
    const UA_String uri = text(application_uri);
    status = UA_String_copy(&uri, &config.applicationDescription.applicationUri);

    // The clients' certificates are checked when they open a secure channel. At a session,
    // only the client's application URI is checked against its certificate, and user
    // certificates (the one login that may be left, see drop_certificate_logins) are trusted
    // for nobody.
    std::vector<UA_ByteString> trusted;
    for (const std::string &certificate : c.trusted) {
        trusted.push_back(view(certificate));
    }
    if (status == UA_STATUSCODE_GOOD) {
        status = UA_CertificateVerification_Trustlist(&config.secureChannelPKI, trusted.data(),
                                                      trusted.size(), nullptr, 0, nullptr, 0);
    }
    if (status == UA_STATUSCODE_GOOD) {
        status = UA_CertificateVerification_Trustlist(&config.sessionPKI, nullptr, 0, nullptr, 0,
                                                      nullptr, 0);
    }

    // The None policy stays for discovery alone (securityPolicyNoneDiscoveryOnly): a client
    // learns the endpoints, and the server's certificate, over an unsecured channel first.
    const UA_ByteString certificate = view(c.certificate);
    const UA_ByteString key = view(c.key);
    if (status == UA_STATUSCODE_GOOD) {
        status = UA_ServerConfig_addSecurityPolicyNone(&config, &certificate);
    }
    for (const std::string &name : s.policies) {
        const secure_policy &policy = policy_named(name);
        if (status == UA_STATUSCODE_GOOD) {
            status = policy.add(&config, &certificate, &key);
        }
        for (const UA_MessageSecurityMode mode :
             {UA_MESSAGESECURITYMODE_SIGN, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT}) {
            if (status == UA_STATUSCODE_GOOD) {
                status = UA_ServerConfig_addEndpoint(&config, text(policy.uri), mode);
            }
        }
    }
    config.securityPolicyNoneDiscoveryOnly = true;
    // A password travels only encrypted: never over a None channel.
    config.allowNonePolicyPassword = false;
    if (status != UA_STATUSCODE_GOOD) {
        return status;
    }
    const UA_ByteString token_policy =
        UA_STRING(const_cast<char *>(policy_named(s.policies[0]).uri));
    return set_logins(config, s.anonymous, s.logins, &token_policy);
}

UA_StatusCode refuse_anonymous(UA_ServerConfig &config) {
    return set_logins(config, false, {}, nullptr);
}

}  // namespace ph_meter_sim
