/*
 * Checks the exact bytes a finished ResponseWriter frames into, with the Date value masked. Each
 * test builds a writer and passes it through Frame. Frame calls Finish with a ReplyTo holding
 * version, HEAD and client keep-alive, then FrameReply, and reports the wire along with whether
 * the connection stays open. The cases cover how the body size against the reply buffer picks
 * Content-Length, chunking or close-delimited framing. They also cover the Connection header per
 * version, HEAD replies, and the ResponseWriter rule that headers and status freeze at the first
 * status or write.
 */
#include "internal/http/protocol/reply_framer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/http/api/error_reply.hpp"
#include "tests/support/e2e.hpp"

namespace http {
namespace {

// wire has the Date value masked to "<date>"; open is the reply's keep_alive() after Finish.
struct Framed {
  std::string wire;
  bool open;
};

// A default ReplyTo frames as HTTP/1.1 with the client keeping the connection, as the expected
// status lines and open flags show.
Framed Frame(const ResponseWriter& writer, ReplyTo to = {}) {
  const Reply reply = writer.Finish(to);
  std::string out;
  FrameReply(reply, out);
  return {e2e::MaskDate(out), reply.keep_alive()};
}

TEST(FrameReply, SizedBodyGetsLengthAndSniffedType) {
  ResponseWriter writer;
  writer.Write("dornavelt\n");
  const Framed framed = Frame(writer);
  // Content-Length 10 counts the trailing newline written with the body.
  EXPECT_EQ(framed.wire,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
            "Content-Length: 10\r\n\r\ndornavelt\n");
  EXPECT_TRUE(framed.open);
}

TEST(FrameReply, ErrorReplyCarriesItsOwnTypeAndNosniff) {
  ResponseWriter writer;
  ErrorReply(writer, "Not Allowed", 405);
  // The reason phrase comes from the status code, not the message. ErrorReply appends a newline,
  // so the 11-byte "Not Allowed" becomes 12.
  EXPECT_EQ(Frame(writer).wire,
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 12\r\n\r\nNot Allowed\n");
  ResponseWriter teapot;
  ErrorReply(teapot, "Bad Request", 418);
  // The reason still follows the code (418) even though the message says "Bad Request".
  EXPECT_TRUE(Frame(teapot).wire.starts_with("HTTP/1.1 418 I'm a teapot\r\n"));
}

TEST(FrameReply, EmptyBodyHasLengthZeroAndNoType) {
  ResponseWriter writer;
  EXPECT_EQ(Frame(writer).wire, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

// 2048 bytes is the largest body still sent with a length. Two writes totalling 2000+49=2049 cross
// it and go as one chunk sized 801 hex, which is 2049, then the zero chunk.
TEST(FrameReply, BufferBoundaryDecidesBetweenLengthAndChunks) {
  ResponseWriter at_limit;
  at_limit.Write(std::string(2048, 'a'));
  EXPECT_EQ(Frame(at_limit).wire,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
            "Content-Length: 2048\r\n\r\n" +
                std::string(2048, 'a'));

  ResponseWriter over;
  over.Write(std::string(2000, 'a'));
  over.Write(std::string(49, 'b'));
  const Framed chunked = Frame(over);
  EXPECT_EQ(chunked.wire,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
            "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
                std::string(2000, 'a') + std::string(49, 'b') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.open);
}

// HTTP/1.0 has no chunking, so a body over the buffer carries no length and ends with the
// connection. open is false even though the client asked to keep it.
TEST(FrameReply, Http10LongBodyEndsWithTheConnection) {
  ResponseWriter writer;
  writer.Write(std::string(2049, 'a'));
  const Framed framed = Frame(writer, {.version = 10, .head = false, .client_keeps_alive = true});
  EXPECT_EQ(framed.wire, "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n\r\n" +
                             std::string(2049, 'a'));
  EXPECT_FALSE(framed.open);
}

TEST(FrameReply, ConnectionHeaderFollowsVersionAndPersistence) {
  ResponseWriter writer;
  writer.Write("x");
  const std::string head = "OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 1\r\n";
  // HTTP/1.1 persists by default and only announces close. HTTP/1.0 closes by default and only
  // announces keep-alive.
  const struct {
    ReplyTo to;
    std::string wire;
    bool open;
  } cases[] = {
      {{11, false, true}, "HTTP/1.1 200 " + head + "\r\nx", true},
      {{11, false, false}, "HTTP/1.1 200 " + head + "Connection: close\r\n\r\nx", false},
      {{10, false, true}, "HTTP/1.0 200 " + head + "Connection: keep-alive\r\n\r\nx", true},
      {{10, false, false}, "HTTP/1.0 200 " + head + "\r\nx", false},
  };
  for (const auto& c : cases) {
    const Framed framed = Frame(writer, c.to);
    EXPECT_EQ(framed.wire, c.wire);
    EXPECT_EQ(framed.open, c.open);
  }
}

// HEAD picks the same framing headers as GET would, sizes included, and drops the body. The
// 4096-byte body still announces chunking but sends no chunks.
TEST(FrameReply, HeadKeepsHeadersAndLengthButDropsBody) {
  ResponseWriter small;
  small.Write("dornavelt\n");
  EXPECT_EQ(Frame(small, {.version = 11, .head = true, .client_keeps_alive = true}).wire,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: 10\r\n\r\n");
  ResponseWriter big;
  big.Write(std::string(4096, 'a'));
  EXPECT_EQ(Frame(big, {.version = 11, .head = true, .client_keeps_alive = true}).wire,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
}

// Set matches names without regard to case and replaces the value. The first SetStatus freezes the
// headers, so X-Late never appears and 500 is ignored.
TEST(ResponseWriter, SetReplacesAndHeadersFreezeWithTheStatus) {
  ResponseWriter writer;
  writer.Headers().Set("x-custom-NAME", "1");
  writer.Headers().Set("X-Custom-Name", "2");
  writer.Headers().Set("content-type", "application/json");
  EXPECT_EQ(writer.Headers().Get("X-CUSTOM-NAME"), "2");
  writer.SetStatus(401);
  writer.SetStatus(500);  // the first status stays
  writer.Headers().Set("X-Late", "dropped");
  writer.Write("{}");
  EXPECT_EQ(Frame(writer).wire,
            "HTTP/1.1 401 Unauthorized\r\nX-Custom-Name: 2\r\nContent-Type: application/json\r\nDate: <date>\r\n"
            "Content-Length: 2\r\n\r\n{}");
}

// A write with no status commits 200. Reset clears the headers as well, so text/html is gone and
// the type is sniffed from the new body.
TEST(ResponseWriter, WriteAloneMeansOkAndResetStartsAfresh) {
  ResponseWriter writer;
  writer.Headers().Set("Content-Type", "text/html");
  writer.Write("a");
  writer.SetStatus(404);  // too late
  EXPECT_EQ(writer.Finish({}).status, 200);
  writer.Reset();
  writer.Write("b");
  EXPECT_EQ(Frame(writer).wire,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
            "Content-Length: 1\r\n\r\nb");
}

}  // namespace
}  // namespace http
