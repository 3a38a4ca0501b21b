// The fifteen functions tvboxcommon exports by name (the console binds
// them at run time and hands the first thirteen, ChkValDeciHex and
// ConvStrDeciHex on to every box object in the host block). Strings are
// CP932 objects of the caller; results as the functions' comments say.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

class QComboBox;
class QWidget;

namespace tvbox {
class CBoxComm;  // the state behind one icon picker (icon_picker.h)
}

extern "C" {
// Icon picker over an icon combo box: InitIconCBox loads the icon file
// (the default file when it is empty or holds no icon), fills the combo
// with one item per icon and one more, and selects item selection;
// SetIconCBox reloads for another file and selects item 0 (the same file:
// nothing happens); EndIconCBox frees the picker (null is ignored).
tvbox::CBoxComm* InitIconCBox(const std::string* default_file, const std::string* icon_file, QComboBox* combo,
                              std::int32_t selection);
void SetIconCBox(tvbox::CBoxComm* picker, const std::string* icon_file);
void EndIconCBox(tvbox::CBoxComm* picker);
// File and folder pickers of this computer: 0 chosen (path in its network
// form), 1 cancelled (RefBtnProcDir: path emptied), 2 the path is longer
// than 256 bytes (RefBtnProcDir: the path is stored all the same).
// filter: pairs of NUL-terminated description and pattern, ended by an
// empty text.
std::int32_t RefBtnProcFile(std::string* path, const char* filter);
std::int32_t RefBtnProc(std::string* path);
std::int32_t RefBtnProcDir(QWidget* owner, std::string* path);
// 0 valid, 1 empty, 2 an invalid character or drive, 3 too long.
std::int32_t ChkFPathName(const std::string* path);
// True for an even number of hexadecimal digits (an empty text too).
bool ChkByteStr(const std::string* text);
// 0 the plain decimal form of a value up to max; 1 empty; 2 a non-digit;
// 3 too long, above max, or not the value's own form.
std::int32_t ChkNumStr(const std::string* text, std::uint32_t max);
// 0 hexadecimal digits of a value up to max; 1 empty; 2 a non-digit; 3
// longer than max's digits or above max.
std::int32_t ChkHexStr(const std::string* text, std::uint32_t max);
// The text before the first line feed, taken off the text with the line
// feed; without a line feed: empty, the text unchanged.
std::string strTakeALine(std::string* text);
// The secret-value scrambler (libs/common/evdef/em_scramble.h).
std::int32_t EM_encode(const char* plain, char* out);
std::int32_t EM_decode(const char* scrambled, char* out);
// ChkNumStr (base 0) or ChkHexStr (base 1); 99 for another base; with 0
// and a value pointer the value is read.
std::int32_t ChkValDeciHex(const std::string* text, std::uint32_t max, std::int32_t base, std::uint32_t* value);
// Decimal (base 0) to upper-case hexadecimal, hexadecimal (base 1) to
// decimal; an empty input is true and leaves out; false for another base
// or an input without digits.
bool ConvStrDeciHex(std::string* out, const std::string* in, std::int32_t base);
}

namespace tvbox {

using InitIconCBoxFn = CBoxComm* (*)(const std::string*, const std::string*, QComboBox*, std::int32_t);
using SetIconCBoxFn = void (*)(CBoxComm*, const std::string*);
using EndIconCBoxFn = void (*)(CBoxComm*);
using RefBtnProcFileFn = std::int32_t (*)(std::string*, const char*);
using RefBtnProcFn = std::int32_t (*)(std::string*);
using RefBtnProcDirFn = std::int32_t (*)(QWidget*, std::string*);
using ChkFPathNameFn = std::int32_t (*)(const std::string*);
using ChkByteStrFn = bool (*)(const std::string*);
using ChkNumStrFn = std::int32_t (*)(const std::string*, std::uint32_t);
using ChkHexStrFn = std::int32_t (*)(const std::string*, std::uint32_t);
using StrTakeALineFn = std::string (*)(std::string*);
using EmEncodeFn = std::int32_t (*)(const char*, char*);
using EmDecodeFn = std::int32_t (*)(const char*, char*);
using ChkValDeciHexFn = std::int32_t (*)(const std::string*, std::uint32_t, std::int32_t, std::uint32_t*);
using ConvStrDeciHexFn = bool (*)(std::string*, const std::string*, std::int32_t);

// The bound exports in ordinal order (1 to 15).
struct BoxCommonExports {
  InitIconCBoxFn InitIconCBox = nullptr;
  SetIconCBoxFn SetIconCBox = nullptr;
  EndIconCBoxFn EndIconCBox = nullptr;
  RefBtnProcFileFn RefBtnProcFile = nullptr;
  RefBtnProcFn RefBtnProc = nullptr;
  RefBtnProcDirFn RefBtnProcDir = nullptr;
  ChkFPathNameFn ChkFPathName = nullptr;
  ChkByteStrFn ChkByteStr = nullptr;
  ChkNumStrFn ChkNumStr = nullptr;
  ChkHexStrFn ChkHexStr = nullptr;
  StrTakeALineFn strTakeALine = nullptr;
  EmEncodeFn EM_encode = nullptr;
  EmDecodeFn EM_decode = nullptr;
  ChkValDeciHexFn ChkValDeciHex = nullptr;
  ConvStrDeciHexFn ConvStrDeciHex = nullptr;
};
inline constexpr const char* kBoxCommonExportNames[] = {
    "InitIconCBox",  "SetIconCBox",  "EndIconCBox", "RefBtnProcFile", "RefBtnProc",
    "RefBtnProcDir", "ChkFPathName", "ChkByteStr",  "ChkNumStr",      "ChkHexStr",
    "strTakeALine",  "EM_encode",    "EM_decode",   "ChkValDeciHex",  "ConvStrDeciHex"};
static_assert(sizeof(BoxCommonExports) == sizeof(void*) * std::size(kBoxCommonExportNames));

}  // namespace tvbox
