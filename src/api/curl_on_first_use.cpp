// The libcurl functions the client (and its tests) call, for an executable that does not name
// libcurl: each opens libcurl on its first call (support/first_use_library.h) and passes the call
// on. Linked into the station on Linux in place of libcurl itself.

// The definitions below are the functions themselves, not the type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "support/first_use_library.h"

namespace {

support::FirstUseLibrary& curl_library() {
    static support::FirstUseLibrary library(STATION_CURL_SONAME);
    return library;
}

template <typename F>
F* real(const char* name) {
    return support::first_use_function<F>(curl_library(), name);
}

using AnyFunction = void (*)();

// The one argument that follows `option` in `args`, read as a T and passed on to `f`.
template <typename T, typename F, typename Handle, typename Option>
auto pass_on(F* f, Handle* handle, Option option, std::va_list& args) {
    const T value = va_arg(args, T);
    return f(handle, option, value);
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    static auto* const f = real<decltype(curl_global_init)>("curl_global_init");
    return f(flags);
}

curl_version_info_data* curl_version_info(CURLversion version) {
    static auto* const f = real<decltype(curl_version_info)>("curl_version_info");
    return f(version);
}

CURL* curl_easy_init() {
    static auto* const f = real<decltype(curl_easy_init)>("curl_easy_init");
    return f();
}

// libcurl reads exactly one argument after the option, of the type that the option's
// number range names (CURLOPTTYPE_*): it is read here as that type and passed on so.
// The arguments start after an enum, as in libcurl's own definition; its values are ints.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    static auto* const f = real<decltype(curl_easy_setopt)>("curl_easy_setopt");
    std::va_list args;
    va_start(args, option);
    using Setopt = decltype(curl_easy_setopt);
    CURLcode rc = CURLE_OK;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = pass_on<long, Setopt>(f, handle, option, args);
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT || option >= CURLOPTTYPE_BLOB) {
        rc = pass_on<void*, Setopt>(f, handle, option, args);  // objects, texts, lists, blobs
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = pass_on<AnyFunction, Setopt>(f, handle, option, args);
    } else {
        rc = pass_on<curl_off_t, Setopt>(f, handle, option, args);
    }
    va_end(args);
    return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
    static auto* const f = real<decltype(curl_easy_perform)>("curl_easy_perform");
    return f(handle);
}

// Every piece of information is written through the one pointer that follows.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    static auto* const f = real<decltype(curl_easy_getinfo)>("curl_easy_getinfo");
    std::va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return f(handle, info, out);
}

void curl_easy_reset(CURL* handle) {
    static auto* const f = real<decltype(curl_easy_reset)>("curl_easy_reset");
    f(handle);
}

void curl_easy_cleanup(CURL* handle) {
    static auto* const f = real<decltype(curl_easy_cleanup)>("curl_easy_cleanup");
    f(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    static auto* const f = real<decltype(curl_easy_strerror)>("curl_easy_strerror");
    return f(code);
}

CURLSH* curl_share_init() {
    static auto* const f = real<decltype(curl_share_init)>("curl_share_init");
    return f();
}

// libcurl reads an int for what to share or stop sharing, a function for the lock
// callbacks and a pointer for their data.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    static auto* const f = real<decltype(curl_share_setopt)>("curl_share_setopt");
    std::va_list args;
    va_start(args, option);
    using Setopt = decltype(curl_share_setopt);
    CURLSHcode rc = CURLSHE_OK;
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
        rc = pass_on<int, Setopt>(f, share, option, args);
    } else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC) {
        rc = pass_on<AnyFunction, Setopt>(f, share, option, args);
    } else {
        rc = pass_on<void*, Setopt>(f, share, option, args);
    }
    va_end(args);
    return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    static auto* const f = real<decltype(curl_share_cleanup)>("curl_share_cleanup");
    return f(share);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    static auto* const f = real<decltype(curl_slist_append)>("curl_slist_append");
    return f(list, text);
}

void curl_slist_free_all(curl_slist* list) {
    static auto* const f = real<decltype(curl_slist_free_all)>("curl_slist_free_all");
    f(list);
}

}  // extern "C"
