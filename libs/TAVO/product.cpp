// Product registry information: where and how the suite is installed, read
// from the brand key or the product key of this machine's registry, or
// asked of another server's operation service; and an icon image of a
// module on a server.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/TAVO/exports.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/api_headers.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

using namespace tavo;

namespace {

constexpr char kBrandKey[] = "SOFTWARE\\Halvik\\ORTV";
constexpr char kProductKey[] = "SOFTWARE\\Halvik\\TAVO";
constexpr char kBrandKeyName[] = "Software\\Halvik\\ORTV";
constexpr char kProductKeyName[] = "Software\\Halvik\\TAVO";

// Companion products of selectors 1 to 4: web client, job linkage option,
// cluster linkage option, event manager.
struct Companion {
  const char* key;
  const char* key_name;
  const char* long_name;
};
const Companion kCompanions[4] = {
    {"SOFTWARE\\Halvik\\TAVOWEB", "Software\\Halvik\\TAVOWEB", "TAVO/Webクライアント"},
    {"SOFTWARE\\Halvik\\TAVOLINK", "Software\\Halvik\\TAVOLINK", "TAVO/ジョブ連携オプション"},
    {"SOFTWARE\\Halvik\\TAVOCLUSTER", "Software\\Halvik\\TAVOCLUSTER", "TAVO/クラスタ連携オプション"},
    {"SOFTWARE\\Halvik\\TAVOEVENT", "Software\\Halvik\\TAVOEVENT", "TAVO/イベントマネージャ"},
};

constexpr char kLongNameOwn[] = "TAVO/ジョブ運用管理";
constexpr char kLongNameBrand[] = "ORVEX/TAVO";
constexpr char kLongNameBrandOld[] = "ORV/TAVO ジョブ運用管理";
constexpr char kShortNameOwn[] = "TAVO";
constexpr char kShortNameBrand[] = "ORVEX/TAVO";
constexpr char kShortNameBrandOld[] = "ORV/TAVO";

// Widths of the text outputs; texts are cut to them.
constexpr std::size_t kNameWidth = 64;
constexpr std::size_t kVersionWidth = 6;
constexpr std::size_t kFolderWidth = 260;
constexpr std::size_t kOrgWidth = 51;
constexpr std::size_t kSiWidth = 7;

void Put(char* out, std::size_t width, std::string_view text) {
  if (out != nullptr) platform::CopyCut(out, width, text);
}

struct Outputs {
  char* key_name = nullptr;
  LONG* type = nullptr;
  LONG* platform = nullptr;
  char* long_name = nullptr;
  char* version = nullptr;
  char* folder = nullptr;
  char* share = nullptr;
  char* organization = nullptr;
  char* owner = nullptr;
  char* si = nullptr;
  char* short_name = nullptr;
  bool any() const {
    return key_name || type || platform || long_name || version || folder || share || organization || owner || si ||
           short_name;
  }
};

void SetTypeOutputs(const Outputs& o, LONG value) {
  if (o.type != nullptr) *o.type = value;
  if (o.platform != nullptr) *o.platform = value;
}

bool OldVersion(const std::string& version) { return version.size() >= 2 && (version[1] == '1' || version[1] == '2'); }

}  // namespace

namespace tavo {

// Kind of installation told by the version text.
DWORD VerToPPKind(const std::string& version, LONG* kind) {
  const char* p = version.c_str();
  char* end = nullptr;
  long major = std::strtol(p, &end, 10);
  if (end == p || *end != '.' || end[1] == '\0') {
    *kind = -1;
    return 0x61000000;
  }
  const char* rest = end + 1;
  if (major <= 0) {
    *kind = -1;
    return 0x61000000;
  }
  if (major <= 2) {
    *kind = (rest[0] == '0' && rest[1] != '\0' && std::strchr("3579", rest[1]) != nullptr) ? 2 : 1;
  } else {
    *kind = 1;
  }
  return 0;
}

}  // namespace tavo

namespace {

// Every value of one product key as it was read, each with its read's
// result: the outputs of any call are told from it as a read of only the
// values that call asks for would give them.
struct LocalKeys {
  DWORD open = 0;           // the key's open; the values mean nothing unless 0
  bool no_product = false;  // neither the brand key nor the product key exists
  bool brand = false;
  // The registration texts (ShareName, RegisteredOrganization,
  // RegisteredOwner, SI) are read only for a call that asks for one.
  bool registration = false;
  std::string version, path, share, org, owner, si;
  DWORD version_e = 0, path_e = 0, share_e = 0, org_e = 0, owner_e = 0, si_e = 0;
  DWORD install_type = 0, install_type_e = 0;
  DWORD platform_value = 0, platform_e = 0;
};

DWORD ReadKeys(DWORD selector, bool registration, LocalKeys* k) {
  *k = LocalKeys{};
  k->registration = registration;
  platform::RegKey key;
  const Companion* companion = selector > 0 ? &kCompanions[selector - 1] : nullptr;
  DWORD e;
  if (companion != nullptr) {
    e = key.Open(platform::RegRoot::LocalMachine, companion->key, platform::KEY_READ);
  } else {
    e = key.Open(platform::RegRoot::LocalMachine, kBrandKey, platform::KEY_READ);
    if (e == 0) {
      // The brand key also holds the job daemon's settings (DM): made as
      // their parent it has no CurrentVersion and is not the product's.
      std::string v;
      if (key.GetString("CurrentVersion", &v) == platform::ERROR_FILE_NOT_FOUND) {
        key.Close();
        e = platform::ERROR_FILE_NOT_FOUND;
      }
    }
    if (e == 0) {
      k->brand = true;
    } else if (e == platform::ERROR_FILE_NOT_FOUND) {
      e = key.Open(platform::RegRoot::LocalMachine, kProductKey, platform::KEY_READ);
      k->no_product = e == platform::ERROR_FILE_NOT_FOUND;
    }
  }
  k->open = e;
  if (e != 0) return 0;
  k->version_e = key.GetString("CurrentVersion", &k->version);
  k->install_type_e = key.GetDword("InstallType", &k->install_type);
  k->path_e = key.GetString("PathName", &k->path);
  if (registration) {
    k->share_e = key.GetString("ShareName", &k->share);
    k->org_e = key.GetString("RegisteredOrganization", &k->org);
    k->owner_e = key.GetString("RegisteredOwner", &k->owner);
    k->si_e = key.GetString("SI", &k->si);
  }
  k->platform_e = key.GetDword("Platform", &k->platform_value);
  return 0;
}

// The keys of each selector as last read, kept under the registry's stamp
// taken before that read: every call of a program asks (the command, then
// the library for its folders at each call), and the keys are rarely
// written. A stamp that differs (any committed write, another machine
// root) reads them again; without a stamp nothing is kept.
struct KeptKeys {
  std::string stamp;
  std::shared_ptr<const LocalKeys> keys;
};
std::mutex g_keys_lock;
KeptKeys g_kept_keys[5];

// The product keys of selector (0 to 4) as the registry holds them now,
// with the registration texts when asked. Never logs: the debug log's
// folder is read through here.
DWORD CurrentKeys(DWORD selector, bool registration, std::shared_ptr<const LocalKeys>* out) {
  auto kept = [&](const std::string& stamp) {
    if (stamp.empty()) return false;
    std::lock_guard<std::mutex> lock(g_keys_lock);
    const KeptKeys& k = g_kept_keys[selector];
    if (k.stamp != stamp || (registration && !k.keys->registration)) return false;
    *out = g_kept_keys[selector].keys;
    return true;
  };
  // The stamp as the call knows it (the library asks for its folder at
  // every settings read), then, before reading, as the registry is now.
  const std::string& seen = SettingsRegistryStamp();
  if (kept(seen)) return 0;
  const std::string stamp = platform::RegistryStateStamp();
  if (stamp != seen && kept(stamp)) return 0;
  auto keys = std::make_shared<LocalKeys>();
  // The keys and values of one product read are one look-up of the registry.
  DWORD e = platform::RegistryRead([&] { return ReadKeys(selector, registration, keys.get()); });
  if (e != 0) return e;
  // What a write changes is kept; a passing failure of the store is not.
  auto settled = [](DWORD r) {
    return r == 0 || r == platform::ERROR_FILE_NOT_FOUND || r == platform::ERROR_INVALID_DATA ||
           r == platform::ERROR_ACCESS_DENIED;
  };
  const LocalKeys& k = *keys;
  const bool keep = settled(k.open) && settled(k.version_e) && settled(k.install_type_e) && settled(k.path_e) &&
                    settled(k.share_e) && settled(k.org_e) && settled(k.owner_e) && settled(k.si_e) &&
                    settled(k.platform_e);
  *out = keys;
  if (keep && !stamp.empty()) {
    std::lock_guard<std::mutex> lock(g_keys_lock);
    g_kept_keys[selector] = KeptKeys{stamp, std::move(keys)};
  }
  return 0;
}

DWORD GiveLocalKeys(DWORD selector, bool ex, const Outputs& o, const LocalKeys& k) {
  bool need_version = o.type || o.long_name || o.short_name || o.version;
  bool need_type = o.type || o.platform || o.long_name || o.short_name;
  bool need_path = o.platform || o.folder;
  const Companion* companion = selector > 0 ? &kCompanions[selector - 1] : nullptr;

  if (k.open != 0) {
    if (companion != nullptr) {
      SetTypeOutputs(o, -1);
      DebugLog("product key %s not opened (%u)", companion->key, k.open);
    } else if (k.no_product) {
      SetTypeOutputs(o, 0);
      DebugLog("no product key");
    } else {
      SetTypeOutputs(o, -1);
    }
    return k.open;
  }
  const bool brand = k.brand;
  std::string version;
  DWORD install_type = 0, platform_value = 0;
  auto fail = [&](DWORD err, const char* what) {
    DebugLog("product value %s not read (%u)", what, err);
    SetTypeOutputs(o, -1);
    return err;
  };
  if (need_version) {
    if (k.version_e != 0) return fail(k.version_e, "CurrentVersion");
    version = k.version;
  }
  if (need_type) {
    if (k.install_type_e == 0) install_type = k.install_type;
    else if (k.install_type_e != platform::ERROR_FILE_NOT_FOUND) return fail(k.install_type_e, "InstallType");
  }
  if (need_path && k.path_e != 0) return fail(k.path_e, "PathName");
  if (o.share && k.share_e != 0) return fail(k.share_e, "ShareName");
  if (o.organization && k.org_e != 0) return fail(k.org_e, "RegisteredOrganization");
  if (o.owner && k.owner_e != 0) return fail(k.owner_e, "RegisteredOwner");
  if (o.si && k.si_e != 0) return fail(k.si_e, "SI");
  if (ex) {
    if (k.platform_e == 0) platform_value = k.platform_value;
    else if (k.platform_e != platform::ERROR_FILE_NOT_FOUND) return fail(k.platform_e, "Platform");
  }
  const std::string empty;
  const std::string& path = need_path ? k.path : empty;

  DWORD result = 0;
  LONG kind = 0;
  bool kind_known = true;
  if (brand) {
    kind = 2;
  } else if (install_type != 0) {
    if (install_type & 2) kind = 2;
    else if (install_type & 1) kind = 1;
    else kind_known = false;
  } else if (need_type || need_version) {
    result = VerToPPKind(version, &kind);
  }

  if (o.key_name != nullptr) {
    Put(o.key_name, kNameWidth, companion != nullptr ? companion->key_name : (brand ? kBrandKeyName : kProductKeyName));
  }
  if (o.type != nullptr && kind_known) {
    LONG type = kind;
    if (brand && ex && platform_value != 0) type = 3;
    if (companion != nullptr) type = 2;
    *o.type = type;
  }
  if (o.platform != nullptr) {
    bool win32 = false;
    if (!(install_type & 0x10) && !(install_type & 0x20)) {
      struct stat st {};
      win32 = ::stat(platform::JoinPath(path, "WIN32").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    *o.platform = (install_type & 0x10) || win32 ? 16 : 32;
  }
  if (o.long_name != nullptr && kind_known) {
    const char* name = companion != nullptr ? companion->long_name
                       : kind == 2          ? (OldVersion(version) ? kLongNameBrandOld : kLongNameBrand)
                                            : kLongNameOwn;
    Put(o.long_name, kNameWidth, name);
  }
  if (o.short_name != nullptr && kind_known) {
    const char* name = kind == 2 ? (OldVersion(version) ? kShortNameBrandOld : kShortNameBrand) : kShortNameOwn;
    Put(o.short_name, kNameWidth, name);
  }
  Put(o.version, kVersionWidth, version);
  Put(o.folder, kFolderWidth, path);
  Put(o.share, kFolderWidth, o.share ? k.share : empty);
  Put(o.organization, kOrgWidth, o.organization ? k.org : empty);
  Put(o.owner, kOrgWidth, o.owner ? k.owner : empty);
  Put(o.si, kSiWidth, o.si ? k.si : empty);
  return result;
}

DWORD ReadLocal(DWORD selector, bool ex, const Outputs& o) {
  if (!o.any()) return 0x60000000;
  if (selector > 4) {
    SetTypeOutputs(o, -1);
    return 1;
  }
  std::shared_ptr<const LocalKeys> keys;
  DWORD result = CurrentKeys(selector, o.share || o.organization || o.owner || o.si, &keys);
  if (result == 0) result = GiveLocalKeys(selector, ex, o, *keys);
  else SetTypeOutputs(o, -1);
  // Every program reads the product information as it starts: a line for
  // each read that succeeds would fill the log with the same line.
  if (result != 0) DebugLog("product information of selector %u read (%#x)", selector, result);
  return result;
}

}  // namespace

namespace tavo {

DWORD LocalInstallFolder(std::string* folder) {
  std::shared_ptr<const LocalKeys> kept;
  DWORD e = CurrentKeys(0, false, &kept);
  if (e != 0) return e;
  const LocalKeys& k = *kept;
  e = k.open;
  // As the platform's product information: the version and the folder must
  // be texts, and an InstallType may be missing but not unreadable.
  if (e == 0) e = k.version_e;
  if (e == 0 && k.install_type_e != platform::ERROR_FILE_NOT_FOUND) e = k.install_type_e;
  if (e == 0) e = k.path_e;
  if (e == 0) *folder = k.path;
  return e;
}

DWORD ReadProduct(ProductDetails* out) {
  char key[kNameWidth] = {}, long_name[kNameWidth] = {}, version[kVersionWidth] = {};
  char folder[kFolderWidth] = {}, share[kFolderWidth] = {}, org[kOrgWidth] = {};
  char owner[kOrgWidth] = {}, si[kSiWidth] = {}, short_name[kNameWidth] = {};
  Outputs o;
  o.key_name = key;
  o.type = &out->type;
  o.platform = &out->platform_kind;
  o.long_name = long_name;
  o.version = version;
  o.folder = folder;
  o.short_name = short_name;
  (void)share;
  out->type = -1;
  DWORD e = ReadLocal(0, true, o);
  out->key_name = key;
  out->long_name = long_name;
  out->version = version;
  out->folder = folder;
  out->organization = org;
  out->owner = owner;
  out->si = si;
  out->short_name = short_name;
  return e;
}

}  // namespace tavo

extern "C" {

TAVO_DWORD TavoGetInstallType(TAVO_LONG* type) {
  return Guarded([&]() -> DWORD {
    LONG value = 0;
    platform::RegKey key;
    // Read access is enough to read the type: any user may ask.
    DWORD e = key.Open(platform::RegRoot::LocalMachine, kProductKey, platform::KEY_READ);
    if (e != 0) {
      if (type != nullptr) *type = 0;
      return e;
    }
    DWORD install = 0;
    e = key.GetDword("InstallType", &install);
    if (e == 0) {
      value = install == 1 || install == 2 ? static_cast<LONG>(install) : -1;
    } else if (e == platform::ERROR_FILE_NOT_FOUND) {
      std::string version;
      e = key.GetString("CurrentVersion", &version);
      if (e != 0) {
        if (type != nullptr) *type = -1;
        return e;
      }
      version = std::string(platform::CutToBytes(version, 7));
      char* end = nullptr;
      long major = std::strtol(version.c_str(), &end, 10);
      const char* rest = (end != nullptr && *end == '.') ? end + 1 : "";
      if (major == 1) {
        value = rest[0] == '0' && rest[1] != '\0' && std::strchr("3579", rest[1]) ? 2 : 1;
      } else if (major == 2) {
        value = 1;
      } else {
        value = -1;
      }
    } else {
      value = -1;
    }
    if (type != nullptr) *type = value;
    return 0;
  });
}

TAVO_DWORD TavoGetPPRegInfo(char* key_name, TAVO_LONG* type, TAVO_LONG* platform, char* long_name, char* version,
                            char* folder, char* organization, char* owner, char* si, char* short_name, void* reserved) {
  (void)reserved;
  return Guarded([&]() -> DWORD {
    Outputs o{key_name, type, platform, long_name, version, folder, nullptr, organization, owner, si, short_name};
    return ReadLocal(0, false, o);
  });
}

TAVO_DWORD TavoGetPPRegInfoEx(TAVO_DWORD selector, char* key_name, TAVO_LONG* type, TAVO_LONG* platform,
                              char* long_name, char* version, char* folder, char* share, char* organization,
                              char* owner, char* si, char* short_name, void* reserved) {
  (void)reserved;
  return Guarded([&]() -> DWORD {
    Outputs o{key_name, type, platform, long_name, version, folder, share, organization, owner, si, short_name};
    return ReadLocal(selector, true, o);
  });
}

TAVO_DWORD TavoGetPPRegInfo2(const char* server, TAVO_DWORD selector, char* key_name, TAVO_LONG* type,
                             TAVO_LONG* platform, char* long_name, char* version, char* folder, char* share,
                             char* organization, char* owner, char* si, char* short_name, void* reserved) {
  (void)reserved;
  return Guarded([&]() -> DWORD {
    SessionUse s(server);
    if (!s) return 0x60000002;
    DWORD announced = 0;
    DWORD e = Request(*s, common::tvapi::GETPPREGINFO, common::kTvapiModeDll, &selector, 4, &announced);
    if (e != 0) return e;
    // Two words and nine texts of known widths: anything far larger is not
    // a product information reply.
    if (announced < 8 || announced > 8192) {
      s->broken = true;
      return 0x60000002;
    }
    std::vector<char> data(announced + 1, '\0');
    e = ReceiveData(*s, data.data(), announced);
    if (e != 0) return e;
    LONG words[2];
    std::memcpy(words, data.data(), 8);
    if (type != nullptr) *type = words[0];
    if (platform != nullptr) *platform = words[1];
    struct Text {
      char* out;
      std::size_t width;
    } texts[9] = {{key_name, kNameWidth}, {long_name, kNameWidth}, {version, kVersionWidth},
                  {folder, kFolderWidth}, {share, kFolderWidth},   {organization, kOrgWidth},
                  {owner, kOrgWidth},     {si, kSiWidth},          {short_name, kNameWidth}};
    std::size_t pos = 8;
    for (const Text& t : texts) {
      std::string_view text;
      if (pos < announced) {
        const char* start = data.data() + pos;
        std::size_t n = std::strlen(start);  // the buffer ends in a NUL
        text = std::string_view(start, n);
        pos += n + 1;
      }
      Put(t.out, t.width, text);
    }
    return 0;
  });
}

TAVO_DWORD TavoGetIcon(const char* server, const char* module, TAVO_DWORD icon_id, HTAVOICON* icon) {
  return Guarded([&]() -> DWORD {
    if (icon != nullptr) *icon = nullptr;
    SessionUse s(server);
    if (!s) return 0x60000002;
    std::string path = module != nullptr ? module : "";
    std::vector<char> body(4 + path.size() + 1, '\0');
    std::memcpy(body.data(), &icon_id, 4);
    std::memcpy(body.data() + 4, path.data(), path.size());
    DWORD announced = 0;
    DWORD e = Request(*s, common::tvapi::GETICON, common::kTvapiModeDll, body.data(), static_cast<DWORD>(body.size()),
                      &announced);
    if (e != 0) return e;
    if (announced > 4096) {
      // The image buffer holds 4096 bytes; a larger image is refused.
      s->broken = true;
      return 0x60000002;
    }
    std::vector<unsigned char> image(announced);
    e = ReceiveData(*s, image.data(), announced);
    if (e != 0) return e;
    if (icon != nullptr && announced > 0) {
      auto* h = static_cast<TAVO_ICON*>(std::calloc(1, sizeof(TAVO_ICON)));
      unsigned char* bytes = static_cast<unsigned char*>(std::malloc(announced));
      if (h == nullptr || bytes == nullptr) {
        std::free(h);
        std::free(bytes);
        return 0;  // the platform could not create it: no handle
      }
      std::memcpy(bytes, image.data(), announced);
      h->dwSize = announced;
      h->lWidth = 11;
      h->lHeight = 12;
      h->pImage = bytes;
      *icon = h;
    }
    return 0;
  });
}

void TavoDestroyIcon(HTAVOICON icon) {
  if (icon == nullptr) return;
  std::free(icon->pImage);
  std::free(icon);
}

}  // extern "C"
