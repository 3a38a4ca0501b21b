// The installed-version check that runs before the service starts.
#pragma once

#include <string>
#include <string_view>

namespace opsvc {

// Whether an installed version ("07.20") satisfies a required one.
bool CompareVersionString(std::string_view installed, std::string_view required);
// The process-wide major-only switch (only the client pipe's logon check
// turns it on, for its own comparison).
void SetMajorOnlyVersionCompare(bool on);
bool MajorOnlyVersionCompare();

// CurrentVersion of the product key (at most 80 bytes); false when the key
// or the value cannot be read.
bool CheckProductVersion(const std::string& product_key, std::string* version);
// Reads and compares; on failure with report 1 writes the "O600" report
// (error 0xE0000640) under event_source. The service checks against "07.20".
bool CheckInstalledVersion(int report, const std::string& product_key, std::string_view required,
                           const std::string& product_name, const std::string& event_source);

}  // namespace opsvc
