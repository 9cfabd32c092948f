// The settings header, written from awkward values, must give each back unchanged.
#include "build_settings.h"

#include <cstdio>
#include <string_view>

namespace {

int check(const char* name, std::string_view got, std::string_view want) {
    if (got == want) return 0;
    std::fprintf(stderr, "%s: got [%.*s], want [%.*s]\n", name, static_cast<int>(got.size()),
                 got.data(), static_cast<int>(want.size()), want.data());
    return 1;
}

}  // namespace

int main() {
    int failed = 0;
    failed += check("base URL", STATION_API_BASE_URL, "https://asistencia.example.edu/\"a\\b");
    failed += check("CA file", STATION_API_CA_FILE, "C:\\Certificados\\Año 2026\\raíz.pem");
    failed += check("proxy", STATION_HTTP_PROXY, "http://usuario:cl\"ave@proxy.example.edu:3128");
    failed += check("version", STATION_VERSION, "1.2.3");
    failed += check("source dir", STATION_SOURCE_DIR, "C:\\fuentes\\estación");
    failed += check("binary dir", STATION_BINARY_DIR, "D:\\build\\x");
    return failed == 0 ? 0 : 1;
}
