// The by-name exports of tvevform over its C++ interface.
#include "libs/tvevform/tvevform_exports.h"

#define TVEVFORM_EXPORT extern "C" __attribute__((visibility("default")))

TVEVFORM_EXPORT bool CutRecord(std::string* record, std::string* text) {
  return record && text && tvevform::CutRecord(*record, *text);
}
TVEVFORM_EXPORT int DivideRecord(std::string* record, std::string* key, std::string* rest) {
  return record && key && rest ? tvevform::DivideRecord(*record, *key, *rest) : 0;
}
TVEVFORM_EXPORT bool CutElement(std::string* element, std::string* text) {
  return element && text && tvevform::CutElement(*element, *text);
}
TVEVFORM_EXPORT bool CutString(std::string* out, std::string* text, const std::string* delimiter, bool keep) {
  return out && text && delimiter && tvevform::CutString(*out, *text, *delimiter, keep);
}
TVEVFORM_EXPORT bool FormatRecHeader(std::string* out, const char* format, const tvevform::FormValue* values,
                                     std::size_t count) {
  return out && format && tvevform::FormatRecHeader(*out, format, std::span(values, count));
}
TVEVFORM_EXPORT bool FormatRecData(std::string* out, const char* format, const tvevform::FormValue* values,
                                   std::size_t count) {
  return out && format && tvevform::FormatRecData(*out, format, std::span(values, count));
}
TVEVFORM_EXPORT bool FormatElem(std::string* out, const std::string* value) {
  return out && value && tvevform::FormatElem(*out, *value);
}
TVEVFORM_EXPORT bool SpreadRecHeader(std::string* record, const char* format, const tvevform::SpreadSlot* slots,
                                     std::size_t count) {
  return record && format && tvevform::SpreadRecHeader(*record, format, std::span(slots, count));
}
TVEVFORM_EXPORT bool SpreadRecData(std::string* record, const char* format, const tvevform::SpreadSlot* slots,
                                   std::size_t count) {
  return record && format && tvevform::SpreadRecData(*record, format, std::span(slots, count));
}
