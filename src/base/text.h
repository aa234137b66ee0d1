// Small text helpers that every layer may use.
#pragma once

#include <string>
#include <string_view>

namespace qn {

// Skips leading spaces and tabs; drops trailing spaces, tabs, CR and LF.
std::string_view trim_blanks(std::string_view text);

// ASCII case folding, as configuration words, phone names, host names and header names
// are compared: A..Z are a..z, every other byte (UTF-8 sequences included) only itself.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept;

// A character a phone's name may hold: ASCII letters, digits, '_' and '-'.
constexpr bool is_phone_name_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// True for a name Windows keeps for a device in every folder: CON, PRN, AUX, NUL, or COM or
// LPT with one digit 0..9, in any case, alone or followed by a dot or a blank (an
// extension, "nul.txt"). A file or folder of that name cannot be made there.
bool is_reserved_device_name(std::string_view name);

// Text as it may reach a terminal or a pipe, from a peer or a file nobody checked: every
// control character (C0, DEL, C1) and every byte that is not part of well-formed UTF-8
// becomes '?', so the text cannot move the cursor, recolour, retitle or wipe the screen.
// Printable text, UTF-8 included, stays as it is.
std::string shown_text(std::string_view text);

}  // namespace qn
