#pragma once
// A shared library opened when the station first calls into it instead of at start. The
// dynamic loader maps, relocates and initialises every library an executable names, and
// all of theirs, before main: libcurl alone brings some 25 (TLS, Kerberos, LDAP, SSH,
// ...) that the login window never uses. On Linux the station's executable names
// neither libcurl nor libxlsxwriter; small definitions of the functions it calls
// (api/curl_on_first_use.cpp, services/xlsxwriter_on_first_use.cpp) open the library
// here on the first call and pass each call on. Tests and other systems link the
// libraries as usual. Any thread may call.

#include <mutex>
#include <string>

namespace support {

class FirstUseLibrary {
public:
    // `soname`: the library's file name as the loader looks it up ("libcurl.so.4").
    explicit FirstUseLibrary(const char* soname) : _soname(soname) {}
    FirstUseLibrary(const FirstUseLibrary&) = delete;
    FirstUseLibrary& operator=(const FirstUseLibrary&) = delete;

    // The address of the function `name`, the library being opened by the first call
    // (a failed opening is not tried again). Throws std::runtime_error naming the library
    // when it or the function cannot be found.
    void* function(const char* name);

private:
    const char* _soname;
    std::once_flag _opening;
    void* _handle = nullptr;
    std::string _error;
};

// function(name) as a pointer to the function type F (for example decltype(curl_easy_init)).
template <typename F>
F* first_use_function(FirstUseLibrary& library, const char* name) {
    return reinterpret_cast<F*>(library.function(name));
}

}  // namespace support
