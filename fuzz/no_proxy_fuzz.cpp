// The proxy exemption list: no list or host crashes it; a "*" entry exempts
// every destination; and an IP-literal destination is exempt exactly when the
// list's address entries (classified here, independently) exempt it, so a
// name entry never exempts an address.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http/no_proxy.hpp"

namespace {

using trvx::fuzz::show;
using trvx::http::ExemptionList;

std::string trimLower(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(kSpace);
  std::string out(s.substr(a, b - a + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Whether an entry could stand for addresses: a block, a bracketed literal,
// a literal, or a literal with a port. Everything else is a name (or junk).
bool isAddressEntry(const std::string& e) {
  if (e.find('/') != std::string::npos || e.starts_with("[")) return true;
  if (trvx::http::parseIpLiteral(e)) return true;
  const size_t colon = e.rfind(':');
  return colon != std::string::npos &&
         trvx::http::parseIpLiteral(std::string_view(e).substr(0, colon)).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trvx::fuzz::Input in(data, size);
  const uint16_t port = static_cast<uint16_t>(in.byte() << 8 | in.byte());
  const std::string_view host = in.field();
  const std::string_view list = in.rest();

  const ExemptionList parsed = ExemptionList::parse(list);
  const bool exempt = parsed.exempts(host, port);

  FUZZ_CHECK(ExemptionList::parse(std::string(list) + ",*").exempts(host, port), show(list));
  FUZZ_CHECK(ExemptionList::parse(" * ," + std::string(list)).exempts(host, port), show(list));

  if (!trvx::http::parseIpLiteral(trimLower(host))) return 0;
  // Rebuild the list from its address entries up to the first "*".
  std::string addressesOnly;
  bool star = false;
  std::string_view rest = list;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view raw = rest.substr(0, comma);
    const std::string e = trimLower(raw);
    if (e == "*") {
      star = true;
      break;
    }
    if (!e.empty() && isAddressEntry(e)) addressesOnly += std::string(raw) + ",";
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const bool want = star || ExemptionList::parse(addressesOnly).exempts(host, port);
  FUZZ_CHECK(exempt == want,
             show(host) + " in " + show(list) + " (addresses: " + show(addressesOnly) + ")");
  return 0;
}
