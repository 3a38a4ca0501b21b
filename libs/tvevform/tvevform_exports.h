// The nine functions tvevform exports by name, as the event manager
// console binds them at run time (dlsym) and hands FormatRecData and
// SpreadRecData on to every box object. Strings are the caller's objects,
// changed in place; a format's values and slots come as an array.
#pragma once

#include <cstddef>
#include <string>

#include "libs/tvevform/tvevform.h"

extern "C" {
bool CutRecord(std::string* record, std::string* text);
int DivideRecord(std::string* record, std::string* key, std::string* rest);
bool CutElement(std::string* element, std::string* text);
bool CutString(std::string* out, std::string* text, const std::string* delimiter, bool keep);
bool FormatRecHeader(std::string* out, const char* format, const tvevform::FormValue* values, std::size_t count);
bool FormatRecData(std::string* out, const char* format, const tvevform::FormValue* values, std::size_t count);
bool FormatElem(std::string* out, const std::string* value);
bool SpreadRecHeader(std::string* record, const char* format, const tvevform::SpreadSlot* slots, std::size_t count);
bool SpreadRecData(std::string* record, const char* format, const tvevform::SpreadSlot* slots, std::size_t count);
}

namespace tvevform {

using CutRecordFn = bool (*)(std::string*, std::string*);
using DivideRecordFn = int (*)(std::string*, std::string*, std::string*);
using CutElementFn = bool (*)(std::string*, std::string*);
using CutStringFn = bool (*)(std::string*, std::string*, const std::string*, bool);
using FormatRecFn = bool (*)(std::string*, const char*, const FormValue*, std::size_t);
using FormatElemFn = bool (*)(std::string*, const std::string*);
using SpreadRecFn = bool (*)(std::string*, const char*, const SpreadSlot*, std::size_t);

// The bound exports, in the order the console looks them up.
struct Exports {
  CutRecordFn CutRecord = nullptr;
  DivideRecordFn DivideRecord = nullptr;
  FormatRecFn FormatRecHeader = nullptr;
  FormatRecFn FormatRecData = nullptr;
  SpreadRecFn SpreadRecHeader = nullptr;
  SpreadRecFn SpreadRecData = nullptr;
  CutElementFn CutElement = nullptr;
  CutStringFn CutString = nullptr;
  FormatElemFn FormatElem = nullptr;
};
inline constexpr const char* kExportNames[] = {"CutRecord",     "DivideRecord",    "FormatRecHeader",
                                               "FormatRecData", "SpreadRecHeader", "SpreadRecData",
                                               "CutElement",    "CutString",       "FormatElem"};
static_assert(sizeof(Exports) == sizeof(void*) * std::size(kExportNames));

}  // namespace tvevform
