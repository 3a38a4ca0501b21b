// The mail sender's settings, message and conversion into what is sent.
// All texts are CP932 (Shift-JIS) on input; subject and body go out as
// ISO-2022-JP.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace tvmailer {

// ---- Results ----------------------------------------------------------------

enum class Failure {
  kNone,
  kParameter,  // parameter or option error, missing To or From
  kMemory,
  kConnect,   // SMTP or POP server not reachable
  kStartup,   // the socket library did not start
  kSettings,  // settings unreadable or incomplete, message unreadable
  kDialogue,  // a step of the SMTP or POP dialogue failed
  kAuth,      // logon refused or no usable AUTH method
};

// The exit code of a failure: the small codes with old_codes, else the
// large ones.
std::uint32_t ExitCode(Failure failure, bool old_codes);

// ---- Settings ---------------------------------------------------------------

inline constexpr char kIniName[] = "tvmailer.ini";
// The amount by which the first byte of a stored password is lowered; the
// default of [mail] pass_offset.
inline constexpr unsigned kDefaultPassOffset = 0x2D;

struct ServerAddress {
  std::string host;
  std::uint32_t port = 0;  // 0: the transport's default
};

// "host", "host:port": the port only when the character after the colon is
// a digit 1 to 9, read as decimal and taken to 16 bits.
ServerAddress ParseServer(std::string_view value);

// base64 decode, then the first byte lowered by offset. False for a value
// that is not base64.
bool DecodeStoredPassword(std::string_view stored, unsigned offset, std::string* password);

struct Settings {
  bool old_codes = true;
  ServerAddress smtp;
  bool smtp_check = false;
  unsigned smtp_type = 1;  // bit set: 1 CRAM-MD5, 2 LOGIN, 4 PLAIN
  std::string smtp_account;
  std::string smtp_pass;
  bool pop_check = false;
  ServerAddress pop;
  std::string pop_account;
  std::string pop_pass;
  bool apop = false;
  std::uint16_t pop_sleep_ms = 0;
  bool bracket_from = false;  // send_type "1"
  bool crlf = false;
  std::uint32_t contents_max = 0x7FFFFFFF;
  std::string mime;          // [Code] Mime
  std::string content_type;  // [Code] ContentType
  std::string transfer_encoding;
};

enum class SettingsRead {
  kOk,
  kNoSmtp,      // no smtp value
  kIncomplete,  // a required account is missing or a password is not base64
  kUnreadable,  // the file exists but cannot be read
  kExposed,     // it holds a password and others than its owner and the
                // administrators may read or change it
};

// Reads every key from path with the defaults. *settings is filled in
// whatever the result (old_codes is meaningful even when it fails).
SettingsRead ReadSettings(const std::string& path, Settings* settings);

// ---- Message ----------------------------------------------------------------

inline constexpr std::size_t kFieldMax = 256;
inline constexpr std::size_t kBodyWordMax = 128;
inline constexpr std::size_t kBuiltMessageMax = 4096;

struct Message {
  std::string to, cc, bcc, from, subject;
  bool has_subject = false;
  std::string body;  // raw, before dot doubling and folding
};

// Reads a message text (a message file, or the text built from the
// options). False when To or From is missing or empty.
bool ParseMessage(std::string_view text, std::uint32_t contents_max, Message* message);

// The text built from the options, read by ParseMessage like a file.
std::string BuildMessageText(const Message& fields);

// Dot doubling and folding to lines of at most 76 bytes.
std::string PrepareBody(std::string_view body);

// Shift-JIS to ISO-2022-JP with the line ends normalised (crlf: a lone LF
// becomes CR LF; otherwise CR LF becomes LF).
std::string ToIso2022Jp(std::string_view sjis, bool crlf);

// "=?ISO-2022-JP?B?<base64>?=" of converted bytes.
std::string EncodedWord(std::string_view converted);

// "Date: Mon, 5 Jan 2009 09:03:07 +0900\r\n" for t in the system's zone.
std::string DateLine(std::time_t t);

// "*" for each byte of a credential (traces never show one).
inline std::string Masked(std::string_view secret) { return std::string(secret.size(), '*'); }

}  // namespace tvmailer
