/*
 * Turns a library name into a path, loads the library and fills a table of function pointers from
 * it by name. Bind joins the typed tables to BindLibrary, which knows only names and untyped
 * pointers. Loading is all or nothing: one missing export fails the whole library, and the
 * caller's table is then left untouched. Libraries that are bound stay loaded for the life of the
 * process.
 */
#include "gui/boxes/framework/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

namespace tvbox {

std::string BindFailure::Describe() const {
  switch (kind) {
    case kNotLoaded: return file + ": " + detail;
    case kMissingExport: return file + ": " + detail + " is not exported";
    case kNone: break;
  }
  return "";
}

// With folder /opt/box, Foo.DLL is looked for as /opt/box/Foo.so, then /opt/box/libFoo.so. If
// neither exists the listed name comes back, so the load error names what the list said. A name
// ending in .so is returned without a look at the disk.
std::string LibraryPath(const std::string& folder, const std::string& name) {
  std::string base = name;
  auto ends = [&](const char* ext) {
    const std::size_t n = std::strlen(ext);
    if (base.size() <= n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(base[base.size() - n + i])) != ext[i]) return false;
    return true;
  };
  if (ends(".dll")) base.resize(base.size() - 4);
  std::string dir = folder;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  if (ends(".so")) return dir + base;
  for (const std::string& candidate : {dir + base + ".so", dir + "lib" + base + ".so"})
    if (::access(candidate.c_str(), F_OK) == 0) return candidate;
  return dir + name;
}

bool BindLibrary(const std::string& path, const char* const* names, std::size_t count, void** table, BindFailure* why) {
  BindFailure local;
  BindFailure& f = why ? *why : local;
  f = BindFailure{};
  f.file = path;
  // RTLD_NOW reports unresolved symbols here and not at a later call. RTLD_LOCAL keeps apart the
  // box libraries, which all export the same names. RTLD_NODELETE keeps the code mapped, so the
  // handle need not be stored.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (h == nullptr) {
    f.kind = BindFailure::kNotLoaded;
    const char* e = ::dlerror();
    f.detail = e ? e : "cannot be loaded";
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    void* sym = ::dlsym(h, names[i]);
    if (sym == nullptr) {
      f.kind = BindFailure::kMissingExport;
      f.detail = names[i];
      for (std::size_t j = 0; j < count; ++j) table[j] = nullptr;
      ::dlclose(h);
      return false;
    }
    table[i] = sym;
  }
  return true;
}

namespace {
template <typename Table, std::size_t N>
bool Bind(const std::string& path, const char* const (&names)[N], Table* out, BindFailure* why) {
  // Entries are matched by position alone, so the names must stand in the order of the table's
  // fields; this checks only the count.
  static_assert(sizeof(Table) == N * sizeof(void*));
  void* table[N] = {};
  if (!BindLibrary(path, names, N, table, why)) return false;
  std::memcpy(static_cast<void*>(out), table, sizeof table);
  return true;
}
}  // namespace

bool LoadBoxPlugin(const std::string& path, BoxPluginExports* out, BindFailure* why) {
  return Bind(path, kBoxPluginExportNames, out, why);
}
bool LoadBoxCommon(const std::string& path, BoxCommonExports* out, BindFailure* why) {
  return Bind(path, kBoxCommonExportNames, out, why);
}
bool LoadRecordFormat(const std::string& path, tvevform::Exports* out, BindFailure* why) {
  return Bind(path, tvevform::kExportNames, out, why);
}

// Leaves library_file and the two path pointers for the caller to set.
HostBlock MakeHostTemplate(const BoxCommonExports& c, const tvevform::Exports& form) {
  HostBlock h;
  static_cast<BoxCommonExports&>(h) = c;
  h.FormatRecData = form.FormatRecData;
  h.SpreadRecData = form.SpreadRecData;
  return h;
}

}  // namespace tvbox
