// session_close: closes the session kept open for "endpoint" (the op's default endpoint when
// absent), if there is one; "closed" says whether there was.
#include "kept_session.hpp"
#include "meter_client.hpp"
#include "session_ops.hpp"

namespace py = pybind11;

namespace velsarin {

void session_close(pipeline::Data &data) {
    const meter_keys keys = read_meter_keys(data.payload, "session_close");
    py::bool_ closed(close_session(keys.endpoint));
    data.payload["closed"] = closed;
}

}  // namespace velsarin
