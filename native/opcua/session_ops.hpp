// The ops of the _session module. Hidden from the module's exported symbols: the host reaches
// them only through the pointers handed over at registration.
#pragma once

#include "host/pipeline.hpp"

namespace velsarin {

void session_ph_source(pipeline::Data &data);
void session_close(pipeline::Data &data);

}  // namespace velsarin
