/*
 * Turns a socket's byte stream into LF-ended lines and sends formatted text whole. A LineReader
 * keeps one received block as the window from begin_ to end_ of its buffer; the line functions and
 * read_some consume it from the front and receive again only once it is empty, so line reads and
 * raw reads can alternate without losing bytes. On the way out, send_fmt and ReplyQueue::flush
 * both end in send_all.
 */
#include "wire/line_transport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace qn {
namespace {

// The stored length of the text formatted into buf: the complete length, cut to what fits.
std::size_t format_into(char (&buf)[kSendBuffer], const char* fmt, va_list ap) {
  int len = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (len <= 0) return 0;
  // vsnprintf returns the length the whole text needed, so a text of 600 characters gives 600 here
  // and is stored as 511 plus the NUL.
  return std::min(static_cast<std::size_t>(len), sizeof buf - 1);
}

// Copies the runs between CRs: for "ab\rcd" it appends "ab", steps over 3 bytes, then appends the
// remaining "cd".
void append_without_cr(std::string& line, const unsigned char* p, std::size_t n) {
  const auto* text = reinterpret_cast<const char*>(p);
  while (n > 0) {
    const void* cr = std::memchr(text, '\r', n);
    std::size_t run = cr ? static_cast<const char*>(cr) - text : n;
    line.append(text, run);
    if (!cr) return;
    text += run + 1;
    n -= run + 1;
  }
}

}  // namespace

LineReader::LineReader(Socket s)
    : sock_(s), buf_(new (std::nothrow) unsigned char[kReaderBuffer]) {}

bool LineReader::fill() noexcept {
  // The constructor allocates without throwing, so a reader without a buffer shows up here as a
  // failed read.
  if (!buf_) return false;
  if (guard_ && !guard_->before_receive(sock_)) return false;
  long n = platform().net->net_recv(sock_, buf_.get(), kReaderBuffer, false);
  if (n <= 0) return false;
  begin_ = 0;
  end_ = static_cast<std::size_t>(n);
  return true;
}

long LineReader::read_some(void* buf, std::size_t n) noexcept {
  if (begin_ == end_) {
    if (guard_ && !guard_->before_receive(sock_)) return -1;
    return platform().net->net_recv(sock_, buf, n, false);
  }
  std::size_t k = std::min(n, buffered());
  std::memcpy(buf, buf_.get() + begin_, k);
  begin_ += k;
  return static_cast<long>(k);
}

bool LineReader::has_line() const noexcept {
  return begin_ < end_ && std::memchr(buf_.get() + begin_, '\n', end_ - begin_) != nullptr;
}

bool recv_line(LineReader& in, std::string& line, int capacity) {
  const std::size_t limit = capacity == kDigestLineCapacity ? 127 : 2047;
  line.clear();
  for (;;) {
    if (in.begin_ == in.end_ && !in.fill()) return false;
    const unsigned char* start = in.buf_.get() + in.begin_;
    const std::size_t avail = in.end_ - in.begin_;
    const void* lf = std::memchr(start, '\n', avail);
    const std::size_t run = lf ? static_cast<const unsigned char*>(lf) - start : avail;
    // With limit 127 and 100 characters held, a run of 28 goes byte by byte: a CR at its front is
    // dropped and the other 27 just fit, but a CR at its end arrives at 127 and fails the read.
    if (line.size() + run <= limit) {
      // No byte of this run can arrive with the line already at its limit.
      append_without_cr(line, start, run);
    } else {
      // Byte by byte: any byte, CR included, that arrives at the limit ends the read, and
      // only that byte is taken.
      for (std::size_t i = 0; i < run; ++i) {
        if (line.size() >= limit) {
          in.begin_ += i + 1;
          return false;
        }
        if (start[i] != '\r') line.push_back(static_cast<char>(start[i]));
      }
    }
    in.begin_ += run;
    if (lf) {
      ++in.begin_;
      return true;
    }
  }
}

bool take_buffered_line(LineReader& in, std::string_view& line, int capacity) noexcept {
  if (in.begin_ == in.end_) return false;
  const std::size_t limit = capacity == kDigestLineCapacity ? 127 : 2047;
  const char* start = reinterpret_cast<const char*>(in.buf_.get() + in.begin_);
  const std::size_t avail = in.end_ - in.begin_;
  const void* lf = std::memchr(start, '\n', avail);
  const std::size_t run = lf ? static_cast<const char*>(lf) - start : avail;
  // Nothing has been consumed yet, so recv_line can start over at the same byte and apply its own
  // rules for CRs and long lines.
  if (!lf || run > limit || std::memchr(start, '\r', run)) return false;
  line = std::string_view(start, run);
  in.begin_ += run + 1;
  return true;
}

bool recv_line_view(LineReader& in, std::string& spill, std::string_view& line, int capacity) {
  if (take_buffered_line(in, line, capacity)) return true;
  if (!recv_line(in, spill, capacity)) return false;
  line = spill;
  return true;
}

bool send_all(Socket s, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    long sent = platform().net->net_send(s, p, n);
    // Zero counts as failure too; otherwise n would never shrink and the loop would not end.
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool send_fmt(Socket s, const char* fmt, ...) {
  char buf[kSendBuffer];
  va_list ap;
  va_start(ap, fmt);
  std::size_t n = format_into(buf, fmt, ap);
  va_end(ap);
  if (n == 0) return true;
  return send_all(s, buf, n);
}

bool ReplyQueue::flush() {
  if (pending_.empty()) return true;
  const bool ok = send_all(sock_, pending_.data(), pending_.size());
  // Cleared even after a failed send, so a later flush does not repeat bytes that may have partly
  // gone out.
  pending_.clear();
  return ok;
}

void append_fmt(std::string& out, const char* fmt, ...) {
  char buf[kSendBuffer];
  va_list ap;
  va_start(ap, fmt);
  std::size_t n = format_into(buf, fmt, ap);
  va_end(ap);
  out.append(buf, n);
}

}  // namespace qn
