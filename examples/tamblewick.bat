@echo off
rem tamblewick.bat TOOL MODE PATH: runs Tamblewick.exe and prints the answer
rem of this run: the file version as 1.2.3.4 for mode D, the type library
rem version as 3.12 for mode T. Exit code 0 with the version; 2 for
rem FILENOTFOUND and 3 for NONE, said on standard error; 1 when the tool
rem exited non-zero or left no result.
rem
rem   call tamblewick.bat "C:\tools\Tamblewick.exe" D "C:\My Libs\x.dll"
rem   for /f %%v in ('tamblewick.bat "%TOOL%" D "%DLL%"') do set "VERSION=%%v"
rem
rem Quote an argument with blanks when calling this file: the quotes are
rem removed here, because the tool takes the path verbatim, to the end of
rem its command line, and a quoted path is a file that does not exist.
rem Paths holding & ^ | < > or % are not supported by this file.
rem
rem This file takes no lock. Every run of one tool writes the same
rem Tamblewick.kdh beside the tool: run one caller at a time per tool
rem folder, or give each parallel job its own copy of the tool.
setlocal EnableExtensions DisableDelayedExpansion
if "%~3"=="" (
  echo usage: tamblewick.bat TOOL D^|T PATH 1>&2
  exit /b 1
)
set "tool=%~f1"
set "mode=%~2"
set "target=%~3"
for %%I in ("%tool%") do set "result=%%~dpITamblewick.kdh"

rem In a batch file cmd waits for the tool, a GUI program, to exit.
"%tool%" %mode% %target%
if errorlevel 1 (
  echo tamblewick.bat: %tool% could not write its result 1>&2
  exit /b 1
)
if not exist "%result%" (
  echo tamblewick.bat: %tool% left no %result% 1>&2
  exit /b 1
)

set "high="
set "low="
set "outcome="
for /f "usebackq tokens=1,2,3" %%a in ("%result%") do (
  if "%%b"=="LIBRARY_VERSION_HIGH" set "high=%%c"
  if "%%b"=="LIBRARY_VERSION_LOW" set "low=%%c"
  if "%%b"=="LIBRARY_VERSION_FILENOTFOUND" set "outcome=FILENOTFOUND"
  if "%%b"=="LIBRARY_VERSION_NONE" set "outcome=NONE"
)
if "%outcome%"=="FILENOTFOUND" (
  echo tamblewick.bat: %target%: FILENOTFOUND 1>&2
  exit /b 2
)
if "%outcome%"=="NONE" (
  echo tamblewick.bat: %target%: NONE, no version read 1>&2
  exit /b 3
)
if not defined high goto unexpected
if not defined low goto unexpected
if /i not "%mode%"=="D" (
  echo %high%.%low%
  exit /b 0
)
rem No || after call: Wine's cmd runs what follows || whatever the call gave.
call :halves %high% a b
if errorlevel 1 goto unexpected
call :halves %low% c d
if errorlevel 1 goto unexpected
echo %a%.%b%.%c%.%d%
exit /b 0

:unexpected
echo tamblewick.bat: %result%: unexpected content 1>&2
exit /b 1

rem :halves NUMBER HIGHVAR LOWVAR: the upper and lower 16 bits of an unsigned
rem 32-bit decimal NUMBER. set /a is signed 32-bit (4294967295 would clamp
rem to 2147483647), so NUMBER = upper5 * 100000 + lower5, and 100000 =
rem 65536 + 34464 keeps every step below 2^31. A 1 in front makes set /a
rem read zero-padded digits as decimal, not octal.
:halves
set "digits=%~1"
for /f "delims=0123456789" %%x in ("%digits%") do exit /b 1
set "digits=0000000000%digits%"
set "digits=%digits:~-10%"
set /a "upper=1%digits:~0,5% - 100000, lower=1%digits:~5,5% - 100000"
set /a "rest=upper * 34464 + lower"
set /a "%2=upper + rest / 65536, %3=rest %% 65536"
exit /b 0
