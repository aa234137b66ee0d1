// Line transport: LF-ended text lines in, formatted text out.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace qn {

constexpr int kLineCapacity = 2048;       // every protocol line: at most 2047 characters
constexpr int kDigestLineCapacity = 128;  // the digest line of an upload: at most 127
constexpr std::size_t kSendBuffer = 512;  // send_fmt's formatting buffer
constexpr std::size_t kReaderBuffer = 64 * 1024;

// Asked before every receive a reader makes while it is set (a connection that has not
// authenticated yet waits only until its deadline, or until its slot is taken from it);
// false ends the read as a failed receive would.
class ReceiveGuard {
 public:
  virtual bool before_receive(Socket s) noexcept = 0;

 protected:
  ~ReceiveGuard() = default;
};

// A session's receive side. Bytes are taken from the socket one buffer fill at a time, and
// every reader (recv_line, raw upload reads) takes them from here, so each sees exactly the
// byte stream it would with one-byte receives. One per session worker; not thread-safe.
class LineReader {
 public:
  explicit LineReader(Socket s);
  Socket socket() const noexcept { return sock_; }

  // Raw read of at most n bytes: buffered bytes first, else one receive (straight into buf
  // when the buffer is empty). >0 bytes, 0 closed, -1 error or time-out.
  long read_some(void* buf, std::size_t n) noexcept;
  // Bytes already buffered (no receive needed to read them).
  std::size_t buffered() const noexcept { return end_ - begin_; }
  // True when a whole line (up to its LF) is buffered, so recv_line will not receive.
  bool has_line() const noexcept;
  // Sets (or with null, removes) the guard asked before every receive.
  void set_guard(ReceiveGuard* guard) noexcept { guard_ = guard; }
  ReceiveGuard* guard() const noexcept { return guard_; }

 private:
  friend bool recv_line(LineReader& in, std::string& line, int capacity);

  friend bool recv_line_view(LineReader& in, std::string& spill, std::string_view& line,
                             int capacity);
  friend bool take_buffered_line(LineReader& in, std::string_view& line, int capacity) noexcept;
  bool fill() noexcept;

  Socket sock_;
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  ReceiveGuard* guard_ = nullptr;
};

// Reads one line: LF ends it, CR is dropped anywhere, other bytes (NUL included) are kept.
// Capacity 128 allows 127 characters, any other capacity 2047. False on end of stream,
// error, time-out or an over-long line; the line is then not to be used. Bytes after the
// LF, or after the byte that made the line over-long, stay in the reader.
bool recv_line(LineReader& in, std::string& line, int capacity);

// recv_line without the copy where it can be avoided: when the whole line is already
// buffered and holds no CR, line views it in the reader's buffer; otherwise recv_line reads
// it into spill and line views that. Same results and bytes taken as recv_line. The view is
// good until the next read from in.
bool recv_line_view(LineReader& in, std::string& spill, std::string_view& line, int capacity);

// The receive-free half of recv_line_view: true, with line viewing it in the buffer, when a
// whole line that recv_line would return as it stands (no CR, not over-long) is buffered;
// otherwise false, and nothing is taken.
bool take_buffered_line(LineReader& in, std::string_view& line, int capacity) noexcept;

// Sends every byte of data, looping over partial sends. False when a send fails.
bool send_all(Socket s, const void* data, std::size_t n);

// Formats into a 512-byte buffer (C99 snprintf semantics) and sends all of it. True when
// everything was sent or the text was empty; false when a send failed. A text of more than
// 511 characters is cut to its first 511.
bool send_fmt(Socket s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Replies wait here while more commands are already buffered, so a phone that pipelines
// gets them in one send instead of one per command. The bytes and their order are those of
// sending each reply at once: the queue is emptied before anything that would wait for the
// phone, before any other code sends on the socket, and before anything is logged.
constexpr std::size_t kReplyQueueMax = 32 * 1024;

class ReplyQueue {
 public:
  explicit ReplyQueue(Socket s) : sock_(s) {}
  Socket socket() const noexcept { return sock_; }
  std::string& text() { return pending_; }
  // False when a queued reply could not be sent; the caller then ends, as it would have
  // right after that reply.
  bool flush();
  bool flush_if_full() { return pending_.size() < kReplyQueueMax || flush(); }

 private:
  Socket sock_;
  std::string pending_;
};

// Formats exactly as send_fmt does and appends the text to out instead of sending it, for
// callers that send several replies at once.
void append_fmt(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qn
