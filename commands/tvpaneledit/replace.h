// The replacement rules of tvpaneledit: one string replaced by another in
// the chosen fields of every item of a menu, "$NUM" then standing for the
// item's position.
#pragma once

#include <string>
#include <string_view>

#include "libs/common/menufile/menu_file.h"

namespace tvpaneledit {

// The item codes, in the order they are treated without /i:.
enum class Field { kTl, kJn, kJp, kDr, kQn, kIf, kOf, kBf, kEt };
inline constexpr Field kAllFields[] = {Field::kTl, Field::kJn, Field::kJp, Field::kDr, Field::kQn,
                                       Field::kIf, Field::kOf, Field::kBf, Field::kEt};

// The code of an /i: value ("tl", any case); false for others.
bool FieldOf(std::string_view code, Field* field);

// One text: every match of search (on character boundaries, not
// overlapping) replaced, the result cut to limit bytes without splitting a
// character, then every "$NUM" (any case) replaced by n. A text shorter
// than search stays as it is.
std::string ReplaceText(std::string_view text, std::string_view search, std::string_view replacement, std::size_t limit,
                        int n);

// Applies one field code to the menu.
void ReplaceField(menufile::Menu& menu, Field field, std::string_view search, std::string_view replacement);

}  // namespace tvpaneledit
