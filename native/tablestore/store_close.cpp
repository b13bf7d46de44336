// store_close: closes the store that "duckdb_path" names, if this process holds it open, so
// that the file is free for other processes; "closed" says whether it was open.
#include "host/payload.hpp"
#include "tablestore/kept_open.hpp"
#include "tablestore/store_ops.hpp"

#include <stdexcept>

namespace py = pybind11;

namespace velsarin {

void store_close(pipeline::Data &data) {
    if (!data.payload.contains("duckdb_path")) {
        throw std::runtime_error("store_close requires payload['duckdb_path']");
    }
    const std::string path = pipeline::text(data.payload["duckdb_path"]);
    py::bool_ closed(close_store(path));
    data.payload["closed"] = closed;
}

}  // namespace velsarin
