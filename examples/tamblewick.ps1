# Get-TamblewickVersion -Tool <Tamblewick.exe> -Mode D|T -Path <file>
#
# UNTESTED: no PowerShell runs where this project is built and tested.
# Read it as a recipe; the batch file and the shell and CMake callers
# beside it are the tested ones.
#
# Runs Tamblewick.exe and returns the answer of this run: the file version
# as 1.2.3.4 for -Mode D, the type library version as 3.12 for -Mode T.
# Throws for FILENOTFOUND, NONE, a non-zero exit (the tool could not write
# its result) or a missing result.
#
#   . .\tamblewick.ps1
#   $version = Get-TamblewickVersion -Tool C:\tools\Tamblewick.exe -Mode D -Path 'C:\My Libs\x.dll'
#
# - The & operator does not wait for a GUI program such as Tamblewick.exe:
#   a script reading the result right after would read the previous one.
#   Start-Process -Wait does wait.
# - PowerShell quotes an argument with blanks; the tool takes its path
#   verbatim, quotes included. One -ArgumentList string goes unquoted.
# - Every run of one tool writes the same Tamblewick.kdh beside the tool:
#   the call and the read hold a named mutex for that folder, so callers
#   of this function in parallel read their own answers.
# - The numbers are unsigned 32-bit: [uint32], never [int].

function Get-TamblewickVersion {
  param(
    [Parameter(Mandatory)] [string] $Tool,
    [Parameter(Mandatory)] [ValidateSet('D', 'T')] [string] $Mode,
    [Parameter(Mandatory)] [string] $Path
  )
  $toolPath = (Resolve-Path -LiteralPath $Tool).ProviderPath
  $folder = Split-Path -Parent $toolPath
  $result = Join-Path $folder 'Tamblewick.kdh'
  $target = $ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($Path)

  # One mutex per tool folder: its name holds a hash of the folder.
  $sha = [Security.Cryptography.SHA256]::Create()
  $hash = $sha.ComputeHash([Text.Encoding]::UTF8.GetBytes($folder.ToUpperInvariant()))
  $name = 'Local\Tamblewick-' + [BitConverter]::ToString($hash).Replace('-', '')
  $mutex = New-Object System.Threading.Mutex($false, $name)
  try {
    try { [void]$mutex.WaitOne() } catch [System.Threading.AbandonedMutexException] { }
    $process = Start-Process -FilePath $toolPath -ArgumentList "$Mode $target" -Wait -PassThru
    if ($process.ExitCode -ne 0) {
      throw "Tamblewick: $toolPath exited with $($process.ExitCode): it could not write $result"
    }
    if (-not (Test-Path -LiteralPath $result -PathType Leaf)) {
      throw "Tamblewick: $toolPath left no $result"
    }
    $lines = Get-Content -LiteralPath $result
  } finally {
    $mutex.ReleaseMutex()
    $mutex.Dispose()
  }

  $fields = @{}
  foreach ($line in $lines) {
    $words = $line.Split(' ')
    if ($words[0] -eq '!define') { $fields[$words[1]] = $(if ($words.Count -gt 2) { $words[2] } else { '' }) }
  }
  if ($fields.ContainsKey('LIBRARY_VERSION_FILENOTFOUND')) { throw "Tamblewick: ${Path}: FILENOTFOUND" }
  if ($fields.ContainsKey('LIBRARY_VERSION_NONE')) { throw "Tamblewick: ${Path}: NONE (no version read)" }
  if (-not ($fields.ContainsKey('LIBRARY_VERSION_HIGH') -and $fields.ContainsKey('LIBRARY_VERSION_LOW'))) {
    throw "Tamblewick: ${result}: unexpected content"
  }
  $high = [uint32]$fields['LIBRARY_VERSION_HIGH']
  $low = [uint32]$fields['LIBRARY_VERSION_LOW']
  if ($Mode -eq 'D') {
    return '{0}.{1}.{2}.{3}' -f ($high -shr 16), ($high -band 0xFFFF), ($low -shr 16), ($low -band 0xFFFF)
  }
  return '{0}.{1}' -f $high, $low
}
