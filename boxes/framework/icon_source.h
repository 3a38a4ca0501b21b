// The icons a file holds, for the icon pickers and the console's icon
// cache: every image of an image file (all sizes of an .ico), or the own
// icons of a box library (the library's resources under
// ":/tvbox-icons/<library name>/0.png", "1.png", ...; the library is
// loaded to reach them when it is not loaded yet). A relative name is
// looked up in the program folder. Empty when the file holds none.
#pragma once

#include <string>
#include <vector>

#include <QIcon>

namespace tvbox {

std::vector<QIcon> FileIcons(const std::string& file);

}  // namespace tvbox
