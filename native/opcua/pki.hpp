// The client's folder of certificates, laid out as OPC UA applications conventionally keep it:
// own/ holds the client's certificate and key, trusted/ the server certificates it trusts and
// rejected/ those it refused, for a user to look at and move to trusted/.
#pragma once

#include <open62541/types.h>

#include <string>
#include <vector>

namespace velsarin {

// A ByteString of the client library's, freed with its owner.
class owned_bytes {
   public:
    owned_bytes() = default;
    explicit owned_bytes(const std::string &bytes);
    ~owned_bytes() {
        UA_ByteString_clear(&bytes_);
    }
    owned_bytes(owned_bytes &&other) noexcept : bytes_(other.bytes_) {
        UA_ByteString_init(&other.bytes_);
    }
    owned_bytes &operator=(owned_bytes &&other) noexcept;
    owned_bytes(const owned_bytes &) = delete;
    owned_bytes &operator=(const owned_bytes &) = delete;

    const UA_ByteString &get() const {
        return bytes_;
    }
    UA_ByteString *out() {
        return &bytes_;
    }

   private:
    UA_ByteString bytes_ = UA_BYTESTRING_NULL;
};

struct client_identity {
    owned_bytes certificate;  // DER
    owned_bytes key;
    std::string application_uri;  // the URI the certificate was issued for
    std::string certificate_path;
};

// The client's certificate and key from pki_dir/own/cert.der and own/key.der, made there on
// first use (a self-signed certificate for this host and velsarin's application URI, the key
// readable by its owner only), in which case a line naming the certificate, which a server
// that checks its clients must be given, goes to standard error. Makes the folders own/,
// trusted/ and rejected/ when missing. Throws std::runtime_error "<op>: ..." when the folder
// cannot be used.
client_identity own_identity(const std::string &pki_dir, const std::string &op);

// The certificates in pki_dir/trusted/ (files ending in .der or .pem), none when it is empty.
std::vector<owned_bytes> trusted_certificates(const std::string &pki_dir, const std::string &op);

// Writes certificate to pki_dir/rejected/<name>.der and returns its path.
std::string write_rejected(const std::string &pki_dir, const std::string &name,
                           const UA_ByteString &certificate, const std::string &op);

}  // namespace velsarin
