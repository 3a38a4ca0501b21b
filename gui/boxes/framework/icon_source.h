// The icons a file holds, for the icon pickers and the console's icon
// cache. Nothing is ever loaded to find icons:
// - a box library's own icons are the resources of a library this process
//   has loaded already (the plug-ins of the console's list file), under
//   ":/tvbox-icons/<library name>/0.png", "1.png", ...;
// - an image file gives every image it holds (all sizes of an .ico), as
//   read from the file actually opened: a regular file of at most 4 MiB
//   whose content is an image.
// A relative name is looked up in the program folder. Empty when the file
// holds none.
#pragma once

#include <string>
#include <vector>

#include <QIcon>

namespace tvbox {

// Whether file names a box library (".dll", ".so").
bool IsLibraryName(const std::string& file);
// The own icons of a loaded box library, by its file name; never loads it.
std::vector<QIcon> LibraryIcons(const std::string& file);
// The images of an image file.
std::vector<QIcon> ImageFileIcons(const std::string& file);
// LibraryIcons for a library name, else ImageFileIcons.
std::vector<QIcon> FileIcons(const std::string& file);

}  // namespace tvbox
