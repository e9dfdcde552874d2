"""End-to-end cases of paths past 260 bytes (MAX_PATH).

Neither build cuts a long path. Under Wine the ANSI file functions refuse
such a path with ERROR_FILENAME_EXCED_RANGE (FindFirstFileA, CreateFileA,
GetFileAttributesA; measured under Wine 8, with the executable's
longPathAware manifest and without), while GetModuleFileNameA gives the
whole path. So under Wine a long target is not found; the POSIX build finds it.

Past PATH_MAX (4,096 bytes), which the kernel refuses whole, the POSIX build
opens the leading folders a piece at a time, and looks a relative target up
from the current directory it holds open, however long that one's path.
"""

from e2e_case import FILE_NOT_FOUND, NO_VERSION, Case

PLAIN = b"no version here\r\n"
# Six folders of 46 bytes: 282 bytes before the case folder is counted.
FOLDERS = ["folder_%d_abcdefghijklmnopqrstuvwxyz_0123456789" % i for i in range(1, 7)]
LONG = "{sep}".join(FOLDERS)

# Forty-five folders of 100 bytes: past PATH_MAX.
DEEP = "/".join("deep_%02d_" % i + "x" * 92 for i in range(45))

CASES = [
    Case("target past 260 bytes", "D {case}{sep}" + LONG + "{sep}x.txt",
         {"native": NO_VERSION, "win32": FILE_NOT_FOUND},
         files={"/".join(FOLDERS) + "/x.txt": PLAIN}),
    # Windows: CreateProcessA refuses to start a program there under Wine
    # (ERROR_PATH_NOT_FOUND); started by Wine's own loader the tool runs but
    # cannot create its result file (CreateFileA refuses the path).
    Case("tool in a folder past 260 bytes", "D {case}{sep}x.txt", NO_VERSION,
         files={"x.txt": PLAIN}, tool_folder="/".join(FOLDERS), builds=("native",)),
    Case("target past 4,096 bytes", "D {case}{sep}" + DEEP + "{sep}x.txt", NO_VERSION,
         files={DEEP + "/x.txt": PLAIN}, builds=("native",)),
    *[Case("relative target from a current directory past 4,096 bytes, " + label, text,
           expect, files={DEEP + "/x.txt": PLAIN}, cwd="{case}{sep}" + DEEP,
           builds=("native",))
      for label, text, expect in (("found", "D x.txt", NO_VERSION),
                                  ("missing", "D y.txt", FILE_NOT_FOUND),
                                  ("wildcard", "T x.*", NO_VERSION),
                                  ("up a folder", "D ..{sep}" + DEEP[-100:] + "{sep}x.txt",
                                   NO_VERSION))],
]
