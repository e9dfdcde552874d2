/*
 * Two tables pin how a path is joined to a current directory, one for Windows rules and one for
 * POSIX rules. The directory is passed in as an argument, so no row depends on the process's own,
 * and neither table is skipped by build. Each row goes through one call and is compared whole, so
 * a doubled or lost separator fails as surely as a wrong directory.
 */
#include "request/target_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamblewick {
namespace {

// The directory and path are views and the rows fill them from string literals, which outlive the
// loop; a row built from a temporary std::string would leave them dangling.
struct ResolveCase {
  const char* name;
  std::optional<std::string_view> cwd;
  std::string_view path;
  // Nullopt means that no path can be formed, which compares unequal to an empty string.
  std::optional<std::string> want;
};

// A rooted path keeps only the drive or share of the directory: "\x\tool.dll" under
// "\\srv\share\dir" drops "dir" and gives "\\srv\share\x\tool.dll". A letter and colon leave the
// path unchanged, even the drive-relative "C:tool.dll". Only a backslash counts as a root, so
// "/x.dll" is joined like a plain name.
TEST(ResolveWindowsPathTest, Rules) {
  const ResolveCase cases[] = {
      {"Relative", "C:\\build", "sub\\tool.dll", "C:\\build\\sub\\tool.dll"},
      {"RelativeUnderDriveRoot", "C:\\", "sub\\tool.dll", "C:\\sub\\tool.dll"},
      {"OneByte", "C:\\build", "x", "C:\\build\\x"},
      {"ForwardSlashIsRelative", "C:\\build", "/x.dll", "C:\\build\\/x.dll"},
      {"QuotedIsRelative", "C:\\build", "\"x.dll\"", "C:\\build\\\"x.dll\""},
      {"LeadingBlankIsRelative", "C:\\build", " x.dll", "C:\\build\\ x.dll"},
      {"DriveQualified", "C:\\build", "D:\\x\\tool.dll", "D:\\x\\tool.dll"},
      {"DriveRelative", "C:\\build", "C:tool.dll", "C:tool.dll"},
      {"Rooted", "C:\\build", "\\lib\\tool.dll", "C:\\lib\\tool.dll"},
      {"RootedUnderDriveRoot", "C:\\", "\\lib\\tool.dll", "C:\\lib\\tool.dll"},
      {"RootedUnderShareDir", "\\\\srv\\share\\dir", "\\x\\tool.dll", "\\\\srv\\share\\x\\tool.dll"},
      {"RootedUnderShare", "\\\\srv\\share", "\\x\\tool.dll", "\\\\srv\\share\\x\\tool.dll"},
      {"RootedUnderServerOnly", "\\\\srv", "\\x", "\\\\srv\\x"},
      {"RelativeUnderShare", "\\\\srv\\share", "x.dll", "\\\\srv\\share\\x.dll"},
      {"NetworkPathUnchanged", "C:\\build", "\\\\srv\\share\\tool.dll", "\\\\srv\\share\\tool.dll"},
      {"LoneBackslashIsRooted", "C:\\build", "\\", "C:\\"},
      {"ColonFirstIsRelative", "C:\\build", ":x", "C:\\build\\:x"},
      {"LongDirectoryNotCut", std::string_view("C:\\" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       "x", "C:\\" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\x"},
      // Unreadable current directory: only paths that do not need it resolve.
      {"NoDirectoryRelative", std::nullopt, "x.dll", std::nullopt},
      {"NoDirectoryRooted", std::nullopt, "\\x.dll", std::nullopt},
      {"NoDirectoryDrive", std::nullopt, "C:\\x.dll", "C:\\x.dll"},
      {"NoDirectoryNetwork", std::nullopt, "\\\\s\\h\\x", "\\\\s\\h\\x"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveWindowsPath(c.cwd, c.path), c.want);
  }
}

// Only a leading slash makes a path absolute here, so "C:x.dll" and "\lib\x.dll" are joined as
// names. A directory that already ends in a slash gets no second one: "/build/" and "x" give
// "/build/x".
TEST(ResolvePosixPathTest, Rules) {
  const ResolveCase cases[] = {
      {"Relative", "/build", "sub/tool.dll", "/build/sub/tool.dll"},
      {"RelativeUnderRoot", "/", "tool.dll", "/tool.dll"},
      {"DirectoryEndingInSlash", "/build/", "x", "/build/x"},
      {"Absolute", "/build", "/lib/tool.dll", "/lib/tool.dll"},
      {"BackslashIsOrdinary", "/build", "\\lib\\x.dll", "/build/\\lib\\x.dll"},
      {"DriveLikeIsRelative", "/build", "C:x.dll", "/build/C:x.dll"},
      {"LeadingBlankIsRelative", "/build", " x", "/build/ x"},
      {"NoDirectoryRelative", std::nullopt, "x", std::nullopt},
      {"NoDirectoryAbsolute", std::nullopt, "/x", "/x"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolvePosixPath(c.cwd, c.path), c.want);
  }
}

}  // namespace
}  // namespace tamblewick
