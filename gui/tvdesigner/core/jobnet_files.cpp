#include "gui/tvdesigner/core/jobnet_files.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gui/tvdesigner/core/batch_export.h"
#include "gui/tvdesigner/core/jobnet_document.h"
#include "libs/common/jobnet/jobnet_file.h"
#include "libs/common/menufile/icon_image.h"
#include "platform/text/text.h"

namespace designer {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ProbeFileExists and OpenFileForRead in one: 0 readable, 50 missing or
// not openable for reading at all, 51 present but unreadable.
int ProbeForRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Exists(path) ? 51 : 50;
  ::close(fd);
  return 0;
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes size bytes of zeros to a fresh file in folder and removes it
// again: whether the folder has room for them.
bool CheckFreeSpace(const std::string& folder, std::size_t size) {
  // A name of its own: a file someone left under a fixed name in a shared
  // folder never makes the save report a full disk.
  std::string scratch = folder + "/dv@@@dvXXXXXX";
  int fd = ::mkostemp(scratch.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> zeros(64000, 0);
  bool ok = true;
  for (std::size_t left = size; left > 0 && ok;) {
    std::size_t n = std::min(left, zeros.size());
    ssize_t w = ::write(fd, zeros.data(), n);
    if (w <= 0) ok = false;
    else left -= static_cast<std::size_t>(w);
  }
  // Space a file system only promises shows up as a failed flush.
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  ::unlink(scratch.c_str());
  return ok;
}

// The probe: a new file in the target folder, removed at once.
bool ProbeFolder(const std::string& folder) {
  std::string probe = folder + "/dv@w~chkXXXXXX";
  int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

int FailureMessage(int form) {
  if (form & 0x02) return 252;
  if (form & 0x04) return 253;
  return 251;
}

}  // namespace

void ApplyBoxIcon(jobnet::Box& box) {
  const jobnet::BoxRecord& r = box.record;
  const std::string& named = !r.iconfilename.empty() ? r.iconfilename : r.exec;
  const std::string source = platform::SystemPath(named);
  box.icon = jobnet::BoxIcon{};
  std::string image;
  if (source.empty()) return;
  // A source counts by its name and kind: an icon file is a name of more
  // than four characters ending in ".ico", and gives the one image that
  // fits whatever number the box names (its icons count as one); anything
  // else must be a program, whose icon the number chooses.
  const bool iconFile = named.size() > 4 && ::strcasecmp(named.c_str() + named.size() - 4, ".ico") == 0;
  if (iconFile) {
    if (!menufile::ExtractIcon(source, 0, &image, menufile::IconFit::kDisplay, menufile::kDesignerIconRules)) return;
  } else {
    const int kind = menufile::ProbeProgramFile(source);
    if (kind != menufile::kProgramPe && kind != menufile::kProgramNe) return;
    if (!menufile::ExtractIcon(source, r.icon_id, &image, menufile::IconFit::kDisplay, menufile::kDesignerIconRules))
      return;
  }
  box.icon.bits.assign(image.begin(), image.end());
  box.icon.bitsLength = static_cast<std::int32_t>(image.size());
}

FileNameParts SetCurrentFileName(const std::string& path) {
  if (path.size() < 2) return {path, {}};
  std::size_t slash = platform::FindLastOf(path, "/\\");
  if (slash == std::string::npos) return {path, {}};
  return {path.substr(slash + 1), path.substr(0, slash)};
}

std::string BackupPathOf(const std::string& path) {
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".bak";
  return path.substr(0, dot) + ".bak";
}

std::string WithExtension(const std::string& name, const char* extension) {
  if (name.empty()) return name;
  std::size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + extension;
}

std::string IconCompanionText(const jobnet::JobNetModel& model, const std::string& companionName) {
  std::string out = "%%6.00%%" + companionName + "%%";
  int boxes = 0;
  for (int i = 0; i < model.boxCount(); ++i) boxes += (model.at(i).layout.state & jobnet::kStateDashed) == 0;
  out += std::to_string(boxes) + "\r\n";
  int number = 0;
  for (int i = 0; i < model.boxCount(); ++i) {
    const jobnet::Box& b = model.at(i);
    if (b.layout.state & jobnet::kStateDashed) continue;
    // The length is what the file really carries (an unreadable icon file
    // has none).
    out += std::to_string(++number) + '\x0C' + std::to_string(b.icon.bits.size()) + '\x0C';
    out.append(reinterpret_cast<const char*>(b.icon.bits.data()), b.icon.bits.size());
    out += "\x0C\r\n";
  }
  return out;
}

int LoadJobNetFile(JobNetDocument& doc, FileDriverHost& host, std::string* path, int kind, const FileOptions& options) {
  std::string source = *path;
  std::string temp, tempDir;
  if (kind == kOpenJobNet || kind == kOpenCsv) {
    if (!host.ChooseOpenPath(kind, &source)) {
      host.Status(3001);
      return 0;
    }
  }
  host.Busy(true);
  // Paths stay in the suite's CP932 here and in the net; each one is
  // spelt as the file system names it where it is opened.
  if (kind == kOpenCsv) {
    // The converted net goes into a folder only this user can open, made
    // new in the temporary folder: a name there that another user made
    // first is neither written through nor read as the net.
    std::string pattern = platform::SystemPath(options.tempFolder) +
                          (options.tempFolder.empty() || options.tempFolder.back() != '/' ? "/" : "") +
                          "tvdesignerXXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) {
      tempDir = buf.data();
      temp = tempDir + "/$$VEXO__.JNT";
    }
    if (tempDir.empty() || !options.convert ||
        options.convert(nullptr, platform::SystemPath(source).c_str(), temp.c_str(), 1, 7) != 1) {
      if (!temp.empty()) ::unlink(temp.c_str());
      if (!tempDir.empty()) ::rmdir(tempDir.c_str());
      host.Busy(false);
      host.Status(3001);
      return 0;
    }
  }
  const std::string file = kind == kOpenCsv ? temp : platform::SystemPath(source);
  auto done = [&](int result) {
    if (!temp.empty()) ::unlink(temp.c_str());
    if (!tempDir.empty()) ::rmdir(tempDir.c_str());
    host.Busy(false);
    return result;
  };
  if (source.empty() && kind != kOpenCsv) {
    host.Message(51);
    return done(0);
  }
  if (int probe = ProbeForRead(file)) {
    host.Message(probe);
    return done(0);
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && st.st_size == 0) {
    host.Message(56);
    return done(0);
  }
  jobnet::JobNetModel read;
  read.limits = doc.limits();
  jobnet::ReadResult r = jobnet::ReadJobNetFile(file, jobnet::DesignerReadOptions(doc.limits()), read);
  if (!r.failure.ok()) {
    for (int m : jobnet::DesignerMessagesFor(r.failure)) host.Message(m);
    return done(0);
  }
  for (int i = 0; i < read.boxCount(); ++i) ApplyBoxIcon(read.at(i));
  read.fileName = kind == kOpenCsv ? std::string() : NameOf(source);
  read.folder = kind == kOpenCsv ? std::string() : FolderOf(source);
  doc.Replace(std::move(read));
  // Boxes beyond the grid's rows or columns were left out (with their
  // links); the rest of the net is loaded.
  if (r.droppedOffGrid) host.Message(52);
  host.Status(3000);
  if (kind == kOpenCsv) {
    path->clear();
    doc.setModified(true);
  } else {
    *path = source;
  }
  return done(1);
}

int SaveJobNetFile(JobNetDocument& doc, FileDriverHost& host, std::string* path, int form, const FileOptions& options) {
  const int asked = form;
  doc.SortForSave();
  std::string target = *path;
  jobnet::JobNetModel& model = doc.modelForWriting();
  const std::uint32_t fileRevision = model.revision;
  const int fileStatus = model.status;
  std::uint32_t workingRevision = fileRevision;
  if (form & 0x40) {
    FileNameParts parts = SetCurrentFileName(target);
    std::string proposed = parts.name.empty() ? model.fileName : parts.name;
    if (form == kSaveBatchAs) proposed = WithExtension(proposed, ".bat");
    if (form == kSaveCsvAs) proposed = WithExtension(proposed, ".csv");
    if (!host.ChooseSavePath(form, parts.folder.empty() ? model.folder : parts.folder, proposed, &target)) {
      host.Status(3004);
      return 0;
    }
    workingRevision = 0;
    if (Exists(platform::SystemPath(target)) && !host.Ask(651)) {
      host.Status(3004);
      return 0;
    }
  } else {
    if (!host.Ask(651)) {
      host.Status(3004);
      return 0;
    }
    form = 0x01;
  }
  // The net keeps the CP932 names; the file system gets its own spelling.
  const std::string name = NameOf(target);
  const std::string diskTarget = platform::SystemPath(target);
  const std::string diskFolder = FolderOf(diskTarget);
  // The backup: the previous file under its ".bak" name. It is made a
  // second name of the file where the file system allows, so that the
  // target stays in place while the new text is written; elsewhere the
  // target is renamed to it.
  // A file that cannot be opened for writing (read-only, or another's
  // that this user may not write) is not replaced behind its back; a
  // read-only folder is the probe's below.
  {
    struct stat st {};
    if (::stat(diskTarget.c_str(), &st) == 0 &&
        ((st.st_mode & 0222) == 0 || (::access(diskTarget.c_str(), W_OK) != 0 && errno == EACCES))) {
      host.Status(3005);
      host.Message(FailureMessage(form));
      model.revision = fileRevision;
      model.status = fileStatus;
      return 0;
    }
  }
  std::string backup;
  bool backupLinked = false;
  auto putBack = [&] {
    if (!backup.empty()) {
      if (backupLinked) ::unlink(backup.c_str());
      else std::rename(backup.c_str(), diskTarget.c_str());
    }
    model.revision = fileRevision;
    model.status = fileStatus;
  };
  if (Exists(diskTarget)) {
    std::string b = BackupPathOf(diskTarget);
    ::unlink(b.c_str());
    if (::link(diskTarget.c_str(), b.c_str()) == 0) {
      backup = b;
      backupLinked = true;
    } else if (std::rename(diskTarget.c_str(), b.c_str()) == 0) {
      backup = b;
    }
  }
  // The text.
  std::string text;
  bool warnSkipped = false, warnRange = false;
  bool built = true;
  if (form & 0x01) {
    model.revision = workingRevision;
    text = jobnet::WriteJobNetText(model, jobnet::DesignerWriteOptions(name));
  } else if (form & 0x02) {
    BatchExport batch = BuildJobNetBatch(model, name);
    built = model.CheckDivergeLinks() && batch.ok;
    text = std::move(batch.text);
    warnRange = batch.invalidRange;
  } else {
    jobnet::CsvWriteOptions o;
    o.version = options.csvVersion == 300 ? 300 : options.csvVersion;
    o.wording = options.csvWording;
    o.fileName = model.fileName;
    jobnet::CsvWriteResult csv = jobnet::BuildJobNetCsv(model, o);
    text = std::move(csv.text);
  }
  if (!built) {
    host.Status(3005);
    host.Message(FailureMessage(form));
    putBack();
    return 0;
  }
  if (!ProbeFolder(diskFolder)) {
    host.Status(3005);
    host.Message(254);
    putBack();
    return 0;
  }
  if (!CheckFreeSpace(diskFolder, text.size())) {
    host.Status(3005);
    putBack();
    host.Message(250);
    return 0;
  }
  // The new file takes the old one's owner, group and mode (from the
  // backup when the old file was moved there); a new one the user's usual
  // mode.
  if (jobnet::ReplaceFileAtomically(diskTarget, text, backupLinked ? std::string() : backup) != 0) {
    // The replace leaves no partial file behind.
    host.Status(3005);
    putBack();
    host.Message(FailureMessage(form));
    return 0;
  }
  if (form & 0x01) {
    std::string companion = target.size() >= 3 ? target.substr(0, target.size() - 3) + "jic" : target + ".jic";
    (void)jobnet::ReplaceFileAtomically(platform::SystemPath(companion), IconCompanionText(model, NameOf(companion)));
    doc.SetWritten(model.revision, model.status, name);
    model.folder = FolderOf(target);
    doc.setModified(false);
  } else {
    model.revision = fileRevision;
    model.status = fileStatus;
  }
  if (asked == kSaveJobNetAs) *path = target;
  host.Status(3003);
  if (warnSkipped) host.Message(57);
  if (warnRange) host.Message(58);
  return 1;
}

}  // namespace designer
