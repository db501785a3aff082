#include "e2e_support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace trvx::e2e {

ProcessResult runExited(const ProcessSpec& spec) {
  auto r = runProcess(spec);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  if (!r.ok()) return {};
  EXPECT_TRUE(r->exited) << "killed by signal " << r->termSignal;
  return std::move(r.value());
}

ProcessResult runExited(std::vector<std::string> args, std::vector<std::string> env) {
  ProcessSpec spec;
  spec.path = kNotifyBinary;
  spec.argv = std::move(args);
  spec.env = std::move(env);
  return runExited(spec);
}

ProcessResult runAt(const std::string& address, std::vector<std::string> args,
                    std::vector<std::string> env) {
  env.push_back("TRVX_ADDRESS=" + address);
  return runExited(std::move(args), std::move(env));
}

std::string gzipped(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const std::regex& readFailureLogLine() {
  static const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  return kLogLine;
}

std::string logLineCause(const std::string& err) {
  std::smatch m;
  if (!std::regex_match(err, m, readFailureLogLine())) return "not a log line: " + err;
  return m[1];
}

std::string normalized(std::string request) {
  const std::string stamp = "\r\n\r\n{\"timestamp\":";
  const size_t at = request.find(stamp);
  if (at == std::string::npos) return request;
  const size_t digits = at + stamp.size();
  for (size_t i = digits; i < digits + 10 && i < request.size(); ++i) {
    if (request[i] < '0' || request[i] > '9') return request;
    request[i] = 'T';
  }
  return request;
}

std::vector<std::string> normalized(std::vector<std::string> requests) {
  for (std::string& r : requests) r = normalized(std::move(r));
  return requests;
}

testnet::Script answers(const std::vector<std::string>& replies) {
  using testnet::Step;
  testnet::Script script;
  for (const std::string& reply : replies) {
    script.push_back(Step::readRequest());
    script.push_back(Step::send(reply));
  }
  script.push_back(Step::holdOpen());
  return script;
}

}  // namespace trvx::e2e
