// Which node id texts may be handed to open62541's node id parser. Pure C++ with no interpreter
// or library types, so that it can be exercised (fuzzed) on its own.
#pragma once

#include <string>

namespace velsarin {

// Why a text is kept from the parser. The parser of open62541 1.4 reads the numbers of a node id
// into a 32-bit accumulator that wraps without a word and then narrows the namespace index to 16
// bits, so that "ns=65538;i=6012" and "ns=2;i=4294973308" both come back as ns=2;i=6012 with a
// good status, and it reads "i=" without digits as 0. It also takes a C string, which ends at the
// first NUL. All other syntax is left to the parser itself.
enum class node_id_text_fault {
    none,                     // may be parsed
    nul_character,            // a NUL anywhere in the text
    namespace_out_of_range,   // "ns=" index above 65535
    identifier_out_of_range,  // "i=" identifier above 4294967295
    identifier_empty,         // "i=" with no digits
};

// The first fault of text, judged on the whole text; numbers by their value, so that leading
// zeros are no fault and no run of digits is too long to judge.
node_id_text_fault node_id_text_fault_of(const std::string &text);

inline bool node_id_text_is_usable(const std::string &text) {
    return node_id_text_fault_of(text) == node_id_text_fault::none;
}

}  // namespace velsarin
