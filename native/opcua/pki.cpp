/*
 * Keeps an OPC UA client's certificates in a folder tree on disk. own_identity makes the folders,
 * takes a file lock, has make_identity create a pair when neither half exists, and then loads both
 * halves from disk, so a new pair and one put there by hand pass the same checks.
 * trusted_certificates and write_rejected take no lock and make no folders; they rely on trusted/
 * and rejected/ being there already. New files are put in place by write_whole, and the system
 * errors it and the other helpers report become a std::runtime_error that begins with the op's
 * name.
 */
#include "opcua/pki.hpp"

#include "opcua/certificate_uri.hpp"

#include <open62541/plugin/create_certificate.h>
#include <open62541/plugin/log.h>

#include <pybind11/pybind11.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace py = pybind11;

namespace velsarin {

namespace {

// Five years: a plant's client should not stop connecting after the library default's one.
const UA_UInt16 certificate_days = 1825;
// Both constants are UA_UInt16 because make_identity passes them in variants tagged
// UA_TYPES_UINT16; type and tag have to change together.
const UA_UInt16 key_bits = 2048;

// The error number is a parameter because clean-up such as unlink can overwrite errno before the
// message is built.
std::runtime_error failure(const std::string &op, const std::string &what, int error) {
    return std::runtime_error(op + ": " + what + ": " + std::strerror(error));
}

// A file descriptor closed with its owner.
class descriptor {
   public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same number twice, and by the second time that number may belong to
    // another open file.
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    int get() const {
        return fd_;
    }

   private:
    int fd_;
};

// An existing folder counts as success, which also lets several workers start at once. Only the
// last level is made, so the parent must exist. The mode is narrowed by the umask and does not
// change a folder that is already there.
void make_folder(const std::string &path, mode_t mode, const std::string &op) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        throw failure(op, "cannot make the folder " + path, errno);
    }
}

// stat follows symbolic links, so a link to a certificate kept elsewhere counts as present and a
// dangling one as absent.
bool exists(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

std::string read_bytes(const std::string &path, const std::string &op) {
    descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw failure(op, "cannot read " + path, errno);
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw failure(op, "cannot read " + path, errno);
        }
        // Zero bytes is the end of the file. A 10000-byte file typically arrives as 8192, then
        // 1808, then 0.
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// Writes bytes to path whole or not at all: a temporary file beside it, synced, then renamed
// over it, so that no reader ever finds half a key or certificate.
void write_whole(const std::string &path, const UA_ByteString &bytes, mode_t mode,
                 const std::string &op) {
    // The process id keeps workers on one host from writing the same temporary file. It stands in
    // the target's own folder because rename cannot cross file systems.
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    {
        // The mode applies only when open creates the file, and rename carries it over to path, so
        // a new key is closed to other users from its first byte.
        descriptor fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (fd.get() < 0) {
            throw failure(op, "cannot write " + path, errno);
        }
        std::size_t written = 0;
        while (written < bytes.length) {
            const ssize_t put = write(fd.get(), bytes.data + written, bytes.length - written);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                // Saved before unlink, which may set errno itself.
                const int error = errno;
                unlink(temporary.c_str());
                throw failure(op, "cannot write " + path, error);
            }
            written += static_cast<std::size_t>(put);
        }
        // Synced before the rename; otherwise a crash could leave the final name on a file whose
        // contents never reached the disk.
        if (fsync(fd.get()) != 0) {
            const int error = errno;
            unlink(temporary.c_str());
            throw failure(op, "cannot write " + path, error);
        }
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        throw failure(op, "cannot write " + path, error);
    }
}

std::string host_name() {
    // The array is zeroed and its last byte is withheld from gethostname, so a name cut to fit
    // still ends in a NUL.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

// The made certificate is announced on the interpreter's standard error, where a run's other
// messages go, since a server administrator has to be given it.
void announce(const std::string &path) {
    // This calls into Python, so the caller must hold the interpreter lock. A failing write
    // raises, but the pair is already on disk by then.
    py::module_::import("sys").attr("stderr").attr("write")(
        "velsarin: made the OPC UA client certificate " + path +
        "; a server that checks its clients must be given it to trust\n");
}

void make_identity(const std::string &cert_path, const std::string &key_path,
                   const std::string &op) {
    // For a host called meter1 the URI is urn:meter1:velsarin. It goes into the alternative names
    // below, where own_identity looks for it when it reads the certificate back.
    const std::string host = host_name();
    const std::string uri = "urn:" + host + ":velsarin";
    // The library reads each name up to a NUL beyond its length: the names are given as C
    // strings that outlive the call.
    std::string subject_text[] = {"O=velsarin", "CN=velsarin@" + host};
    std::string alt_text[] = {"DNS:" + host, "URI:" + uri};
    UA_String subject[2];
    UA_String alt_names[2];
    for (int i = 0; i < 2; ++i) {
        subject[i] = UA_STRING(const_cast<char *>(subject_text[i].c_str()));
        alt_names[i] = UA_STRING(const_cast<char *>(alt_text[i].c_str()));
    }

    // The variants keep pointers to these locals and copy nothing, so both must live until
    // UA_CreateCertificate returns, and the map must not be cleared as if it owned them.
    UA_UInt16 days = certificate_days;
    UA_UInt16 bits = key_bits;
    UA_KeyValuePair pairs[2];
    pairs[0].key = UA_QUALIFIEDNAME(0, const_cast<char *>("expires-in-days"));
    UA_Variant_setScalar(&pairs[0].value, &days, &UA_TYPES[UA_TYPES_UINT16]);
    pairs[1].key = UA_QUALIFIEDNAME(0, const_cast<char *>("key-size-bits"));
    UA_Variant_setScalar(&pairs[1].value, &bits, &UA_TYPES[UA_TYPES_UINT16]);
    UA_KeyValueMap params = {2, pairs};

    // The library wants a logger; what it would say is in the status.
    UA_Logger silent = {[](void *, UA_LogLevel, UA_LogCategory, const char *, va_list) {}, nullptr,
                        nullptr};
    owned_bytes key;
    owned_bytes certificate;
    const UA_StatusCode status =
        UA_CreateCertificate(&silent, subject, 2, alt_names, 2, UA_CERTIFICATEFORMAT_DER, &params,
                             key.out(), certificate.out());
    if (status != UA_STATUSCODE_GOOD) {
        throw std::runtime_error(
            op + ": cannot make a client certificate: " + UA_StatusCode_name(status));
    }
    // The key first: a certificate is only ever found with its key beside it.
    write_whole(key_path, key.get(), 0600, op);
    write_whole(cert_path, certificate.get(), 0644, op);
    announce(cert_path);
}

// The match is case-sensitive and needs something before the ending: plant.der passes, while
// plant.DER and a bare .pem do not.
bool certificate_file(const std::string &name) {
    auto ends_with = [&name](const char *tail) {
        const std::size_t n = std::strlen(tail);
        return name.size() > n && name.compare(name.size() - n, n, tail) == 0;
    };
    return ends_with(".der") || ends_with(".pem");
}

}  // namespace

owned_bytes::owned_bytes(const std::string &bytes) {
    if (UA_ByteString_allocBuffer(&bytes_, bytes.size()) != UA_STATUSCODE_GOOD) {
        throw std::bad_alloc();
    }
    // Empty input has nothing to copy, and the buffer pointer is then not one to write through.
    if (!bytes.empty()) {
        std::memcpy(bytes_.data, bytes.data(), bytes.size());
    }
}

owned_bytes &owned_bytes::operator=(owned_bytes &&other) noexcept {
    // Without this test a self-move would free the buffer and then keep it. Resetting other below
    // leaves each buffer with one owner.
    if (this != &other) {
        UA_ByteString_clear(&bytes_);
        bytes_ = other.bytes_;
        UA_ByteString_init(&other.bytes_);
    }
    return *this;
}

client_identity own_identity(const std::string &pki_dir, const std::string &op) {
    make_folder(pki_dir, 0755, op);
    const std::string own = pki_dir + "/own";
    make_folder(own, 0700, op);
    make_folder(pki_dir + "/trusted", 0755, op);
    make_folder(pki_dir + "/rejected", 0755, op);

    // Workers of one plant share the folder: one makes the certificate, the others wait for it.
    descriptor lock(open((own + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
        throw failure(op, "cannot lock " + own, errno);
    }
    // Waits for any other holder. The lock goes when the descriptor closes, on return or throw, so
    // the checks, the making and both reads are one step to other callers of this function.
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw failure(op, "cannot lock " + own, errno);
        }
    }
    const std::string cert_path = own + "/cert.der";
    const std::string key_path = own + "/key.der";
    // Checked only under the lock; before it, two workers could both find nothing and each make a
    // pair.
    const bool has_cert = exists(cert_path);
    const bool has_key = exists(key_path);
    // Half a pair is refused rather than completed, so a key or certificate someone put here is
    // not overwritten.
    if (has_cert != has_key) {
        throw std::runtime_error(
            op + ": " + own + " holds " +
            (has_cert ? "cert.der but no key.der" : "key.der but no cert.der") +
            ": put in the other half of the pair, or remove it to have a new "
            "pair made");
    }
    if (!has_cert) {
        make_identity(cert_path, key_path, op);
    }

    client_identity identity;
    const std::string der = read_bytes(cert_path, op);
    identity.application_uri = certificate_uri(der);
    if (identity.application_uri.empty()) {
        throw std::runtime_error(op + ": " + cert_path +
                                 " names no application URI (a URI among its subject alternative "
                                 "names), which OPC UA servers check");
    }
    identity.certificate = owned_bytes(der);
    // The test below compares with char literals, which match whether char is signed or not; the
    // plain number 0x82 would not match where it is signed.
    const std::string key = read_bytes(key_path, op);
    // What open62541 1.4 takes for a key begins as DER (a SEQUENCE of two length bytes) or as
    // PEM; it leaks its copy of anything else, on every connect that tries it.
    if (key.size() < 2 || !((key[0] == '\x30' && key[1] == '\x82') || key[0] == '-')) {
        throw std::runtime_error(op + ": " + key_path + " is not a private key (DER or PEM)");
    }
    identity.key = owned_bytes(key);
    identity.certificate_path = cert_path;
    return identity;
}

std::vector<owned_bytes> trusted_certificates(const std::string &pki_dir, const std::string &op) {
    const std::string folder = pki_dir + "/trusted";
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.c_str()), &closedir);
    if (!dir) {
        throw failure(op, "cannot read the folder " + folder, errno);
    }
    std::vector<owned_bytes> found;
    // The entry is valid only until the next readdir, so its name is used at once. Certificates
    // come in directory order, unsorted, and one matching entry that cannot be read fails the
    // whole call.
    while (const dirent *entry = readdir(dir.get())) {
        if (certificate_file(entry->d_name)) {
            found.emplace_back(read_bytes(folder + "/" + entry->d_name, op));
        }
    }
    return found;
}

// A second certificate under the same name replaces the first. The .der ending is what lets
// trusted_certificates pick the file up once it is moved to trusted/.
std::string write_rejected(const std::string &pki_dir, const std::string &name,
                           const UA_ByteString &certificate, const std::string &op) {
    const std::string path = pki_dir + "/rejected/" + name + ".der";
    write_whole(path, certificate, 0644, op);
    return path;
}

}  // namespace velsarin
