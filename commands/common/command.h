// What every console command shares: the command line as one text and the
// word splitter that reads it, the writer of the command's own texts, the
// fault handler, and the mapping of the suite's 32-bit exit codes onto a
// process exit status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvcmd {

// A command's arguments are in CP932 when its main runs: this library
// converts them from the terminal's charset before main (the set the
// locale names, UTF-8 when it names none; see
// platform::ConsoleTextToCp932), as WriteStdout converts the output back.
// An argument without a faithful CP932 form (none at all, or a character
// whose code reads back as another, as WAVE DASH 〜 reads back as ～) ends
// the command with 50 and a message naming it, since it would reach the
// system changed; only in the arguments for which the command's
// ShownArgument says true (a title, a business name, a message) does such
// a character keep its look-alike's code. "--help" as the only argument
// arrives as "/?", so that it asks every command for its usage.

// Defined by a command whose arguments include texts it only shows: true
// when argument i (1 up, in the terminal's charset, not yet converted) is
// one. It runs before main and before the program's constructors, so it
// may look only at its arguments and constants.
bool ShownArgument(int argc, char** argv, int i) __attribute__((weak));

// The arguments from first on as one command line: joined by blanks, an
// argument that is empty or holds a blank or tab put in double quotes, so
// that the word splitter gives the arguments back.
std::string JoinCommandLine(int argc, char** argv, int first = 1);

// The command-line word splitter: from pos, skips blanks and tabs and takes
// the next word, which ends at a blank or tab outside double quotes; each
// quote that opens or closes a quoted stretch is removed (an unclosed one
// runs to the end). *pos becomes the position after the separator (the end
// of the text when there is none). False when only blanks are left.
bool NextWord(std::string_view text, std::size_t* pos, std::string* word);

// printf into a string, as long as the text comes out.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a CP932 text of the command to standard output in the terminal's
// charset, each line ended by LF, and flushes it; true when all of it was
// written. Job output never goes through here.
bool WriteStdout(std::string_view cp932);
// printf-style form of WriteStdout.
bool PrintStdout(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for standard error (usage lines of the commands that print
// their parameter errors there).
bool WriteStderr(std::string_view cp932);
bool PrintStderr(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the process without a core dump or a system report on a fault
// (segmentation fault, bus error, illegal instruction, arithmetic error),
// with the status of the fault's exit code.
void InstallFaultHandler();

// A process can report only 8 bits of exit status: the low byte of code,
// except that a code whose low byte is 0 (0x60000000, 256, ...) gives 255,
// so that a failure never reads as success. The exit-code files keep the
// whole code.
int ProcessExitStatus(std::uint32_t code);

// The exit-code file of tvsubmit /CODE:, which tvexitcode reads: the whole
// 32-bit code in hexadecimal and CR LF ("c0000005\r\n"). Write: false when
// the file cannot be written. Read: false when it cannot be opened; *code
// is left as it is when the file holds no hexadecimal number (blanks
// before it and a "0x" are taken).
bool WriteExitCodeFile(const std::string& path, std::uint32_t code);
bool ReadExitCodeFile(const std::string& path, std::uint32_t* code);

// Sleeps ms milliseconds in all, going on after a signal interrupts it.
void SleepMs(std::uint64_t ms);

// Options begin with a slash, and so do absolute paths here. A word is an
// option when it begins with '/' and its name (up to the first ':') holds
// only letters, digits and '?', as every option of the commands does:
// "/Q:A", "/NOWAIT", "/???" and "/CODE:/tmp/x" are options, "/bin/echo",
// "/tmp/code.txt" and "/code.txt" are not. A path of one level made of
// letters alone ("/tmp") reads as an option; "/tmp/" or "./" forms name it
// as a path.
bool IsOptionWord(std::string_view word);

// Case-insensitive ASCII comparison of an option name.
bool SameOption(std::string_view a, std::string_view b);

}  // namespace tvcmd
