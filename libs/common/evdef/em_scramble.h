// The text scrambler of secret box and line values (published names of
// attribute 0x400): the console stores such a value scrambled in the save
// record and the event manager server unscrambles it where a module
// compares it. One pair for the whole system, exported unchanged by
// tvboxcommon (EM_encode, EM_decode) and by the server (EM_decode).
//
// Form: the text (at most 256 bytes of 7-bit characters) in groups of
// four characters, each group one 32-bit value written as eight
// lower-case hexadecimal digits: the leading digit names the
// mixing value chosen at random for the group, the other 28 bits hold the
// four 7-bit characters mixed with it. A 5-byte text gives 16 digits.
//
// This keeps a value from being read at a glance in a definition file; it
// is no encryption (whoever runs the console can read the value back), so
// definition files stay readable only by those who may see them.
#pragma once

#include <cstddef>

namespace evdef {

inline constexpr std::size_t kScrambleMaxPlain = 256;
inline constexpr std::size_t kScrambleMaxText = 512;  // digits, without the terminator

// Writes the digits and a terminator into out (room for kScrambleMaxText
// + 1 bytes) and returns their number; an empty text writes nothing and
// returns 0. A text longer than kScrambleMaxPlain, or holding a byte of
// 0x80 or above (which the 7-bit packing would alter), is refused: -1, out
// untouched.
int ScrambleText(const char* plain, char* out);
// Writes the characters of every whole group of digits into out (no
// terminator: the caller passes a zero-filled buffer of at least half the
// input length plus one) and returns their number. Decoding stops at the
// first group that is not eight hexadecimal digits of this form.
int UnscrambleText(const char* scrambled, char* out);

}  // namespace evdef
