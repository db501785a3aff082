// Prints the functions trvx-notify looks up with dlsym in the libraries it
// loads at run time, one "SONAME FUNCTION" a line, from the very lists the
// loaders resolve (net/openssl_loader.hpp, http/idna.hpp, http/gzip.hpp).
// The build writes its output to bound-functions.txt, from which
// packaging/loaded-library-deps derives the packages' dependencies on those
// libraries: no linker sees them, so nothing else would.
#include <cstdio>

#include "http/gzip.hpp"
#include "http/idna.hpp"
#include "tls/openssl_loader.hpp"

namespace {

void print(const char* soname, const char* function) { std::printf("%s %s\n", soname, function); }

}  // namespace

int main() {
#define TRVX_PRINT_SSL(name) print(trvx::tls::kLibSsl, #name);
#define TRVX_PRINT_CRYPTO(name) print(trvx::tls::kLibCrypto, #name);
#define TRVX_PRINT_IDN2(name) print(trvx::http::kLibIdn2, #name);
#define TRVX_PRINT_ZLIB(name) print(trvx::http::kLibZ, #name);
  TRVX_LIBSSL_FUNCTIONS(TRVX_PRINT_SSL)
  TRVX_LIBCRYPTO_FUNCTIONS(TRVX_PRINT_CRYPTO)
  TRVX_LIBIDN2_FUNCTIONS(TRVX_PRINT_IDN2)
  TRVX_ZLIB_FUNCTIONS(TRVX_PRINT_ZLIB)
  return std::fflush(stdout) == 0 ? 0 : 1;
}
