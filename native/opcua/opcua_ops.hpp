// The op of the _ostrevan module. Hidden from the module's exported symbols: the host reaches
// it only through the pointer handed over at registration.
#pragma once

#include "host/pipeline.hpp"

namespace velsarin {

void opcua_ph_source_op(pipeline::Data &data);

}  // namespace velsarin
