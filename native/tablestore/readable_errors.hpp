// DuckDB's exceptions carry their type and message as a JSON object in what():
// {"exception_type":"IO","exception_message":"Cannot open file ...",...}. The table store's ops
// give them to the host as DuckDB's own clients show them.
#pragma once

#include "host/pipeline.hpp"

#include <stdexcept>
#include <string>

namespace velsarin {

// "IO Error: Cannot open file ...", or "Error: ..." for the type Unknown, with NUL bytes written
// as \0. Any other text (not UTF-8, not JSON, not such an object) stays as it is.
std::string readable_message(const char *text);

// The op, its DuckDB errors rethrown as std::runtime_error with readable_message. What the host
// maps to a Python type of its own (a Python error, a cast error, an invalid argument) passes
// as it is.
template <pipeline::op_fn op>
void with_readable_errors(pipeline::Data &data) {
    try {
        op(data);
    } catch (const pybind11::error_already_set &) {
        throw;
    } catch (const pybind11::cast_error &) {
        throw;
    } catch (const std::invalid_argument &) {
        throw;
    } catch (const std::exception &error) {
        throw std::runtime_error(readable_message(error.what()));
    }
}

}  // namespace velsarin
