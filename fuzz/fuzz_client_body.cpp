// The client's reading of an answer: the status line's reason phrase, the body as JSON,
// the message shown for it, and for a login or refresh answer the session it stores.
// Input: the first line is the status line, the rest the body.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/client_detail.h"
#include "config.h"
#include "fuzz_support.h"
#include "storage/storage.h"

namespace {

// Depth of `value`'s nesting, counted without recursion.
std::size_t depth_of(const api::Json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const api::Json*, std::size_t>> todo{{&value, 1}};
    while (!todo.empty()) {
        const auto [v, depth] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, depth);
        for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_private_app_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto eol = input.find('\n');
    const std::string_view status_line = input.substr(0, eol);
    const std::string body_text(eol == std::string_view::npos ? std::string_view()
                                                              : input.substr(eol + 1));

    const std::string reason = api::detail::reason_phrase(status_line);
    const auto body = api::detail::parse_body(body_text);
    if (body) {
        // A document nested deeper than the limit is refused before anything copies it
        // (the client copies look-up and list answers).
        if (depth_of(*body) > config::HTTP_MAX_JSON_DEPTH) std::abort();
        const api::Json copy = *body;
    }
    const std::string message = api::_msg_from_json(body, reason);
    if (message.empty() && !reason.empty()) std::abort();

    storage::clear_session();
    if (!api::detail::login_token_usable(body)) return 0;
    try {
        storage::apply_login_response(*body);
    } catch (const std::invalid_argument&) {
        // A login answer that cannot be stored is refused before anything is written.
        if (storage::is_authenticated()) std::abort();
        return 0;
    }
    // A usable token is a stored session.
    if (!storage::is_authenticated()) std::abort();
    const auto now = std::chrono::sys_days(std::chrono::year(2026) / 6 / 15);
    storage::needs_refresh(std::nullopt, now);
    return 0;
}
