/*
 * Builds the head of an HTTP/1.1 request as one string. formatRequestHead writes the request line,
 * then passes each field through addField, and gets credentials from basicAuthorization, once for
 * the target's user information and once for the proxy. Values are written exactly as given, which
 * is why Request requires text without line breaks.
 */
#include "http/request.hpp"

#include "http/base64.hpp"

namespace trvx::http {
namespace {

constexpr std::string_view kHttpVersion = "HTTP/1.1";
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kAcceptEncoding = "gzip";
// Enough for the head of a request to a relay: built in one allocation.
constexpr std::size_t kHeadRoom = 512;

void addField(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  head += value;
  head += kCrlf;
}

}  // namespace

std::string basicAuthorization(std::string_view username, std::string_view password) {
  std::string credentials(username);
  credentials += ':';
  credentials += password;
  return "Basic " + base64Encode(credentials);
}

std::string formatRequestHead(const Request& request, std::size_t bodyRoom) {
  const Url& url = request.url;
  std::string head;
  head.reserve(kHeadRoom + bodyRoom);
  head += request.method;
  head += ' ';
  head += request.absoluteForm ? url.absoluteTarget() : url.requestTarget();
  head += ' ';
  head += kHttpVersion;
  head += kCrlf;
  addField(head, "Host", url.hostPort);
  addField(head, "User-Agent", kUserAgent);
  // Tests whether a length is present, not its value, so a length of zero still sends
  // "Content-Length: 0".
  if (request.contentLength)
    addField(head, "Content-Length", std::to_string(*request.contentLength));
  if (url.hasUserinfo)
    addField(head, "Authorization", basicAuthorization(url.username, url.password));
  if (request.contentType) addField(head, "Content-Type", *request.contentType);
  if (request.referer) addField(head, "Referer", *request.referer);
  addField(head, "Accept-Encoding", kAcceptEncoding);
  if (request.proxyCredentials) {
    addField(
        head, "Proxy-Authorization",
        basicAuthorization(request.proxyCredentials->username, request.proxyCredentials->password));
  }
  head += kCrlf;
  return head;
}

}  // namespace trvx::http
