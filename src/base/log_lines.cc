/*
 * Builds log messages and takes them apart again, with writer and parser sharing the fixed phrases
 * below. Each parser finds its separator phrase, requires a phone name before it and then splits
 * the rest. The results are views into the message passed in, so that text must outlive them.
 * Rewording a phrase changes both sides at once, but lines already in a log keep the old words and
 * no longer parse.
 */
#include "base/log_lines.h"

#include <algorithm>

#include "base/text.h"

namespace qn {
namespace {

constexpr std::string_view kSaved = ": saved ";
constexpr std::string_view kSavedEnd = " bytes)";
constexpr std::string_view kConnected = " connected from ";
constexpr std::string_view kAlreadyStored = " is already stored as ";
constexpr std::string_view kAlreadyStoredEnd = ", not stored again";
constexpr std::string_view kSessionEnded = ": session ended";

bool is_phone_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_phone_name_char);
}

}  // namespace

std::string saved_message(std::string_view phone, std::string_view path, std::int64_t size) {
  std::string m;
  m.append(phone).append(kSaved).append(path).append(" (").append(std::to_string(size));
  m.append(kSavedEnd);
  return m;
}

std::optional<SavedMessage> parse_saved_message(std::string_view m) {
  const std::size_t colon = m.find(kSaved);
  if (colon == std::string_view::npos || !is_phone_name(m.substr(0, colon))) return std::nullopt;
  SavedMessage out;
  out.phone = m.substr(0, colon);
  m.remove_prefix(colon + kSaved.size());
  if (m.size() < kSavedEnd.size() || m.substr(m.size() - kSavedEnd.size()) != kSavedEnd) {
    return std::nullopt;
  }
  m.remove_suffix(kSavedEnd.size());
  // The last " (" is taken because a path may hold one itself: "a (1).jpg (482" splits into the
  // path "a (1).jpg" and the number 482.
  const std::size_t open = m.rfind(" (");
  if (open == 0 || open == std::string_view::npos) return std::nullopt;
  const std::string_view number = m.substr(open + 2);
  // At most 18 digits keeps the value below 10^18, which std::int64_t holds, so the sum in the
  // loop cannot overflow; a longer number is refused.
  if (number.empty() || number.size() > 18) return std::nullopt;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    out.size = out.size * 10 + (c - '0');
  }
  out.path = m.substr(0, open);
  return out;
}

std::string already_stored_message(std::string_view phone, std::string_view name,
                                   std::string_view path) {
  std::string m(phone);
  m.append(": ").append(name).append(kAlreadyStored).append(path).append(kAlreadyStoredEnd);
  return m;
}

std::optional<AlreadyStoredMessage> parse_already_stored_message(std::string_view m) {
  // The first ": " ends the phone's name, so one inside the file name stays part of it: "p1: a:
  // b.jpg" gives the phone "p1" and a name starting "a: b.jpg".
  const std::size_t colon = m.find(": ");
  if (colon == std::string_view::npos || !is_phone_name(m.substr(0, colon))) return std::nullopt;
  AlreadyStoredMessage out;
  out.phone = m.substr(0, colon);
  m.remove_prefix(colon + 2);
  if (m.size() < kAlreadyStoredEnd.size() ||
      m.substr(m.size() - kAlreadyStoredEnd.size()) != kAlreadyStoredEnd) {
    return std::nullopt;
  }
  m.remove_suffix(kAlreadyStoredEnd.size());
  // The path ends in the stored name, which may hold anything a name may: the first
  // separator text after the name's start is taken.
  const std::size_t at = m.find(kAlreadyStored);
  // A match at 0 would mean an empty file name, which is refused like a missing phrase.
  if (at == 0 || at == std::string_view::npos) return std::nullopt;
  out.name = m.substr(0, at);
  out.path = m.substr(at + kAlreadyStored.size());
  if (out.path.empty()) return std::nullopt;
  return out;
}

std::string connected_message(std::string_view phone, std::string_view address) {
  std::string m = connected_prefix(phone);
  m.append(address);
  return m;
}

std::string connected_prefix(std::string_view phone) {
  std::string m(phone);
  m.append(kConnected);
  return m;
}

std::optional<ConnectedMessage> parse_connected_message(std::string_view m) {
  const std::size_t at = m.find(kConnected);
  if (at == std::string_view::npos || !is_phone_name(m.substr(0, at))) return std::nullopt;
  // The address is taken as it stands, even when nothing follows the phrase.
  return ConnectedMessage{m.substr(0, at), m.substr(at + kConnected.size())};
}

std::string session_ended_message(std::string_view phone) {
  std::string m(phone);
  m.append(kSessionEnded);
  return m;
}

std::string_view stopped_message() { return "quill_nest stopped"; }

}  // namespace qn
