// The converter's dialog form, started without arguments (in its own
// library so that the batch form's sources need no Qt headers).
#pragma once

namespace tvpanelconv {

// Shows the dialog until it is closed; the exit status.
int RunConverterDialog(int argc, char** argv);

}  // namespace tvpanelconv
