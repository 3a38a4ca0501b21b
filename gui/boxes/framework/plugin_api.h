// The box plug-in interface: the thirty functions every box library
// exports by name, the host block each new box object receives, and the
// function types the console binds them to. The console reaches a box
// kind only through these; the box object is an opaque handle that
// ConstProp makes and DestProp destroys.
//
// Strings cross as std::string objects (CP932) of the one C++ runtime of
// the suite, so either side may free what the other made; "out" arguments
// are the caller's strings that the callee fills; true and false are one
// byte. No exception crosses an export.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "gui/boxes/tvboxcommon/tvboxcommon_exports.h"
#include "libs/tvevform/tvevform_exports.h"

namespace tvbox {

class CPropNameList;
class CNameListComm;

using BoxHandle = void*;

// The twenty values ConstProp receives. Positions 2 to 14 are tvboxcommon's
// exports 1 to 13 and 17 and 18 its exports 14 and 15: the bound exports
// themselves (the base), so a plug-in calls host().ChkNumStr and the rest.
struct HostBlock : BoxCommonExports {
  std::string library_file;                       // 1: the plug-in's file as the box list names it
  tvevform::FormatRecFn FormatRecData = nullptr;  // 15
  tvevform::SpreadRecFn SpreadRecData = nullptr;  // 16
  const std::string* api_library_path = nullptr;  // 19: the client API library (not used by the framework)
  const std::string* help_file_path = nullptr;    // 20: the console's help file
};

// The thirty exports (ordinals 1 to 9 and 11 to 31).
using ConstPropFn = bool (*)(BoxHandle* out, HostBlock host);
using DestPropFn = void (*)(BoxHandle);
using DispPropDialogFn = std::int32_t (*)(BoxHandle, std::uint8_t mode);  // 1 confirmed; -1 no sheet
using FixPropFn = void (*)(BoxHandle);
using CancelPropFn = void (*)(BoxHandle);
using FormPropFn = std::int32_t (*)(BoxHandle, std::string* out);  // 0, or the save's error code
using OpenPropFn = bool (*)(BoxHandle, std::string data);
using CopyPropFn = bool (*)(BoxHandle, BoxHandle from);
using GetPNameListFn = CPropNameList* (*)(BoxHandle);  // the library's list: neither changed nor freed
using GetBoxNameFn = std::string (*)(BoxHandle);
using SetBoxNameFn = void (*)(BoxHandle, std::string);
using GetIntFn = std::int32_t (*)(BoxHandle);
using SetIntFn = void (*)(BoxHandle, std::int32_t);
using GetOtherDataNameFn = bool (*)(BoxHandle, std::string* out);
using SetOtherDataNameFn = bool (*)(BoxHandle, std::string* name);
using FormatOtherDataFn = bool (*)(BoxHandle, std::string* out);
using SpreadOtherDataFn = bool (*)(BoxHandle, std::string* text);
using IsOwnOtherDataFn = bool (*)(BoxHandle);
using FormatCommDataFn = bool (*)(BoxHandle, std::string* out);
using SpreadCommDataFn = bool (*)(BoxHandle, std::string* text);  // cuts the common part off the front
using GetParamServInfoFn = void (*)(BoxHandle, const std::uint32_t** codes, std::int32_t* count,
                                    std::uint8_t* for_lines);
using SpreadServInfoFn = bool (*)(BoxHandle, std::uint32_t code, std::string* text);
using ChkEssentiPropFn = bool (*)(BoxHandle);
using GetNListNumServInfoFn = std::int32_t (*)(BoxHandle, std::int32_t name_index);
using GetNListServInfoFn = bool (*)(BoxHandle, CNameListComm** lists, std::int32_t name_index);
using FreeServInfoFn = void (*)(BoxHandle);

// The bound exports, in the order the console looks them up.
struct BoxPluginExports {
  ConstPropFn ConstProp = nullptr;
  DestPropFn DestProp = nullptr;
  DispPropDialogFn DispPropDialog = nullptr;
  FixPropFn FixProp = nullptr;
  CancelPropFn CancelProp = nullptr;
  FormPropFn FormProp = nullptr;
  OpenPropFn OpenProp = nullptr;
  CopyPropFn CopyProp = nullptr;
  GetPNameListFn GetPNameList = nullptr;
  GetBoxNameFn GetBoxName = nullptr;
  SetBoxNameFn SetBoxName = nullptr;
  GetIntFn GetPIconIdx = nullptr;
  SetIntFn SetPIconIdx = nullptr;
  GetIntFn GetPErrProc = nullptr;
  SetIntFn SetPErrProc = nullptr;
  GetBoxNameFn GetPIconFName = nullptr;
  SetBoxNameFn SetPIconFName = nullptr;
  GetOtherDataNameFn GetOtherDataName = nullptr;
  SetOtherDataNameFn SetOtherDataName = nullptr;
  FormatOtherDataFn FormatOtherData = nullptr;
  SpreadOtherDataFn SpreadOtherData = nullptr;
  IsOwnOtherDataFn IsOwnOtherData = nullptr;
  FormatCommDataFn FormatCommData = nullptr;
  SpreadCommDataFn SpreadCommData = nullptr;
  GetParamServInfoFn GetParamServInfo = nullptr;
  SpreadServInfoFn SpreadServInfo = nullptr;
  ChkEssentiPropFn ChkEssentiProp = nullptr;
  GetNListNumServInfoFn GetNListNumServInfo = nullptr;
  GetNListServInfoFn GetNListServInfo = nullptr;
  FreeServInfoFn FreeServInfo = nullptr;
};
inline constexpr const char* kBoxPluginExportNames[] = {
    "ConstProp",        "DestProp",         "DispPropDialog",   "FixProp",
    "CancelProp",       "FormProp",         "OpenProp",         "CopyProp",
    "GetPNameList",     "GetBoxName",       "SetBoxName",       "GetPIconIdx",
    "SetPIconIdx",      "GetPErrProc",      "SetPErrProc",      "GetPIconFName",
    "SetPIconFName",    "GetOtherDataName", "SetOtherDataName", "FormatOtherData",
    "SpreadOtherData",  "IsOwnOtherData",   "FormatCommData",   "SpreadCommData",
    "GetParamServInfo", "SpreadServInfo",   "ChkEssentiProp",   "GetNListNumServInfo",
    "GetNListServInfo", "FreeServInfo"};
static_assert(std::size(kBoxPluginExportNames) == 30);
static_assert(sizeof(BoxPluginExports) == sizeof(void*) * std::size(kBoxPluginExportNames));

// Request code 1000 of GetParamServInfo: the console answers it with its
// own server name rather than asking the event manager server.
inline constexpr std::uint32_t kServInfoServerName = 1000;
inline constexpr std::uint32_t kServInfoServiceList = 19;
inline constexpr std::uint32_t kServInfoEventLogs = 22;

}  // namespace tvbox
