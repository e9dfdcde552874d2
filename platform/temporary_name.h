// The temporary files that stand in for a file while it is written: named
// "<file name>.<process id>.<attempt>.tmp" in the same folder, so a rename
// never crosses file systems and two runs at once never share one.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamblewick {

// A run takes well under a second; a temporary this old belongs to a run
// that was killed, and nothing else will ever remove it.
inline constexpr std::int64_t kStaleTemporarySeconds = 5 * 60;
// A temporary whose process has ended is stale sooner: no run keeps its
// temporary named for more than moments (a held Windows run, for seconds,
// keeps it open, which the sweep respects).
inline constexpr std::int64_t kOrphanedTemporarySeconds = 30;

// How many names a run tries for its temporary before it gives up.
inline constexpr unsigned kTemporaryNamesPerRun = 16;

// The sweep of stale temporaries opens at most kSweepOpensPerRun entries per
// run, spending opens only on names the listing (Windows) or one fstatat
// (POSIX) shows to be stale temporaries, so nothing else can starve it.
inline constexpr unsigned kSweepOpensPerRun = 32;

// The longest text a temporary can hold: two lines of ten-digit numbers.
inline constexpr std::size_t kLongestResultText = 81;

// The decimal digits of `value` after `text`, with no string of their own.
inline void AppendDecimal(std::string& text, std::uint64_t value) {
  char digits[20];  // 18446744073709551615 has twenty
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  // By length: append over two pointers builds a temporary string first.
  text.append(digits, static_cast<std::size_t>(end - digits));
}

inline std::string TemporaryNameFor(std::string_view path, std::uint64_t process,
                                    unsigned attempt) {
  std::string name;
  // Room for the longest numbers: allocated once.
  name.reserve(path.size() + sizeof ".18446744073709551615.4294967295.tmp");
  name += path;
  name += '.';
  AppendDecimal(name, process);
  name += '.';
  AppendDecimal(name, attempt);
  name += ".tmp";
  return name;
}

// True when `entry` (a name in the folder, no path) has exactly the form of
// a temporary for the file named `file_name`: the name, a dot, one or more
// digits, a dot, one or more digits, ".tmp". `ignore_case` for Windows names.
inline bool IsTemporaryNameOf(std::string_view entry, std::string_view file_name,
                              bool ignore_case) {
  const auto same = [ignore_case](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i];
      char y = b[i];
      if (ignore_case) {
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      }
      if (x != y) return false;
    }
    return true;
  };
  constexpr std::string_view kTail = ".tmp";
  if (entry.size() < file_name.size() + 1 + kTail.size() ||
      !same(entry.substr(0, file_name.size()), file_name) ||
      !same(entry.substr(entry.size() - kTail.size()), kTail)) {
    return false;
  }
  // What lies between: ".<digits>.<digits>".
  std::string_view middle =
      entry.substr(file_name.size(), entry.size() - file_name.size() - kTail.size());
  for (int part = 0; part < 2; ++part) {
    if (middle.empty() || middle[0] != '.') return false;
    middle.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < middle.size() && middle[digits] >= '0' && middle[digits] <= '9') ++digits;
    if (digits == 0) return false;
    middle.remove_prefix(digits);
  }
  return middle.empty();
}

// The process id in a name of the temporary's form for a file whose name is
// `file_name_size` bytes long; nothing when it does not fit 32 bits, as no
// process id on either platform does.
inline std::optional<std::uint32_t> ProcessOfTemporary(std::string_view entry,
                                                       std::size_t file_name_size) {
  std::uint64_t process = 0;
  std::size_t i = file_name_size + 1;  // past the dot
  for (; i < entry.size() && entry[i] >= '0' && entry[i] <= '9'; ++i) {
    process = process * 10 + static_cast<std::uint64_t>(entry[i] - '0');
    if (process > 0xFFFFFFFFu) return std::nullopt;
  }
  if (i == file_name_size + 1) return std::nullopt;
  return static_cast<std::uint32_t>(process);
}

// True when `bytes` could be what a temporary of ours holds: nothing yet
// (a run killed between creating and writing it), or exactly one whole
// answer: the "not found" line, the "no version" line, or the two version
// lines with plain decimal numbers of at most ten digits.
inline bool CouldBeOurTemporary(std::string_view bytes) {
  constexpr std::string_view kNotFound = "!define LIBRARY_VERSION_FILENOTFOUND\r\n";
  constexpr std::string_view kNone = "!define LIBRARY_VERSION_NONE\r\n";
  if (bytes.empty() || bytes == kNotFound || bytes == kNone) return true;
  const auto take_line = [&bytes](std::string_view head) {
    if (bytes.substr(0, head.size()) != head) return false;
    bytes.remove_prefix(head.size());
    std::size_t digits = 0;
    while (digits < bytes.size() && bytes[digits] >= '0' && bytes[digits] <= '9') ++digits;
    if (digits == 0 || digits > 10 || (digits > 1 && bytes[0] == '0') ||
        (digits == 10 && bytes.substr(0, 10) > "4294967295")) {
      return false;
    }
    bytes.remove_prefix(digits);
    if (bytes.substr(0, 2) != "\r\n") return false;
    bytes.remove_prefix(2);
    return true;
  };
  return take_line("!define LIBRARY_VERSION_HIGH ") && take_line("!define LIBRARY_VERSION_LOW ") &&
         bytes.empty();
}

// True when a file of `size` bytes could hold what CouldBeOurTemporary
// accepts: nothing, the "no version" line (30 bytes), the "not found" line
// (38), or the two version lines (61 bytes and two numbers of 1 to 10
// digits), so that a listing's size rules a file out before it is opened.
inline bool CouldBeOurTemporarySize(std::uint64_t size) {
  constexpr std::uint64_t kNone = sizeof "!define LIBRARY_VERSION_NONE\r\n" - 1;
  constexpr std::uint64_t kNotFound = sizeof "!define LIBRARY_VERSION_FILENOTFOUND\r\n" - 1;
  constexpr std::uint64_t kVersionLines =
      sizeof "!define LIBRARY_VERSION_HIGH \r\n!define LIBRARY_VERSION_LOW \r\n" - 1;
  static_assert(kVersionLines + 20 == kLongestResultText);
  return size == 0 || size == kNone || size == kNotFound ||
         (size >= kVersionLines + 2 && size <= kVersionLines + 20);
}

}  // namespace tamblewick
