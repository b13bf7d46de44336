// The ops of the _session module. Hidden from the module's exported symbols: the host reaches
// them only through the pointers handed over at registration.
#pragma once

#include "host/pipeline.hpp"

namespace velsarin {

void session_ph_source(pipeline::Data &data);
void session_close(pipeline::Data &data);

// Connects the session that session_ph_source would sample payload's meter on, unless it is
// open, without reading anything. Throws as the op would when it cannot.
void session_open_ahead(const pybind11::dict &payload);

}  // namespace velsarin
