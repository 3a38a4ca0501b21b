// The thirty exports of a box library, defined once for its box class:
//
//   TVBOX_PLUGIN_EXPORTS(CBoxEvtUpdateFile)
//
// in one source file of the library. Each export calls the box object's
// operation of the same name; none lets an exception out (a failure gives
// the operation's failing result). The box library's pages find their
// texts and icons in the library itself, so no resource context needs
// switching.
#pragma once

#include <memory>
#include <new>

#include "gui/boxes/framework/box_object.h"

namespace tvbox::exports {

// The cast neither checks nor adjusts anything. Construct stores a BoxClass pointer as void, so
// CBoxPropDLL has to lie at the very start of every box object; a box class that puts another base
// with data before it would get a wrong address here. The handle must come from Construct and not
// yet be destroyed.
inline CBoxPropDLL* Box(BoxHandle h) { return static_cast<CBoxPropDLL*>(h); }

// R is deduced from the failing result alone, and whatever f returns is converted to it. That is
// why callers write std::int32_t(-1) or std::string() in full: the argument sets the return type
// of the whole call as well as the value given on failure.
template <typename F, typename R>
R Guarded(F f, R failed) {
  try {
    return f();
  } catch (...) {
    // The exception ends here and its text is lost; the caller sees only the failing result.
    // Whatever f changed before it threw stays changed.
    return failed;
  }
}
// Chosen when only one argument is given, for operations without a result. The caller cannot tell
// a failure from a success.
template <typename F>
void Guarded(F f) {
  try {
    f();
  } catch (...) {
  }
}

// Used by ConstProp and directly by tests. out must not be null; ConstProp checks that before it
// calls. *out is written only on success, so a caller has to look at the result before it uses the
// handle.
template <typename BoxClass>
bool Construct(BoxHandle* out, const HostBlock& host) {
  return Guarded(
      [&] {
        // Held until it is handed out, so that a failure (also one that
        // throws) leaves nothing allocated.
        std::unique_ptr<BoxClass> box(new (std::nothrow) BoxClass);
        // The nothrow form turns only a failed allocation of the object itself into null. Anything
        // the constructor throws passes on to Guarded, and both ways end in false.
        if (!box) return false;
        // The host block is handed over before BuildPNameList, so the box has it by the time it
        // builds its names. Under ConstProp, host refers to the export's own parameter, which is
        // gone once the call returns, so a reference kept to it would dangle.
        box->Init(host);
        // Leaving here destroys the box through the unique_ptr and leaves *out as it was.
        if (!box->BuildPNameList()) return false;
        *out = box.release();
        // The unique_ptr has given the box up, so the handle now stands for the only ownership,
        // and it ends when DestProp deletes the box.
        return true;
      },
      false);
}

// CopyProp: the common properties first, whatever the box's own copy
// answers; the result is the own copy's.
inline bool Copy(BoxHandle to, BoxHandle from) {
  // Both handles are dereferenced unchecked, so neither may be null; Guarded catches exceptions,
  // not bad pointers.
  return Guarded(
      [&] {
        // If this throws, the box's own copy is not tried and the result is false.
        Box(to)->CopyCommProp(*Box(from));
        // The source arrives as the base class and nothing here compares the kinds of the two
        // boxes, so that is left to the box class. When it answers false, the common properties
        // have already been replaced and are not put back.
        return Box(to)->CopyOwnProp(*Box(from));
      },
      false);
}

// Installs the Qt layer's sheet runner and effects in the library (the
// framework's gui part); defined there.
bool InstallQtLayer();

}  // namespace tvbox::exports

// C linkage keeps the plain function name, which the loader looks up with dlsym from
// kBoxPluginExportNames. The visibility attribute keeps the function exported even when the
// library is built with hidden visibility as its default. Only the naming is C: strings and the
// host block still pass by the C++ rules, so both sides need the same runtime.
#define TVBOX_EXPORT extern "C" __attribute__((visibility("default")))

// Use it at global scope, with a default-constructible class derived from CBoxPropDLL; a second
// use in one library would define the same functions twice. The tvbox_qt_layer constant is there
// for its initialiser, which installs the Qt layer while the library loads, before the console can
// call ConstProp. A sheet that throws answers -1, the same as having no sheet, and FormProp then
// answers an error code. DestProp takes a null handle, since deleting null does nothing. A new
// export also needs its entry in BoxPluginExports and kBoxPluginExportNames, at the same position
// in both.
#define TVBOX_PLUGIN_EXPORTS(BoxClass)                                                                       \
  namespace {                                                                                                \
  [[maybe_unused]] const bool tvbox_qt_layer = ::tvbox::exports::InstallQtLayer();                           \
  }                                                                                                          \
  using ::tvbox::exports::Box;                                                                               \
  using ::tvbox::exports::Guarded;                                                                           \
  TVBOX_EXPORT bool ConstProp(::tvbox::BoxHandle* out, ::tvbox::HostBlock host) {                            \
    return out != nullptr && ::tvbox::exports::Construct<BoxClass>(out, host);                               \
  }                                                                                                          \
  TVBOX_EXPORT void DestProp(::tvbox::BoxHandle h) {                                                         \
    Guarded([&] { delete Box(h); });                                                                         \
  }                                                                                                          \
  TVBOX_EXPORT std::int32_t DispPropDialog(::tvbox::BoxHandle h, std::uint8_t mode) {                        \
    return Guarded([&] { return Box(h)->DispPropDialog(mode); }, std::int32_t(-1));                          \
  }                                                                                                          \
  TVBOX_EXPORT void FixProp(::tvbox::BoxHandle h) {                                                          \
    Guarded([&] { Box(h)->FixProp(); });                                                                     \
  }                                                                                                          \
  TVBOX_EXPORT void CancelProp(::tvbox::BoxHandle h) {                                                       \
    Guarded([&] { Box(h)->CancelProp(); });                                                                  \
  }                                                                                                          \
  TVBOX_EXPORT std::int32_t FormProp(::tvbox::BoxHandle h, std::string* out) {                               \
    return Guarded([&] { return Box(h)->FormProp(out); }, std::int32_t(2));                                  \
  }                                                                                                          \
  TVBOX_EXPORT bool OpenProp(::tvbox::BoxHandle h, std::string data) {                                       \
    return Guarded([&] { return Box(h)->OpenProp(std::move(data)); }, false);                                \
  }                                                                                                          \
  TVBOX_EXPORT bool CopyProp(::tvbox::BoxHandle h, ::tvbox::BoxHandle from) {                                \
    return ::tvbox::exports::Copy(h, from);                                                                  \
  }                                                                                                          \
  TVBOX_EXPORT ::tvbox::CPropNameList* GetPNameList(::tvbox::BoxHandle h) { return Box(h)->GetPNameList(); } \
  TVBOX_EXPORT std::string GetBoxName(::tvbox::BoxHandle h) {                                                \
    return Guarded([&] { return Box(h)->GetBoxName(); }, std::string());                                     \
  }                                                                                                          \
  TVBOX_EXPORT void SetBoxName(::tvbox::BoxHandle h, std::string s) {                                        \
    Guarded([&] { Box(h)->SetBoxName(std::move(s)); });                                                      \
  }                                                                                                          \
  TVBOX_EXPORT std::int32_t GetPIconIdx(::tvbox::BoxHandle h) { return Box(h)->GetPIconIdx(); }              \
  TVBOX_EXPORT void SetPIconIdx(::tvbox::BoxHandle h, std::int32_t i) { Box(h)->SetPIconIdx(i); }            \
  TVBOX_EXPORT std::int32_t GetPErrProc(::tvbox::BoxHandle h) { return Box(h)->GetPErrProc(); }              \
  TVBOX_EXPORT void SetPErrProc(::tvbox::BoxHandle h, std::int32_t c) { Box(h)->SetPErrProc(c); }            \
  TVBOX_EXPORT std::string GetPIconFName(::tvbox::BoxHandle h) {                                             \
    return Guarded([&] { return Box(h)->GetPIconFName(); }, std::string());                                  \
  }                                                                                                          \
  TVBOX_EXPORT void SetPIconFName(::tvbox::BoxHandle h, std::string s) {                                     \
    Guarded([&] { Box(h)->SetPIconFName(std::move(s)); });                                                   \
  }                                                                                                          \
  TVBOX_EXPORT bool GetOtherDataName(::tvbox::BoxHandle h, std::string* out) {                               \
    return Guarded([&] { return Box(h)->GetOtherDataName(out); }, false);                                    \
  }                                                                                                          \
  TVBOX_EXPORT bool SetOtherDataName(::tvbox::BoxHandle h, std::string* name) {                              \
    return Guarded([&] { return Box(h)->SetOtherDataName(name); }, false);                                   \
  }                                                                                                          \
  TVBOX_EXPORT bool FormatOtherData(::tvbox::BoxHandle h, std::string* out) {                                \
    return Guarded([&] { return Box(h)->FormatOtherData(out); }, false);                                     \
  }                                                                                                          \
  TVBOX_EXPORT bool SpreadOtherData(::tvbox::BoxHandle h, std::string* text) {                               \
    return Guarded([&] { return Box(h)->SpreadOtherData(text); }, false);                                    \
  }                                                                                                          \
  TVBOX_EXPORT bool IsOwnOtherData(::tvbox::BoxHandle h) { return Box(h)->IsOwnOtherData(); }                \
  TVBOX_EXPORT bool FormatCommData(::tvbox::BoxHandle h, std::string* out) {                                 \
    return Guarded([&] { return Box(h)->FormatCommData(out); }, false);                                      \
  }                                                                                                          \
  TVBOX_EXPORT bool SpreadCommData(::tvbox::BoxHandle h, std::string* text) {                                \
    return Guarded([&] { return Box(h)->SpreadCommData(text); }, false);                                     \
  }                                                                                                          \
  TVBOX_EXPORT void GetParamServInfo(::tvbox::BoxHandle h, const std::uint32_t** codes, std::int32_t* count, \
                                     std::uint8_t* for_lines) {                                              \
    Box(h)->GetParamServInfo(codes, count, for_lines);                                                       \
  }                                                                                                          \
  TVBOX_EXPORT bool SpreadServInfo(::tvbox::BoxHandle h, std::uint32_t code, std::string* text) {            \
    return Guarded([&] { return Box(h)->SpreadServInfo(code, text); }, false);                               \
  }                                                                                                          \
  TVBOX_EXPORT bool ChkEssentiProp(::tvbox::BoxHandle h) {                                                   \
    return Guarded([&] { return Box(h)->ChkEssentiProp(); }, false);                                         \
  }                                                                                                          \
  TVBOX_EXPORT std::int32_t GetNListNumServInfo(::tvbox::BoxHandle h, std::int32_t i) {                      \
    return Box(h)->GetNListNumServInfo(i);                                                                   \
  }                                                                                                          \
  TVBOX_EXPORT bool GetNListServInfo(::tvbox::BoxHandle h, ::tvbox::CNameListComm** lists, std::int32_t i) { \
    return Guarded([&] { return Box(h)->GetNListServInfo(lists, i); }, false);                               \
  }                                                                                                          \
  TVBOX_EXPORT void FreeServInfo(::tvbox::BoxHandle h) {                                                     \
    Guarded([&] { Box(h)->FreeServInfo(); });                                                                \
  }
