/*
 * Checks how the end of a response body is found, and how the body is then read and, for gzip,
 * unpacked. The framing cases pass a made-up reply and a request method to decideFraming and
 * compare the outcome as one line of text. The reader cases go through readBody, which starts a
 * BodyReader, feeds it the input in pieces and puts fields, body, leftover bytes or error into one
 * line. That line must be the same however the input is cut. A last test sends at least 3 MiB of
 * text through the reader as chunked gzip.
 */
#include "http/body_framing.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "encoded_bodies.hpp"

namespace {

using trvx::http::BodyFraming;
using trvx::http::BodyReader;
using trvx::http::decideFraming;
using trvx::http::Framing;
using trvx::http::kDrainLimit;
using trvx::http::Response;
using trvx::testbodies::chunked;
using trvx::testbodies::gzip;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Fields stay a list of pairs in the given order, so a case can repeat a name or vary its case.
// The status text is just the code in digits, such as "404".
Response reply(int code, Fields fields) {
  Response r;
  r.version = "HTTP/1.1";
  r.statusCode = code;
  r.statusText = std::to_string(code);
  r.fields = std::move(fields);
  return r;
}

// Turns a framing decision or its error into text, so that a table can hold both kinds of outcome
// in one string. The length is shown only for kLength, the one kind where it takes part in the
// comparison.
std::string render(const trvx::Result<BodyFraming>& f) {
  if (!f) return "error " + f.error().message;
  switch (f->kind) {
    case Framing::kNone:
      return "none";
    case Framing::kLength:
      return "length " + std::to_string(f->length);
    case Framing::kChunked:
      return "chunked";
    case Framing::kUntilClose:
      return "until close";
  }
  // Reached only with a kind other than the four above. No case expects "?", so such a value fails
  // the test.
  return "?";
}

// The method belongs to the request and is not part of the reply, so each case names it
// separately; expected is in the form render gives.
struct FramingCase {
  const char* name;
  const char* method;
  int code;
  Fields fields;
  std::string expected;
};

// Has to stay in the namespace of FramingCase, where googletest looks it up; a failure then names
// the case.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class FramingTest : public testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, Decides) {
  const FramingCase& c = GetParam();
  EXPECT_EQ(render(decideFraming(reply(c.code, c.fields), c.method)), c.expected);
}

// Accepted lengths end at 9223372036854775807, which is 2^63 - 1; one more is refused.
// 99999999999999999999 does not fit 64 bits: wrapped round it would be 7766279631452241919, below
// the limit, so the overflow itself has to be noticed. Repeated lengths are compared by value, so
// "5" and "05" agree. The order of the rules shows where two apply: HEAD, 101, 204 and 304 mean no
// body even beside bad fields, and chunked wins over a Content-Length that is not even a number.
// Repeated Transfer-Encoding fields are joined with ", " and refused.
INSTANTIATE_TEST_SUITE_P(
    Table, FramingTest,
    testing::Values(
        FramingCase{"length", "POST", 200, {{"Content-Length", "42"}}, "length 42"},
        FramingCase{"length_zero", "POST", 200, {{"content-length", "0"}}, "length 0"},
        FramingCase{"length_leading_zeros", "GET", 200, {{"Content-Length", "007"}}, "length 7"},
        FramingCase{"length_largest",
                    "POST",
                    200,
                    {{"Content-Length", "9223372036854775807"}},
                    "length 9223372036854775807"},
        FramingCase{"length_too_large",
                    "POST",
                    200,
                    {{"Content-Length", "9223372036854775808"}},
                    R"(error bad Content-Length "9223372036854775808")"},
        FramingCase{"length_overflowing_64_bits",
                    "POST",
                    200,
                    {{"Content-Length", "99999999999999999999"}},
                    R"(error bad Content-Length "99999999999999999999")"},
        FramingCase{"length_equal_repeats",
                    "POST",
                    200,
                    {{"Content-Length", "5"}, {"CONTENT-LENGTH", "5"}, {"content-length", "05"}},
                    "length 5"},
        FramingCase{"length_conflict",
                    "POST",
                    200,
                    {{"Content-Length", "5"}, {"Content-Length", "6"}},
                    R"(error conflicting Content-Length "5" and "6")"},
        FramingCase{"length_list_in_one_field",
                    "POST",
                    200,
                    {{"Content-Length", "5, 5"}},
                    R"(error bad Content-Length "5, 5")"},
        FramingCase{"length_sign",
                    "POST",
                    200,
                    {{"Content-Length", "+5"}},
                    R"(error bad Content-Length "+5")"},
        FramingCase{"length_negative",
                    "POST",
                    200,
                    {{"Content-Length", "-1"}},
                    R"(error bad Content-Length "-1")"},
        FramingCase{"length_space_inside",
                    "POST",
                    200,
                    {{"Content-Length", "1 0"}},
                    R"(error bad Content-Length "1 0")"},
        FramingCase{"length_empty",
                    "POST",
                    200,
                    {{"Content-Length", ""}},
                    R"(error bad Content-Length "")"},
        FramingCase{"length_hex",
                    "POST",
                    200,
                    {{"Content-Length", "0x10"}},
                    R"(error bad Content-Length "0x10")"},
        FramingCase{"length_bad_second",
                    "POST",
                    200,
                    {{"Content-Length", "5"}, {"Content-Length", "five"}},
                    R"(error bad Content-Length "five")"},
        FramingCase{"no_length_reads_to_close", "POST", 200, {}, "until close"},
        FramingCase{"chunked", "POST", 200, {{"Transfer-Encoding", "chunked"}}, "chunked"},
        FramingCase{"chunked_any_case", "POST", 404, {{"transfer-encoding", "ChUnKeD"}}, "chunked"},
        FramingCase{"chunked_wins_over_length",
                    "POST",
                    200,
                    {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
                    "chunked"},
        FramingCase{"chunked_ignores_bad_length",
                    "POST",
                    200,
                    {{"Content-Length", "x"}, {"Transfer-Encoding", "chunked"}},
                    "chunked"},
        FramingCase{"transfer_gzip",
                    "POST",
                    200,
                    {{"Transfer-Encoding", "gzip"}},
                    R"(error unsupported transfer encoding: "gzip")"},
        FramingCase{"transfer_list",
                    "POST",
                    200,
                    {{"Transfer-Encoding", "gzip, chunked"}},
                    R"(error unsupported transfer encoding: "gzip, chunked")"},
        FramingCase{"transfer_twice",
                    "POST",
                    200,
                    {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
                    R"(error unsupported transfer encoding: "chunked, chunked")"},
        FramingCase{"transfer_identity",
                    "POST",
                    200,
                    {{"Transfer-Encoding", "identity"}},
                    R"(error unsupported transfer encoding: "identity")"},
        FramingCase{"transfer_quoted_with_escapes",
                    "POST",
                    200,
                    {{"Transfer-Encoding", "x\xff"}},
                    R"(error unsupported transfer encoding: "x\xff")"},
        FramingCase{"head_has_no_body",
                    "HEAD",
                    200,
                    {{"Content-Length", "5"}, {"Transfer-Encoding", "gzip"}},
                    "none"},
        FramingCase{"switching_protocols", "POST", 101, {{"Content-Length", "5"}}, "none"},
        FramingCase{"no_content", "POST", 204, {{"Content-Length", "bad"}}, "none"},
        FramingCase{"not_modified", "GET", 304, {{"Content-Length", "5"}}, "none"},
        FramingCase{"redirect_has_body", "POST", 302, {{"Content-Length", "5"}}, "length 5"}),
    [](const auto& info) { return std::string(info.param.name); });

// A length is drainable up to and including kDrainLimit: 2048 is, 2049 is not. Chunked and
// until-close bodies declare no length, so there is nothing to refuse them by beforehand, and they
// count as drainable.
TEST(Drain, DeclaredLengthDecidesWhetherARedirectBodyIsRead) {
  // The limit is spelled out as 2048 here, so changing kDrainLimit fails this line and has to be
  // done on purpose.
  EXPECT_EQ((BodyFraming{Framing::kLength, kDrainLimit}).declaredLength(),
            std::optional<std::uint64_t>(2048));
  EXPECT_TRUE((BodyFraming{Framing::kLength, kDrainLimit}).drainable());
  EXPECT_FALSE((BodyFraming{Framing::kLength, kDrainLimit + 1}).drainable());
  EXPECT_TRUE((BodyFraming{Framing::kLength, 0}).drainable());
  EXPECT_EQ((BodyFraming{Framing::kChunked, 0}).declaredLength(), std::nullopt);
  EXPECT_TRUE((BodyFraming{Framing::kChunked, 0}).drainable());
  EXPECT_TRUE((BodyFraming{Framing::kUntilClose, 0}).drainable());
  EXPECT_EQ((BodyFraming{Framing::kUntilClose, 0}).declaredLength(), std::nullopt);
}

// Reads a body: starts a reader for the reply, feeds input in pieces ending
// at the cut offsets, and when the body is not complete by then, ends the
// connection. Renders the fields left in the reply and the outcome.
std::string readBody(const char* method, Response resp, std::string_view input,
                     const std::vector<std::size_t>& cuts) {
  // start may remove fields from the reply it is given. resp is a copy, so the caller can use the
  // same reply again for the next way of cutting.
  auto started = BodyReader::start(resp, method);
  if (!started) return "start error " + started.error().message;
  // The reader lives inside started, which therefore has to stay in scope until the end of the
  // function.
  BodyReader& reader = started.value();
  std::string result = "fields";
  // Read after start on purpose: the line shows which fields the reader left, not those the case
  // put in.
  for (const auto& [n, v] : resp.fields) result += " {" + n + "=" + v + "}";
  result += ": ";
  std::string out;
  std::size_t start = 0;
  std::vector<std::size_t> ends = cuts;
  // The end of the input is the last cut, so without any cuts the whole input is one piece. The
  // cuts must be in ascending order: end - start is unsigned, and a cut before start would wrap
  // round and make substr return the rest of the input.
  ends.push_back(input.size());
  for (std::size_t end : ends) {
    // A body may end exactly at a cut. For "helloHTTP/1.1" with length 5 and a cut at 5, the first
    // piece completes the body and "HTTP/1.1" is never fed; fed as a whole, the reader takes 5 of
    // 13 bytes. Both ways leave start at 5 and so render the same rest.
    if (reader.complete()) break;
    const std::string_view piece = input.substr(start, end - start);
    // feed adds to out and returns how many bytes of the piece it used, which can be fewer than it
    // was given.
    const auto r = reader.feed(piece, out);
    // The bytes decoded before the error are left out of the line, since their number may depend
    // on how the input was cut.
    if (!r) return result + "error " + r.error().message;
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
    // cannot be used in a function that returns a string.
    EXPECT_LE(r.value(), piece.size());
    start += r.value();
    // Bytes are left over only at the end of the body.
    if (r.value() < piece.size()) {
      EXPECT_TRUE(reader.complete());
    }
  }
  // The body ended by its own framing, before the connection did. The bytes from start on belong
  // to whatever follows it and must come back untouched.
  if (reader.complete()) {
    return result + "complete [" + out + "] rest=[" + std::string(input.substr(start)) + "]";
  }
  // Stands for the peer closing the connection. This completes an until-close body, while a body
  // with a length or chunks that still lacks bytes fails with "unexpected EOF". The words "at end"
  // in the result tell this path from an error or completion during feed.
  const auto f = reader.finish();
  if (!f) {
    // Errors stick.
    EXPECT_FALSE(reader.finish().ok());
    return result + "error at end " + f.error().message;
  }
  EXPECT_TRUE(reader.complete());
  return result + "complete at end [" + out + "]";
}

// One reply with its body bytes. The input may run past the end of the body, to check that the
// reader stops in time.
struct ReaderCase {
  const char* name;
  const char* method;
  int code;
  Fields fields;
  std::string input;     // the bytes after the head, up to the end of the connection
  std::string expected;  // as readBody renders it
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class BodyReaderTest : public testing::TestWithParam<ReaderCase> {};

// Runs one case as a whole, cut in two at every offset, byte by byte, and in 30 random divisions.
// Comparing each run with the fixed text, rather than the runs with each other, also catches an
// error they share. ASSERT stops at the first division that fails, and its message says which one.
TEST_P(BodyReaderTest, SameResultHoweverSplit) {
  const ReaderCase& c = GetParam();
  const Response resp = reply(c.code, c.fields);
  ASSERT_EQ(readBody(c.method, resp, c.input, {}), c.expected) << "whole input";
  // Offsets 0 and size() are included, so the reader also meets an empty piece before or after the
  // input, which must change nothing.
  for (std::size_t i = 0; i <= c.input.size(); ++i) {
    ASSERT_EQ(readBody(c.method, resp, c.input, {i}), c.expected) << "split at " << i;
  }
  std::vector<std::size_t> everyByte;
  // Counting starts at 1 and compares with size() itself; for an empty input the loop does not
  // run, and readBody feeds a single empty piece.
  for (std::size_t i = 1; i < c.input.size(); ++i) everyByte.push_back(i);
  ASSERT_EQ(readBody(c.method, resp, c.input, everyByte), c.expected) << "one byte at a time";
  // The fixed seed gives the same cuts on each run with the same library, so a failing round can
  // be repeated.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<std::size_t> piece(1, 11);
  for (int round = 0; round < 30; ++round) {
    std::vector<std::size_t> cuts;
    // Steps are at least 1, so the cuts rise strictly, as readBody needs. Steps of 3, 11 and 4 on
    // a 16-byte input give cuts at 3 and 14, and the next position, 18, ends the loop.
    for (std::size_t at = piece(rng); at < c.input.size(); at += piece(rng)) cuts.push_back(at);
    ASSERT_EQ(readBody(c.method, resp, c.input, cuts), c.expected) << "random, round " << round;
  }
}

const std::string kJson = R"({"result":"delivered"})";
// kJson in one gzip member, made when the cases are registered.
std::string packed() { return gzip(kJson); }
// Taken from the real compressed size, so the cases do not depend on how well the compressor
// packs. They do need gzip to give the same bytes on each call, since input and expected text call
// packed separately.
std::string packedLength() { return std::to_string(packed().size()); }

// Bodies that are handed on as they came. A Content-Length of 0 and a 204 are complete before
// anything is fed, so the whole input is left as rest. An unknown coding such as br, or gzip
// listed in two fields, is not decoded and its fields stay, so the receiver can still tell what
// the bytes are. In chunked_cut_short the chunk itself is whole, but the closing zero-size chunk
// is missing, which is still an early end. A framing error shows up in start, before any field is
// rendered.
INSTANTIATE_TEST_SUITE_P(
    Identity, BodyReaderTest,
    testing::Values(
        ReaderCase{"length",
                   "POST",
                   200,
                   {{"Content-Length", "5"}},
                   "helloHTTP/1.1",
                   "fields {Content-Length=5}: complete [hello] rest=[HTTP/1.1]"},
        ReaderCase{"length_zero",
                   "POST",
                   200,
                   {{"Content-Length", "0"}},
                   "next",
                   "fields {Content-Length=0}: complete [] rest=[next]"},
        ReaderCase{"length_cut_short",
                   "POST",
                   200,
                   {{"Content-Length", "10"}},
                   "hello",
                   "fields {Content-Length=10}: error at end unexpected EOF"},
        ReaderCase{
            "until_close", "POST", 500, {}, "all of it\n", "fields: complete at end [all of it\n]"},
        ReaderCase{"until_close_empty", "POST", 200, {}, "", "fields: complete at end []"},
        ReaderCase{"head_request",
                   "HEAD",
                   200,
                   {{"Content-Length", "5"}},
                   "",
                   "fields {Content-Length=5}: complete [] rest=[]"},
        ReaderCase{"no_content_takes_nothing",
                   "POST",
                   204,
                   {},
                   "HTTP/1.1 200 OK",
                   "fields: complete [] rest=[HTTP/1.1 200 OK]"},
        ReaderCase{"chunked",
                   "POST",
                   200,
                   {{"Transfer-Encoding", "chunked"}},
                   chunked("hello world", 4) + "NEXT",
                   "fields {Transfer-Encoding=chunked}: complete [hello world] rest=[NEXT]"},
        ReaderCase{"chunked_cut_short",
                   "POST",
                   200,
                   {{"Transfer-Encoding", "chunked"}},
                   "5\r\nhello\r\n",
                   "fields {Transfer-Encoding=chunked}: error at end unexpected EOF"},
        ReaderCase{"chunked_bad",
                   "POST",
                   200,
                   {{"Transfer-Encoding", "chunked"}},
                   "5\r\nhelloXX0\r\n\r\n",
                   "fields {Transfer-Encoding=chunked}: error malformed chunked encoding: "
                   "missing line end after chunk data"},
        ReaderCase{
            "unknown_coding_passes_through",
            "POST",
            200,
            {{"Content-Encoding", "br"}, {"Content-Length", "4"}},
            "\x0b\x01\x80x",
            "fields {Content-Encoding=br} {Content-Length=4}: complete [\x0b\x01\x80x] rest=[]"},
        ReaderCase{"gzip_listed_twice_passes_through",
                   "POST",
                   200,
                   {{"Content-Encoding", "gzip"}, {"Content-Encoding", "gzip"}},
                   "raw",
                   "fields {Content-Encoding=gzip} {Content-Encoding=gzip}: complete at end [raw]"},
        ReaderCase{"framing_error",
                   "POST",
                   200,
                   {{"Content-Length", "1"}, {"Content-Length", "2"}},
                   "x",
                   R"(start error conflicting Content-Length "1" and "2")"}),
    [](const auto& info) { return std::string(info.param.name); });

// When a body is to be decoded, Content-Encoding and Content-Length disappear, as both describe
// the packed bytes; HEAD and 204 replies keep them. An empty body is accepted although it is no
// gzip stream. Where the framing ends too early for the gzip data, feed reports it; where the
// connection ends first, finish does. The damaged case changes the last byte of the trailer, the
// top byte of the unpacked size, which is 0 for the 22 bytes of kJson. Case names may repeat those
// in Identity, because the prefix keeps the test names apart.
INSTANTIATE_TEST_SUITE_P(
    Gzip, BodyReaderTest,
    testing::Values(
        ReaderCase{"with_length",
                   "POST",
                   200,
                   {{"Content-Type", "application/json"},
                    {"Content-Encoding", "gzip"},
                    {"Content-Length", packedLength()}},
                   packed() + "NEXT",
                   "fields {Content-Type=application/json}: complete [" + kJson + "] rest=[NEXT]"},
        ReaderCase{"upper_case_name",
                   "POST",
                   200,
                   {{"content-encoding", "GZIP"}, {"CONTENT-LENGTH", packedLength()}},
                   packed(),
                   "fields: complete [" + kJson + "] rest=[]"},
        ReaderCase{"chunked",
                   "POST",
                   200,
                   {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}},
                   chunked(packed(), 5),
                   "fields {Transfer-Encoding=chunked}: complete [" + kJson + "] rest=[]"},
        // Two faults: the chunk data is no gzip, and the chunk runs past its
        // size. The gzip fault comes first in the stream, so it is the one
        // reported, also when one piece brings both (found by fuzzing).
        ReaderCase{"chunked_no_gzip_then_bad_chunk",
                   "POST",
                   200,
                   {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}},
                   "5\r\nplainX\r\n0\r\n\r\n",
                   "fields {Transfer-Encoding=chunked}: error gzip: invalid header"},
        ReaderCase{"until_close",
                   "POST",
                   200,
                   {{"Content-Encoding", "Gzip"}},
                   packed(),
                   "fields: complete at end [" + kJson + "]"},
        ReaderCase{"multistream",
                   "POST",
                   200,
                   {{"Content-Encoding", "gzip"}},
                   gzip("part one, ") + gzip("part two", true),
                   "fields: complete at end [part one, part two]"},
        ReaderCase{"gzip_inside_gzip_decoded_once",
                   "POST",
                   200,
                   {{"Content-Encoding", "gzip"}},
                   gzip(packed()),
                   "fields: complete at end [" + packed() + "]"},
        ReaderCase{"empty_body_with_length",
                   "POST",
                   200,
                   {{"Content-Encoding", "gzip"}, {"Content-Length", "0"}},
                   "",
                   "fields: complete [] rest=[]"},
        ReaderCase{"empty_body_until_close",
                   "POST",
                   200,
                   {{"Content-Encoding", "gzip"}},
                   "",
                   "fields: complete at end []"},
        ReaderCase{"no_body_keeps_fields",
                   "POST",
                   204,
                   {{"Content-Encoding", "gzip"}},
                   "",
                   "fields {Content-Encoding=gzip}: complete [] rest=[]"},
        ReaderCase{"head_keeps_fields",
                   "HEAD",
                   200,
                   {{"Content-Encoding", "gzip"}, {"Content-Length", "40"}},
                   "",
                   "fields {Content-Encoding=gzip} {Content-Length=40}: complete [] rest=[]"},
        ReaderCase{
            "truncated_within_length",
            "POST",
            200,
            {{"Content-Encoding", "gzip"}, {"Content-Length", std::to_string(packed().size() - 3)}},
            packed().substr(0, packed().size() - 3) + "NEXT",
            "fields: error unexpected EOF"},
        ReaderCase{"truncated_within_chunked",
                   "POST",
                   200,
                   {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}},
                   chunked(packed().substr(0, 15), 4),
                   "fields {Transfer-Encoding=chunked}: error unexpected EOF"},
        ReaderCase{"truncated_until_close",
                   "POST",
                   200,
                   {{"Content-Encoding", "gzip"}},
                   packed().substr(0, packed().size() - 1),
                   "fields: error at end unexpected EOF"},
        ReaderCase{"length_cut_short",
                   "POST",
                   200,
                   {{"Content-Encoding", "gzip"}, {"Content-Length", packedLength()}},
                   packed().substr(0, 20),
                   "fields: error at end unexpected EOF"},
        ReaderCase{"damaged",
                   "POST",
                   200,
                   {{"Content-Encoding", "gzip"}},
                   packed().substr(0, packed().size() - 1) + "\x7f",
                   "fields: error gzip: checksum error"},
        ReaderCase{"not_gzip_at_all",
                   "POST",
                   200,
                   {{"Content-Encoding", "gzip"}},
                   "plain text",
                   "fields: error gzip: invalid header"}),
    [](const auto& info) { return std::string(info.param.name); });

// The cases above are small; here the reader has to carry its chunk and gzip state over many
// pieces and produce megabytes of output.
TEST(BodyReaderLarge, GzipBodyInConnectionSizedPieces) {
  std::string plain;
  // 3u << 20 is 3145728 bytes. The counter makes each line different, so lost, doubled or swapped
  // parts show up in the comparison.
  for (int i = 0; plain.size() < (3u << 20); ++i) plain += "line " + std::to_string(i) + "\n";
  // Hides the function packed for the rest of this test.
  const std::string packed = gzip(plain);
  Response resp = reply(200, {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}});
  // start takes the reply by reference and may change its fields, so it needs a named object.
  auto started = BodyReader::start(resp, "POST");
  ASSERT_TRUE(started.ok());
  const std::string wire = chunked(packed, 8000);
  std::string out;
  // Moves on by the full piece size without looking at the count feed returns. That works because
  // nothing follows the body, so the reader should use each piece up; bytes it left would be
  // skipped and out would no longer match. The last substr is cut to what remains.
  for (std::size_t at = 0; at < wire.size(); at += 16384) {
    const auto r = started->feed(std::string_view(wire).substr(at, 16384), out);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  // Complete without a call to finish, because the chunked framing marks its own end.
  EXPECT_TRUE(started->complete());
  EXPECT_EQ(out, plain);
}

}  // namespace
