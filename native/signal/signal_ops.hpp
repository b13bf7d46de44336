// The ops of the _melquerin module. Hidden from the module's exported symbols: the host
// reaches them only through the pointers handed over at registration.
#pragma once

#include "host/pipeline.hpp"

namespace velsarin {

void fifo_window_buffer_op(pipeline::Data &data);
void average_op(pipeline::Data &data);
void csv_sink_op(pipeline::Data &data);

}  // namespace velsarin
