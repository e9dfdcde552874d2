"""End-to-end cases of the request, the path rules and the result file.

Apart from the build's sample DLL (file version 1.2.3.4) the targets here
hold no version, so an existing target gives NO_VERSION in both modes; the
version readers have their own cases modules.
"""

from e2e_case import (BOTH, FILE_NOT_FOUND, NO_VERSION, UNCHANGED, Case, FileVersion, Leftover)
from hostile_files import (CyclicSltgLibrary, PeWithVersionBeyondImage,
                           TruncatedMsftLibrary)

PLAIN = b"no version here\r\n"
FILES = {"x.txt": PLAIN, "sub/y.txt": PLAIN}
EARLIER = FileVersion(1, 2, 3, 4)

# The status of a run that could not write its result.
NOT_WRITTEN = 1

CASES = [
    # Too short: no current directory read, no search; still a result file.
    Case("empty text", "", FILE_NOT_FOUND),
    Case("mode letter only", "D", FILE_NOT_FOUND),
    Case("mode letter and blank", "D ", FILE_NOT_FOUND),
    Case("two bytes, T", "T-", FILE_NOT_FOUND),

    Case("missing target", "D {case}{sep}missing.dll", FILE_NOT_FOUND, files=FILES),
    Case("existing file, D", "D {case}{sep}x.txt", NO_VERSION, files=FILES),
    Case("existing file, T", "T {case}{sep}x.txt", NO_VERSION, files=FILES),
    # The sample DLL of the build, file version 1.2.3.4, by an absolute and
    # a relative path; it has no type library.
    Case("module with a version, D", "D {samples}{sep}demo_version.dll",
         FileVersion(1, 2, 3, 4)),
    Case("module with a version, relative", "D demo_version.dll", FileVersion(1, 2, 3, 4),
         cwd="{samples}"),
    Case("module without a type library, T", "T {samples}{sep}demo_version.dll", NO_VERSION),
    Case("directory, D", "D {case}{sep}sub", NO_VERSION, files=FILES),
    Case("directory, T", "T {case}{sep}sub", NO_VERSION, files=FILES),
    # A wildcard that matches counts as an existing target; the probes then
    # find no file by that name.
    Case("wildcard matches", "D {case}{sep}*.txt", NO_VERSION, files=FILES),
    Case("wildcard question mark", "T {case}{sep}?.txt", NO_VERSION, files=FILES),
    Case("wildcard matches nothing", "D {case}{sep}*.zzz", FILE_NOT_FOUND, files=FILES),

    # Byte 1 is never examined.
    Case("separator hyphen", "D-{case}{sep}x.txt", NO_VERSION, files=FILES),
    Case("separator letter", "DD{case}{sep}x.txt", NO_VERSION, files=FILES),
    Case("separator quote", 'D"{case}{sep}x.txt', NO_VERSION, files=FILES),
    Case("separator high byte", "D\xa7{case}{sep}x.txt", NO_VERSION, files=FILES),
    # Native: a tab inside one argument.
    Case("separator tab", "D\t{case}{sep}x.txt", NO_VERSION, files=FILES),

    Case("blanks in the path", "D {case}{sep}with  two blanks{sep}x.txt", NO_VERSION,
         files={"with  two blanks/x.txt": PLAIN}),
    # The quotes stay part of the path, which makes it relative and unmatched.
    Case("quoted path", 'D "{case}{sep}x.txt"', FILE_NOT_FOUND, files=FILES),
    Case("quoted relative path", 'D "x.txt"', FILE_NOT_FOUND, files=FILES),
    # Two blanks: the path begins with a blank, so it is relative.
    Case("doubled blank, not found", "D  {case}{sep}x.txt", FILE_NOT_FOUND, files=FILES),
    Case("doubled blank names a file", "D  x.txt", NO_VERSION,
         files={" x.txt": PLAIN}),
    # Windows drops trailing blanks and dots of the last path component
    # (measured under Wine: FindFirstFileA and both probes find x.txt);
    # POSIX names keep them.
    Case("trailing blank", "D {case}{sep}x.txt ", {"native": FILE_NOT_FOUND, "win32": NO_VERSION},
         files=FILES),
    Case("trailing blanks and dots", "T {case}{sep}x.txt. . ",
         {"native": FILE_NOT_FOUND, "win32": NO_VERSION}, files=FILES),
    Case("trailing blank names a file", "D x.txt ", NO_VERSION,
         files={"x.txt ": PLAIN}, builds=("native",)),
    # Windows names are case-insensitive.
    Case("other case of the name", "D {case}{sep}X.TXT",
         {"native": FILE_NOT_FOUND, "win32": NO_VERSION}, files=FILES),

    # Mode letters match exactly: the target is still looked for.
    Case("lowercase d, existing", "d {case}{sep}x.txt", NO_VERSION, files=FILES),
    Case("lowercase t, existing", "t {case}{sep}x.txt", NO_VERSION, files=FILES),
    Case("other letter, existing", "X {case}{sep}x.txt", NO_VERSION, files=FILES),
    Case("lowercase d, missing", "d {case}{sep}missing", FILE_NOT_FOUND, files=FILES),
    Case("other letter, missing", "Q {case}{sep}missing", FILE_NOT_FOUND, files=FILES),

    # Relative, rooted and drive-qualified paths.
    Case("relative", "D x.txt", NO_VERSION, files=FILES),
    Case("relative with folder", "D sub{sep}y.txt", NO_VERSION, files=FILES),
    Case("relative from a sub folder", "D ..{sep}x.txt", NO_VERSION, files=FILES,
         cwd="{case}{sep}sub"),
    Case("one-byte relative path", "D x", NO_VERSION, files={"x": PLAIN}),
    Case("relative, missing", "D y.txt", FILE_NOT_FOUND, files=FILES),
    # A forward slash first is not a root on Windows: the path goes under the
    # current directory ({case}\/sub/y.txt), where the platform's file
    # functions take '/' as a separator and find sub\y.txt (measured under
    # Wine). On POSIX it is an absolute path, and /sub/y.txt is not there.
    Case("forward slash first", "D /sub/y.txt", {"native": FILE_NOT_FOUND, "win32": NO_VERSION},
         files=FILES),
    Case("rooted on drive Z", "D {rootless}{sep}x.txt", NO_VERSION, files=FILES,
         cwd="Z:\\", builds=("win32",)),
    Case("rooted on drive C", "D {rootless}{sep}sub{sep}y.txt", NO_VERSION, files=FILES,
         on_drive_c=True, cwd="C:\\windows", builds=("win32",)),
    Case("drive-qualified on C from Z", "D {case}{sep}x.txt", NO_VERSION, files=FILES,
         on_drive_c=True, cwd="Z:\\", builds=("win32",)),
    # C:x.txt is left to the platform, which takes it under the current
    # directory of drive C.
    Case("drive-relative", "D C:x.txt", NO_VERSION, files=FILES, on_drive_c=True,
         builds=("win32",)),
    Case("drive-relative, other drive's folder", "D C:x.txt", FILE_NOT_FOUND, files=FILES,
         on_drive_c=True, cwd="C:\\windows", builds=("win32",)),
    Case("relative under a drive root", "D windows", NO_VERSION, cwd="C:\\",
         builds=("win32",)),

    # The program name: quoted with blanks in it, unquoted, and followed by
    # several blanks; all of them are removed before the argument text.
    Case("program path with blanks", "D x.txt", NO_VERSION, files=FILES,
         tool_folder="tool folder", cwd="{case}", builds=("win32",)),
    Case("program name unquoted, blanks after", "D x.txt", NO_VERSION, files=FILES,
         program="{exe}   \t ", builds=("win32",)),
    Case("program name quoted in the middle", "D x.txt", NO_VERSION, files=FILES,
         tool_folder="a b", program='{case}\\"a b"\\Tamblewick.exe ', builds=("win32",)),

    # The result file: replaced whole, never appended to.
    Case("second run replaces the first", "D {case}{sep}x.txt", NO_VERSION,
         files=FILES, before=EARLIER),
    Case("shorter result over a longer one", "D", FILE_NOT_FOUND, before=EARLIER * 4),
    # A run that cannot write its result leaves the earlier file exactly as
    # it was, and says so by its exit status. A directory in the result
    # file's place cannot be replaced, for root too.
    Case("result path is a directory", "D {case}{sep}x.txt", UNCHANGED, files=FILES,
         result_is_directory=True, status=NOT_WRITTEN),
    # Nor is a FIFO there replaced, and no reader is waited for.
    Case("result path is a FIFO", "D {case}{sep}x.txt", UNCHANGED, files=FILES,
         result_is_fifo=True, builds=("native",), status=NOT_WRITTEN),
    # The tool's folder on a file system with no byte left, or mounted
    # read-only (which stops root too, unlike a folder's mode bits).
    Case("folder full", "D {case}{sep}missing", UNCHANGED, before=EARLIER, tool_mount="full",
         status=NOT_WRITTEN),
    Case("folder read-only", "D {case}{sep}missing", UNCHANGED, before=EARLIER,
         tool_mount="read-only", status=NOT_WRITTEN),
    # Every temporary name this run could choose is taken.
    Case("no temporary name left", "D {case}{sep}missing", UNCHANGED, before=EARLIER,
         names_taken=True, status=NOT_WRITTEN),
    # Under a file-size limit the write fails: the earlier file stays and no
    # temporary is left. Natively the write fails with EFBIG. Under Wine the
    # process still dies of SIGXFSZ inside Wine's own write (measured:
    # nothing a Windows program calls changes that), which its Windows
    # parent sees as exit status 0, and the temporary, marked for deletion,
    # goes with it. The launcher needs a few bytes for its own output, so
    # not 0 there.
    *[Case("file-size limit %d" % limit, "D {case}{sep}missing", UNCHANGED,
           before=EARLIER, file_size_limit=limit, builds=builds,
           status={"native": NOT_WRITTEN, "win32": 0})
      for limit, builds in ((0, ("native",)), (10, BOTH), (30, BOTH))],
    # Temporaries of killed runs: those clearly stale (over five minutes old)
    # and holding what a run writes (nothing yet, or one whole answer) are
    # removed before the write. A fresh one may belong to a run still
    # writing; names of another form, other bytes, a second name of a file
    # and a link (whatever it leads to) are not ours.
    Case("stale temporaries removed", "D {case}{sep}x.txt", NO_VERSION, files=FILES,
         leftovers={"Tamblewick.kdh.4242.0.tmp": Leftover(3600, True),
                    "Tamblewick.kdh.77.15.tmp": Leftover(301 + 60, True, EARLIER),
                    "Tamblewick.kdh.78.0.tmp": Leftover(3600, True, FILE_NOT_FOUND),
                    "Tamblewick.kdh.79.1.tmp": Leftover(3600, True, b""),
                    "Tamblewick.kdh.4243.0.tmp": Leftover(10, False),
                    "Tamblewick.kdh.x.0.tmp": Leftover(3600, False),
                    "Tamblewick.kdh.1.tmp": Leftover(3600, False),
                    "Tamblewick.kdh.1.2.tmp.bak": Leftover(3600, False),
                    "Other.kdh.1.2.tmp": Leftover(3600, False),
                    "Tamblewick.kdh.5.0.tmp": Leftover(3600, False, b"!define LIBRARY_VER"),
                    "Tamblewick.kdh.5.1.tmp": Leftover(3600, False, b"precious\n"),
                    "Tamblewick.kdh.5.2.tmp": Leftover(3600, False, NO_VERSION * 3),
                    "Tamblewick.kdh.6.0.tmp": Leftover(3600, False, kind="link"),
                    "Tamblewick.kdh.6.1.tmp": Leftover(3600, False, kind="hard link")}),
    # Standard error a pipe whose reader has gone: the failure line cannot be
    # written, and the run still exits 1 instead of dying of SIGPIPE.
    Case("result path is a directory, standard error gone", "D {case}{sep}missing", UNCHANGED,
         result_is_directory=True, stderr_gone=True, status=NOT_WRITTEN, builds=("native",)),
    # Read-only: a file that cannot be opened for writing stays as it was.
    # Windows refuses every user; under Wine as root CreateFileA for writing
    # succeeds (measured), so the Windows build checks the read-only
    # attribute itself. On POSIX root may write any file, so a file with no
    # write permission at all is refused to every user likewise.
    Case("read-only earlier result", "D {case}{sep}x.txt", UNCHANGED,
         files=FILES, before=EARLIER, read_only=True, status=NOT_WRITTEN),

    # A FIFO as the target has no bytes to read: opening it must not wait
    # for a writer (the Windows build gives "no version" too).
    Case("FIFO as the target, D", "D {case}{sep}fifo", NO_VERSION, fifos=("fifo",)),
    Case("FIFO as the target, T", "T {case}{sep}fifo", NO_VERSION, fifos=("fifo",)),
    # Files that make the platform's own readers fault (measured under Wine):
    # the guarded probe still writes "no version", and the POSIX readers give
    # nothing for them either.
    Case("version data beyond the image", "D {case}{sep}beyond.dll", NO_VERSION,
         files={"beyond.dll": PeWithVersionBeyondImage()}),
    Case("truncated type library", "T {case}{sep}cut.tlb", NO_VERSION,
         files={"cut.tlb": TruncatedMsftLibrary()}),
    # The Windows build's fault path writes the answer too, and says so when
    # it cannot.
    Case("fault, result path is a directory", "T {case}{sep}cut.tlb", UNCHANGED,
         files={"cut.tlb": TruncatedMsftLibrary()}, result_is_directory=True,
         status=NOT_WRITTEN),
    # The platform's loader never returns on this one (measured under Wine):
    # the Windows build sees the loop in the bytes and does not call it.
    Case("cyclic type library block chain", "T {case}{sep}cyclic.tlb", NO_VERSION,
         files={"cyclic.tlb": CyclicSltgLibrary()}),
]
