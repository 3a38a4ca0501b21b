// Binding of the libraries the event manager console loads by name: a box
// plug-in's thirty exports, tvboxcommon's fifteen and tvevform's nine,
// and the host block template made from the last two. A library is bound
// only when every export is found; the failure names what was missing.
// Bound libraries stay loaded for the life of the process (their Qt code
// and resources must not be unmapped while windows may use them).
#pragma once

#include <string>

#include "gui/boxes/framework/plugin_api.h"

namespace tvbox {

struct BindFailure {
  enum Kind { kNone, kNotLoaded, kMissingExport } kind = kNone;
  std::string file;
  std::string detail;  // the loader's message, or the missing export's name
  std::string Describe() const;
};

// The file in folder for a library that data names as "X.DLL", "X.so" or
// "X": X.so, then libX.so, when one exists; else folder + the name.
std::string LibraryPath(const std::string& folder, const std::string& name);

// Loads the library at path and looks up count names into table, in
// order; false at the first that fails.
bool BindLibrary(const std::string& path, const char* const* names, std::size_t count, void** table, BindFailure* why);

bool LoadBoxPlugin(const std::string& path, BoxPluginExports* out, BindFailure* why);
bool LoadBoxCommon(const std::string& path, BoxCommonExports* out, BindFailure* why);
bool LoadRecordFormat(const std::string& path, tvevform::Exports* out, BindFailure* why);

// The host block every box object gets: tvboxcommon's and tvevform's
// functions in their positions; position 1 and the two path references
// are filled per box by the caller.
HostBlock MakeHostTemplate(const BoxCommonExports& common, const tvevform::Exports& form);

}  // namespace tvbox
