// certificate_uri (opcua/certificate_uri.hpp) over any bytes, under the address and undefined
// behaviour sanitizers: it reads no byte outside the text however lengths lie, and what it finds
// is a run of the text. A subject alternative name extension written here in front of the bytes
// gives back the URI written into it, whatever follows.
#include "opcua/certificate_uri.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void fail(const char *what, std::size_t size) {
    std::fprintf(stderr, "fuzz_certificate_uri: %s (input of %zu bytes)\n", what, size);
    std::abort();
}

// A DER length: short form below 128, else the long form in as few bytes as it takes.
std::string der_length(std::size_t length) {
    if (length < 0x80) {
        return std::string(1, static_cast<char>(length));
    }
    std::string bytes;
    for (std::size_t rest = length; rest != 0; rest >>= 8) {
        bytes.insert(bytes.begin(), static_cast<char>(rest & 0xFF));
    }
    return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

std::string element(unsigned char tag, const std::string &content) {
    return std::string(1, static_cast<char>(tag)) + der_length(content.size()) + content;
}

// The extension: its identifier, an OCTET STRING holding the SEQUENCE of one URI name.
std::string san_with(const std::string &uri) {
    return std::string("\x06\x03\x55\x1D\x11", 5) +
           element(0x04, element(0x30, element(0x86, uri)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string found = velsarin::certificate_uri(text);
    if (!found.empty() && text.find(found) == std::string::npos) {
        fail("the URI found is no run of the text", size);
    }
    // The first half as a URI, in an extension ahead of the second half.
    const std::string uri = text.substr(0, size / 2);
    if (!uri.empty() && velsarin::certificate_uri(san_with(uri) + text.substr(size / 2)) != uri) {
        fail("the URI of a well-formed extension was not given back", size);
    }
    return 0;
}
