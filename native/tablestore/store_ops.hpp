// The ops of the _store module. Hidden from the module's exported symbols: the host reaches
// them only through the pointers handed over at registration.
#pragma once

#include "host/pipeline.hpp"

namespace velsarin {

void store_checkpoint(pipeline::Data &data);
void store_sql(pipeline::Data &data);
void store_close(pipeline::Data &data);

}  // namespace velsarin
