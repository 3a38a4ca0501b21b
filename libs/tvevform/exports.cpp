// The by-name exports of tvevform over its C++ interface. Memory running
// out answers false (0 for DivideRecord): no exception leaves the library.
#include <new>

#include "libs/tvevform/tvevform_exports.h"

// C linkage keeps the plain names that dlsym looks up, and default visibility exports them even in
// a build that hides symbols.
#define TVEVFORM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// R is deduced from failed alone: false makes it bool and 0 makes it int, and the result of f
// converts to that type.
template <typename R, typename F>
R OrOnNoMemory(R failed, F f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return failed;
  }
}
}  // namespace

TVEVFORM_EXPORT bool CutRecord(std::string* record, std::string* text) {
  // Null pointers answer false before anything is dereferenced, since the C++ functions take
  // references.
  return OrOnNoMemory(false, [&] { return record && text && tvevform::CutRecord(*record, *text); });
}
TVEVFORM_EXPORT int DivideRecord(std::string* record, std::string* key, std::string* rest) {
  // 0 has three causes here: a null pointer, no memory, or an empty first element.
  return OrOnNoMemory(0, [&] { return record && key && rest ? tvevform::DivideRecord(*record, *key, *rest) : 0; });
}
TVEVFORM_EXPORT bool CutElement(std::string* element, std::string* text) {
  return OrOnNoMemory(false, [&] { return element && text && tvevform::CutElement(*element, *text); });
}
TVEVFORM_EXPORT bool CutString(std::string* out, std::string* text, const std::string* delimiter, bool keep) {
  // A null delimiter is refused, but an empty one is valid and takes the whole text.
  return OrOnNoMemory(false,
                      [&] { return out && text && delimiter && tvevform::CutString(*out, *text, *delimiter, keep); });
}
TVEVFORM_EXPORT bool FormatRecHeader(std::string* out, const char* format, const tvevform::FormValue* values,
                                     std::size_t count) {
  // values may be null only with a count of 0, which suits a format without conversions. A null
  // format must be stopped here because it becomes a string_view.
  return OrOnNoMemory(
      false, [&] { return out && format && tvevform::FormatRecHeader(*out, format, std::span(values, count)); });
}
TVEVFORM_EXPORT bool FormatRecData(std::string* out, const char* format, const tvevform::FormValue* values,
                                   std::size_t count) {
  return OrOnNoMemory(false,
                      [&] { return out && format && tvevform::FormatRecData(*out, format, std::span(values, count)); });
}
TVEVFORM_EXPORT bool FormatElem(std::string* out, const std::string* value) {
  return OrOnNoMemory(false, [&] { return out && value && tvevform::FormatElem(*out, *value); });
}
TVEVFORM_EXPORT bool SpreadRecHeader(std::string* record, const char* format, const tvevform::SpreadSlot* slots,
                                     std::size_t count) {
  // A false answer undoes nothing: elements already cut from record stay cut, and slots already
  // filled keep their new values.
  return OrOnNoMemory(
      false, [&] { return record && format && tvevform::SpreadRecHeader(*record, format, std::span(slots, count)); });
}
TVEVFORM_EXPORT bool SpreadRecData(std::string* record, const char* format, const tvevform::SpreadSlot* slots,
                                   std::size_t count) {
  return OrOnNoMemory(
      false, [&] { return record && format && tvevform::SpreadRecData(*record, format, std::span(slots, count)); });
}
