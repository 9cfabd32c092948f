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
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    static auto* const f = real<decltype(curl_easy_setopt)>("curl_easy_setopt");
    std::va_list args;
    va_start(args, option);
    CURLcode rc = CURLE_OK;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = f(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = f(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = f(handle, option, va_arg(args, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = f(handle, option, va_arg(args, curl_off_t));
    } else {
        rc = f(handle, option, va_arg(args, void*));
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
    CURLSHcode rc = CURLSHE_OK;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE:
            rc = f(share, option, va_arg(args, int));
            break;
        case CURLSHOPT_LOCKFUNC:
        case CURLSHOPT_UNLOCKFUNC:
            rc = f(share, option, va_arg(args, AnyFunction));
            break;
        default:
            rc = f(share, option, va_arg(args, void*));
            break;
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
