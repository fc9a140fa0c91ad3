// Strict JSON records. A record lists its members once, in wire order, through an ADL function
//
//     struct Disconnect { std::string session; };
//     inline constexpr auto jsonFields(const Disconnect*) {
//         return std::tuple{signaling::field("session", &Disconnect::session)};
//     }
//
// and then decodes strictly (an object whose every member the record has, each of the member's JSON
// type) and encodes with every member written in that order. Member types: std::string, bool,
// integers (whole JSON numbers within the type's range), floating point, std::optional, std::vector,
// std::map<std::string, T>, Json (any value), other records, and types with their own ADL
// `Status jsonDecode(const Json&, T&)` / `Json jsonEncode(const T&)`. A record may add an ADL
// `Status jsonValidate(const T&)` that runs after its members are decoded.
//
// As in the exchange rules, null for a member (or for the whole record) leaves its value as it was.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace corvantis::signaling {

// Ordered: members are written in the order a record lists them.
using Json = nlohmann::ordered_json;

template <class C, class M>
struct Field {
    std::string_view name;
    M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
    return {name, member};
}

template <class T>
concept JsonRecord = requires(const T* p) { jsonFields(p); };

template <class T>
concept CustomJsonDecode = requires(const Json& j, T& v) {
    { jsonDecode(j, v) } -> std::same_as<Status>;
};

template <class T>
concept CustomJsonEncode = requires(const T& v) {
    { jsonEncode(v) } -> std::convertible_to<Json>;
};

template <class T>
concept ValidatedRecord = requires(const T& v) {
    { jsonValidate(v) } -> std::same_as<Status>;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

inline corvantis::Error typeError(std::string_view path, std::string_view want) {
    return corvantis::Error("json: " + std::string(path.empty() ? "value" : path) + " is not " + std::string(want));
}

inline std::string memberPath(std::string_view path, std::string_view name) {
    return path.empty() ? std::string(name) : std::string(path) + "." + std::string(name);
}

template <class T>
Status decode(const Json& j, T& out, std::string_view path);

template <class T>
Status decodeRecord(const Json& j, T& out, std::string_view path) {
    if (j.is_null()) return {};
    if (!j.is_object()) return typeError(path, "an object");
    auto fields = jsonFields(static_cast<const T*>(nullptr));
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        bool known = false;
        Status status;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    if (known || fd.name != key) return;
                    known = true;
                    status = decode(it.value(), out.*(fd.member), memberPath(path, key));
                };
                (one(f), ...);
            },
            fields);
        if (!known) return corvantis::Error("json: unknown member \"" + memberPath(path, key) + "\"");
        if (!status) return status;
    }
    if constexpr (ValidatedRecord<T>) return jsonValidate(std::as_const(out));
    return {};
}

template <class T>
Status decode(const Json& j, T& out, std::string_view path) {
    if constexpr (CustomJsonDecode<T>) {
        if (j.is_null()) return {};
        return jsonDecode(j, out);
    } else if constexpr (std::is_same_v<T, Json>) {
        out = j;
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (j.is_null()) return {};
        if (!j.is_string()) return typeError(path, "a string");
        out = j.template get_ref<const std::string&>();
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        if (j.is_null()) return {};
        if (!j.is_boolean()) return typeError(path, "a boolean");
        out = j.template get<bool>();
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        if (j.is_null()) return {};
        if (j.is_number_unsigned()) {
            auto v = j.template get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return typeError(path, "in range");
            out = static_cast<T>(v);
            return {};
        }
        if (j.is_number_integer()) {
            auto v = j.template get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0) return typeError(path, "in range");
                if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                    return typeError(path, "in range");
                }
            } else {
                if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                    return typeError(path, "in range");
                }
            }
            out = static_cast<T>(v);
            return {};
        }
        return typeError(path, "a whole number");
    } else if constexpr (std::is_floating_point_v<T>) {
        if (j.is_null()) return {};
        if (!j.is_number()) return typeError(path, "a number");
        out = j.template get<T>();
        return {};
    } else if constexpr (IsOptional<T>::value) {
        if (j.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type v{};
        if (out) v = *out;
        if (auto s = decode(j, v, path); !s) return s;
        out = std::move(v);
        return {};
    } else if constexpr (IsVector<T>::value) {
        if (j.is_null()) {
            out.clear();
            return {};
        }
        if (!j.is_array()) return typeError(path, "an array");
        T items;
        items.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
            typename T::value_type v{};
            if (auto s = decode(j[i], v, std::string(path) + "[" + std::to_string(i) + "]"); !s) return s;
            items.push_back(std::move(v));
        }
        out = std::move(items);
        return {};
    } else if constexpr (IsStringMap<T>::value) {
        if (j.is_null()) {
            out.clear();
            return {};
        }
        if (!j.is_object()) return typeError(path, "an object");
        T items;
        for (auto it = j.begin(); it != j.end(); ++it) {
            typename T::mapped_type v{};
            if (auto s = decode(it.value(), v, memberPath(path, it.key())); !s) return s;
            items[it.key()] = std::move(v);
        }
        out = std::move(items);
        return {};
    } else if constexpr (JsonRecord<T>) {
        return decodeRecord(j, out, path);
    } else {
        static_assert(sizeof(T) == 0, "no JSON decoding for this type: add jsonFields or jsonDecode");
    }
}

template <class T>
Json encode(const T& v) {
    if constexpr (CustomJsonEncode<T>) {
        return jsonEncode(v);
    } else if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
        return Json(v);
    } else if constexpr (IsOptional<T>::value) {
        return v ? encode(*v) : Json(nullptr);
    } else if constexpr (IsVector<T>::value) {
        Json arr = Json::array();
        for (const auto& item : v) arr.push_back(encode(item));
        return arr;
    } else if constexpr (IsStringMap<T>::value) {
        Json obj = Json::object();
        for (const auto& [k, item] : v) obj[k] = encode(item);
        return obj;
    } else if constexpr (JsonRecord<T>) {
        Json obj = Json::object();
        std::apply([&](const auto&... f) { ((obj[std::string(f.name)] = encode(v.*(f.member))), ...); },
                   jsonFields(static_cast<const T*>(nullptr)));
        return obj;
    } else {
        static_assert(sizeof(T) == 0, "no JSON encoding for this type: add jsonFields or jsonEncode");
    }
}

}  // namespace detail

// Strict decoding of a parsed value into `out`; on failure `out` is unchanged and the error says
// which member failed (a technical English text, for logs).
template <class T>
Status fromJSON(const Json& j, T& out) {
    T tmp = out;
    if (auto s = detail::decode(j, tmp, ""); !s) return s;
    out = std::move(tmp);
    return {};
}

template <class T>
Json toJSON(const T& value) {
    return detail::encode(value);
}

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string dumpJSON(const Json& value);

// Parses exactly one JSON value with nothing but white space around it, nested at most 10000 deep.
Result<Json> parseJSON(std::string_view text);

}  // namespace corvantis::signaling
