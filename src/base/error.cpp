#include "base/error.hpp"

namespace corvantis {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

std::optional<Error> Error::cause() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
}

bool Error::is(const Error& target) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
        if (n == target.node_.get()) return true;
    }
    return false;
}

Error wrap(std::string_view format, const Error& cause) {
    std::string text;
    if (auto pos = format.find("%w"); pos != std::string_view::npos) {
        text.reserve(format.size() + cause.text().size());
        text.append(format.substr(0, pos)).append(cause.text()).append(format.substr(pos + 2));
    } else {
        text.append(format).append(": ").append(cause.text());
    }
    return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), cause.node_}));
}

}  // namespace corvantis
