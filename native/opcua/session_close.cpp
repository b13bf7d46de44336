// session_close: closes the session kept open for "endpoint" (the op's default endpoint when
// absent), if there is one; "closed" says whether there was.
#include "opcua/connection_settings.hpp"
#include "opcua/kept_session.hpp"
#include "opcua/session_ops.hpp"

namespace py = pybind11;

namespace velsarin {

void session_close(pipeline::Data &data) {
    py::bool_ closed(close_session(read_endpoint(data.payload, "session_close")));
    data.payload["closed"] = closed;
}

}  // namespace velsarin
