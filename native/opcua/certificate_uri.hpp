// The application URI an OPC UA certificate was issued for. Pure C++ over the certificate's DER
// bytes, so that it can be exercised (fuzzed) on its own.
#pragma once

#include <string>

namespace velsarin {

// The first URI among the subject alternative names of the DER certificate der; empty when it
// has none or der is no certificate that can be read so far.
std::string certificate_uri(const std::string &der);

}  // namespace velsarin
