// The ops of the _drovakis module. Hidden from the module's exported symbols: the host reaches
// them only through the pointers handed over at registration.
#pragma once

#include "host/pipeline.hpp"

namespace velsarin {

void duckdb_checkpoint_cpp(pipeline::Data &data);
void duckdb_sql_cpp(pipeline::Data &data);

}  // namespace velsarin
