#include "http/http_types.hpp"

#include <algorithm>

#include "signaling/signaling.hpp"

namespace corvantis::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool headerNameEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
    for (const auto& f : fields_) {
        if (headerNameEqual(f.name, name)) return std::string_view(f.value);
    }
    return std::nullopt;
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
    fields_.push_back({std::string(name), std::string(value)});
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return headerNameEqual(f.name, name); });
}

HttpResponse toHttp(const signaling::Response& r) {
    HttpResponse res;
    res.status = r.status;
    for (const auto& [name, value] : r.headers) res.headers.add(name, value);
    res.body = r.body;
    return res;
}

HttpResponse errorResponse(int status, std::string_view text) { return toHttp(signaling::Error(status, text)); }

}  // namespace corvantis::http
