// How ops read values from a payload dict: the lookup among candidate keys and the conversion
// rules of docs/ops.md ("Reading payload values"). The only code that reaches into pybind11's
// casters (pybind11::detail), so that a change there is met in this file alone.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pipeline {

namespace detail {

// value through pybind11's caster for T with implicit conversion on; nothing when the caster
// refuses it. Python errors raised by the value itself (a generator that raises) propagate.
template <typename T>
std::optional<T> loaded(pybind11::handle value) {
    pybind11::detail::make_caster<T> caster;
    if (!caster.load(value, true)) {
        return std::nullopt;
    }
    return pybind11::detail::cast_op<T &&>(std::move(caster));
}

}  // namespace detail

// The value under the first of keys that the payload contains, whatever it holds (None
// included): a later key is not consulted. Nothing when the payload contains none of them.
inline std::optional<pybind11::object> value_under(const pybind11::dict &payload,
                                                   std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        pybind11::str name(key);
        if (payload.contains(name)) {
            return pybind11::object(payload[name]);
        }
    }
    return std::nullopt;
}

// The string rule: a str as UTF-8, bytes and bytearray byte for byte. Anything else, None and a
// str that is not encodable as UTF-8 included, throws pybind11::cast_error.
inline std::string text(pybind11::handle value) {
    return pybind11::cast<std::string>(value);
}

// text() of the value under the first of keys present; fallback only when none is present, so
// that a present value that is refused throws rather than falling back.
inline std::string text_or(const pybind11::dict &payload, std::initializer_list<const char *> keys,
                           const std::string &fallback) {
    if (std::optional<pybind11::object> value = value_under(payload, keys)) {
        return text(*value);
    }
    return fallback;
}

// The list rule: a sequence other than str/bytes, or a drained generator, set, frozenset, dict
// view, map or zip, with every element by the number rule. Nothing when it is refused, also
// when a single element is.
inline std::optional<std::vector<double>> number_list(pybind11::handle value) {
    return detail::loaded<std::vector<double>>(value);
}

// The number rule: a float, int or bool, or anything with __float__ or __index__; NaN and the
// infinities as they are. Nothing for str, bytes, None, containers, complex and ints too large
// for a double.
inline std::optional<double> number(pybind11::handle value) {
    return detail::loaded<double>(value);
}

// The integer rule, 32-bit: an int, bool or object with __index__, other numbers through int()
// (which truncates). Nothing for a float (5.0 included), str, None and ints out of range.
inline std::optional<int> integer(pybind11::handle value) {
    return detail::loaded<int>(value);
}

}  // namespace pipeline
