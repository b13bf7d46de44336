// The flenmor host's native part: the registration capsule, the op registry and the call that
// runs one op on a payload dict.
#include "host/pipeline.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Registered ops in registration order. A name registered again keeps its place and takes the
// new function. Names and functions belong to modules that are never unloaded.
std::vector<std::pair<std::string, pipeline::op_fn>> &registry() {
    static std::vector<std::pair<std::string, pipeline::op_fn>> ops;
    return ops;
}

void register_op_c_api(const char *name, pipeline::op_fn fn) {
    auto &ops = registry();
    for (auto &entry : ops) {
        if (entry.first == name) {
            entry.second = fn;
            return;
        }
    }
    ops.emplace_back(name, fn);
}

pipeline::op_fn find_op(const std::string &name) {
    for (const auto &entry : registry()) {
        if (entry.first == name) {
            return entry.second;
        }
    }
    throw py::key_error("no op registered under the name '" + name + "'");
}

py::list registered() {
    py::list names;
    for (const auto &entry : registry()) {
        names.append(entry.first);
    }
    return names;
}

// Raises a Python exception of type with text. An op's text may hold bytes that are not UTF-8
// (a path given as bytes): they are shown as \xNN escapes rather than losing the whole message,
// which is what a plain conversion of the text would do.
[[noreturn]] void raise(PyObject *type, const std::string &text) {
    auto message = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
        text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
    if (!message) {
        throw py::error_already_set();
    }
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// Runs one op on the payload dict, in place. Errors thrown by the op reach Python as:
// a pending Python error as itself, a cast error as TypeError, an invalid argument as
// ValueError and every other exception as RuntimeError with its text, as the op wrote it.
void call(const std::string &name, py::dict payload) {
    pipeline::op_fn op = find_op(name);
    pipeline::Data data{std::move(payload)};
    try {
        op(data);
    } catch (py::error_already_set &) {
        throw;
    } catch (const py::cast_error &e) {
        raise(PyExc_TypeError, e.what());
    } catch (const std::invalid_argument &e) {
        raise(PyExc_ValueError, e.what());
    } catch (const std::exception &e) {
        raise(PyExc_RuntimeError, e.what());
    }
}

}  // namespace

PYBIND11_MODULE(_host, m) {
    m.doc() = "flenmor host: op registry and runner";
    m.attr("_register_op_capsule") = py::reinterpret_steal<py::capsule>(PyCapsule_New(
        reinterpret_cast<void *>(&register_op_c_api), pipeline::register_op_capsule_name, nullptr));
    m.def("registered", &registered, "The registered op names, in registration order.");
    m.def("call", &call, py::arg("name"), py::arg("payload"),
          "Run the op registered under name on the payload dict, changing it in place.");
}
