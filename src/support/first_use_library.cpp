#include "support/first_use_library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace support {

void* FirstUseLibrary::function(const char* name) {
    std::call_once(_opening, [this] {
        // RTLD_LOCAL: the library's own dependencies stay out of the station's symbol
        // look-ups, as they were out of them before it was opened.
        _handle = ::dlopen(_soname, RTLD_NOW | RTLD_LOCAL);
        if (_handle == nullptr) {
            const char* why = ::dlerror();
            _error = why != nullptr ? why : "";
        }
    });
    if (_handle == nullptr)
        throw std::runtime_error("No se pudo cargar la biblioteca " + std::string(_soname) + ": " +
                                 _error);
    void* address = ::dlsym(_handle, name);
    if (address == nullptr)
        throw std::runtime_error("La biblioteca " + std::string(_soname) + " no tiene la función " +
                                 name);
    return address;
}

}  // namespace support
