#include "intake/placement.h"

#include <cstring>

#include "base/event_log.h"
#include "base/log_lines.h"
#include "base/path_limit.h"
#include "board/board.h"
#include "intake/name_fit.h"
#include "intake/received_list.h"
#include "platform/platform.h"
#include "wire/digest.h"
#include "wire/line_transport.h"
#include "wire/protocol.h"
#include "wire/replies.h"

namespace qn {
namespace {

// Fills buf with up to kCompareBlock bytes, as one fread would: short only at the end of
// the file or at a read error, which stays set.
std::size_t read_block(File f, unsigned char* buf, bool& error) {
  std::size_t got = 0;
  while (!error && got < kCompareBlock) {
    const IoResult r = platform().fs->fs_read(f, buf + got, kCompareBlock - got);
    if (!r.status.ok()) {
      error = true;
    } else if (r.bytes == 0) {
      break;
    }
    got += r.bytes;
  }
  return got;
}

// True only when both files open and hold the same bytes to their ends without a read
// error; anything else counts as other content, so the next number is tried rather than a
// duplicate assumed.
bool same_content(const std::string& a, const std::string& b, unsigned char* buf_a,
                  unsigned char* buf_b) {
  Fs& fs = *platform().fs;
  File fa = fs.fs_open_read(a);
  File fb = fs.fs_open_read(b);
  bool same = fa.valid() && fb.valid();
  bool error_a = false, error_b = false;
  while (same) {
    const std::size_t na = read_block(fa, buf_a, error_a);
    const std::size_t nb = read_block(fb, buf_b, error_b);
    if (na != nb || std::memcmp(buf_a, buf_b, na) != 0) {
      same = false;
    } else if (na == 0) {
      same = !error_a && !error_b;
      break;
    }
  }
  if (fa.valid()) fs.fs_close(fa);
  if (fb.valid()) fs.fs_close(fb);
  return same;
}

}  // namespace

NameSplit split_name(std::string_view cleaned) {
  const std::size_t dot = cleaned.rfind('.');
  if (dot == std::string_view::npos) return {cleaned.size(), {}};
  return {dot, cleaned.substr(dot)};
}

std::string candidate_path(const std::string& dest_dir, std::string_view cleaned,
                           const NameSplit& split, int n, const NameLimit& limit) {
  const std::optional<std::string> name = fitted_name(cleaned, split.base_len, n, limit);
  if (!name) return {};
  std::string path;
  path.reserve(dest_dir.size() + 1 + name->size());
  path += dest_dir;
  path += platform().sys->sys_path_separator();
  path += *name;
  return path;
}

namespace {

struct Placement {
  bool saved = false;
  std::uint32_t code = 0;  // the error for the log line when not saved
  std::string target;      // where the file now stands when saved
  bool dir_gone = false;   // the move found no destination folder
  bool duplicate = false;  // a file of the same bytes stood there already
};

// The name search and the move or delete. The placement lock covers only a name's test and
// the move under it, so two workers never take one name; the disk is waited for outside it
// (the flush that makes a move durable, the comparison of a taken name, the duplicate's
// flush and delete), so the sessions' flushes run side by side and the kernel can commit
// them together. Comparing outside the lock is safe: a name only ever comes to hold a
// whole file in one move, and nothing here writes to a file under its final name.
Placement move_into_place(std::mutex& placement_lock, const FileOffer& offer,
                          const std::string& dest_dir, const std::string& partial_path,
                          std::span<unsigned char> scratch) {
  Fs& fs = *platform().fs;
  const NameSplit split = split_name(offer.cleaned);
  unsigned char* buf_a = scratch.data();
  unsigned char* buf_b = scratch.data() + kCompareBlock;

  Placement p;
  // Names are shortened to what the destination's file system takes; the log and the
  // received list are not affected (the list keeps the phone's name_hex).
  const NameLimit limit = fs.fs_name_limit(dest_dir);
  p.target = candidate_path(dest_dir, offer.cleaned, split, 1, limit);
  for (int counter = 1;;) {
    if (p.target.empty() || !fits_path_limit(p.target)) {
      p.code = fs.fs_condition_code(FsCondition::name_too_long);
      return p;
    }
    std::unique_lock lock(placement_lock);
    if (!fs.fs_exists(p.target)) {
      const Status moved = fs.fs_move_noreplace(partial_path, p.target);
      if (moved.err != Err::exists) {
        lock.unlock();
        // Durable before SAVED: the new name's folder is flushed. The old name is not: a
        // power cut may bring it back beside the new one, naming the same whole bytes,
        // which the file's next offer finds complete and drops (or the sweep removes).
        // Flushing the partial folder too would cost a second flush per file and buy
        // nothing. A failed flush leaves the file under its name, unconfirmed and unlisted.
        const Status st = moved.ok() ? fs.fs_flush_dir(dest_dir) : moved;
        p.saved = st.ok();
        p.code = st.code;
        p.dir_gone = moved.err == Err::not_found;
        return p;
      }
      // Another program took the name since the test: it is a taken name like any other.
    }
    lock.unlock();
    if (same_content(partial_path, p.target, buf_a, buf_b)) {
      // The existing file stays untouched and stands for the upload. Its name is made
      // durable first: a run that ended between its move and the flush after it may have
      // left it unflushed. Until that holds, the partial file stays for the next offer.
      if (const Status durable = fs.fs_flush_dir(dest_dir); !durable.ok()) {
        p.code = durable.code;
        return p;
      }
      fs.fs_remove(partial_path);
      p.saved = true;
      p.duplicate = true;
      return p;
    }
    if (++counter > kMaxNumberedName) {
      p.code = fs.fs_condition_code(FsCondition::exists);
      return p;
    }
    p.target = candidate_path(dest_dir, offer.cleaned, split, counter, limit);
  }
}

}  // namespace

UploadEnd place_file(IntakeContext& ctx, const FileOffer& offer, const std::string& dest_dir,
                     const std::string& partial_path, std::span<unsigned char> scratch,
                     bool dir_assumed) {
  Placement placed = move_into_place(ctx.placement, offer, dest_dir, partial_path, scratch);
  if (placed.dir_gone && dir_assumed) {
    // The folder was taken as made by an earlier upload and has been removed since. Made
    // again but not durable, it could take the file with it: then nothing is moved.
    ctx.dirs.forget();
    Status made;
    ctx.dirs.ensure(dest_dir, made);
    if (made.ok()) {
      placed = move_into_place(ctx.placement, offer, dest_dir, partial_path, scratch);
    } else {
      placed = Placement{};
      placed.code = made.code;
    }
  }
  const bool saved = placed.saved;
  const std::uint32_t code = placed.code;
  const std::string& target = placed.target;

  const char* name = ctx.phone_name.c_str();
  if (!saved) {
    log_event("%s: could not save %s (%s)", name, offer.cleaned.c_str(),
              platform().sys->sys_error_text(code).c_str());
    return reply_sent(send_reply(ctx.sock(), ErrReason::cannot_save));
  }
  mark_received(ctx.received, offer.file_key, ctx.phone_name);
  status_note_saved(ctx.board, ctx.phone_name, std::string_view(target).substr(dest_dir.size() + 1),
                    offer.size, placed.duplicate, target);
  if (placed.duplicate) {
    log_event("%s", already_stored_message(ctx.phone_name, offer.cleaned, target).c_str());
  } else {
    log_event("%s", saved_message(ctx.phone_name, target, offer.size).c_str());
  }
  KeyedDigest signer(ctx.key.data(), ctx.key.size());
  std::string reply;
  append_saved_line(reply, signer, offer.request);
  return reply_sent(send_all(ctx.sock(), reply.data(), reply.size()));
}

}  // namespace qn
