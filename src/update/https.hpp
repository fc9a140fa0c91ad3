// The update client's HTTPS GET: certificates checked against a trust store and the host name, one
// request per connection, a redirect refused, the body streamed to the caller. Blocking: the request
// runs its own event loop on the calling thread and ends when the context does. Internal to update.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "update/update.hpp"

namespace corvantis::update {

struct GetHandlers {
    // The status of the answer, once, before any body piece; an error ends the request with it.
    std::function<Status(int status)> head;
    // The body in pieces as they arrive; an error ends the request with it.
    std::function<Status(std::string_view piece)> body;
    // The length the answer declares, when it declares one, after `head`; may be empty.
    std::function<Status(std::uint64_t length)> length;
};

// Errors of the handlers come back unchanged; the transport's own are English technical texts.
Status httpsGet(const Ctx& ctx, const Transport& transport, const Url& url, const GetHandlers& handlers);

}  // namespace corvantis::update
