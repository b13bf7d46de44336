#include "opcua/certificate_uri.hpp"

#include <cstddef>

namespace velsarin {

namespace {

// The subject alternative name extension's object identifier, 2.5.29.17, as DER writes it.
const unsigned char san_oid[] = {0x06, 0x03, 0x55, 0x1D, 0x11};

// A DER element: its tag and where its content lies in the text.
struct element {
    unsigned char tag = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The element that starts at at, within [at, limit); false when its header or length runs past
// limit.
bool element_at(const std::string &der, std::size_t at, std::size_t limit, element &found) {
    if (at + 2 > limit) {
        return false;
    }
    found.tag = static_cast<unsigned char>(der[at]);
    std::size_t length = static_cast<unsigned char>(der[at + 1]);
    std::size_t begin = at + 2;
    if (length & 0x80) {
        const std::size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || begin + octets > limit) {
            return false;
        }
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) {
            length = (length << 8) | static_cast<unsigned char>(der[begin + i]);
        }
        begin += octets;
    }
    if (length > limit - begin) {
        return false;
    }
    found.begin = begin;
    found.end = begin + length;
    return true;
}

// After the extension's identifier: an optional "critical" flag, then an OCTET STRING holding
// the SEQUENCE of GeneralNames, where a URI is the context tag [6].
std::string uri_after_oid(const std::string &der, std::size_t at) {
    element e;
    if (!element_at(der, at, der.size(), e)) {
        return {};
    }
    if (e.tag == 0x01) {  // BOOLEAN critical
        if (!element_at(der, e.end, der.size(), e)) {
            return {};
        }
    }
    element names;
    if (e.tag != 0x04 || !element_at(der, e.begin, e.end, names) || names.tag != 0x30) {
        return {};
    }
    for (std::size_t next = names.begin; next < names.end;) {
        element name;
        if (!element_at(der, next, names.end, name)) {
            return {};
        }
        if (name.tag == 0x86) {
            return der.substr(name.begin, name.end - name.begin);
        }
        next = name.end;
    }
    return {};
}

}  // namespace

std::string certificate_uri(const std::string &der) {
    const std::string oid(reinterpret_cast<const char *>(san_oid), sizeof san_oid);
    for (std::size_t at = der.find(oid); at != std::string::npos; at = der.find(oid, at + 1)) {
        std::string uri = uri_after_oid(der, at + oid.size());
        if (!uri.empty()) {
            return uri;
        }
    }
    return {};
}

}  // namespace velsarin
