/*
 * Implements lists that map an index to a heap-allocated name element and own it. Elements are
 * made through the virtual NewElem, so the shared AddName and SetNames fill each derived list with
 * its own element class, and the derived GetElem can cast back without a check. Names are stored
 * first; flags and limits are then set on elements that already exist. Lookups tolerate a missing
 * index, while sorting needs indexes without gaps.
 */
#include "gui/boxes/framework/name_lists.h"

#include <new>
#include <vector>

#include "platform/text/text.h"

namespace tvbox {
namespace {

// Names in the string class's order: character by character by code
// value, a double-byte character one unit (so every single-byte
// character, half-width kana included, sorts before every double-byte
// one); negative, 0 or positive.
int CompareNames(const std::string& a, const std::string& b) {
  // Half-width kana 0xB1 is the unit 177 and the double-byte 0x82 0xA0 is 33440, so the kana sorts
  // first. A lead byte at the very end of a name counts as a single unit. When one name is a
  // prefix of the other, the longer one is greater.
  std::size_t i = 0, j = 0;
  auto unit = [](const std::string& s, std::size_t* at) {
    const unsigned char c = static_cast<unsigned char>(s[*at]);
    if (platform::IsLeadByte(c) && *at + 1 < s.size()) {
      const unsigned v = (unsigned(c) << 8) | static_cast<unsigned char>(s[*at + 1]);
      *at += 2;
      return v;
    }
    *at += 1;
    return unsigned(c);
  };
  while (i < a.size() && j < b.size()) {
    const unsigned x = unit(a, &i), y = unit(b, &j);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

CNameListComm::~CNameListComm() { DeleteAll(); }

CNameElem* CNameListComm::NewElem() { return new (std::nothrow) CNameElem; }

// Takes ownership of e. An element already at the index is deleted, unless it is e itself.
void CNameListComm::Put(std::uint32_t index, CNameElem* e) {
  auto it = elems_.find(index);
  if (it != elems_.end()) {
    if (it->second != e) delete it->second;
    it->second = e;
  } else {
    elems_.emplace(index, e);
  }
}

CNameElem* CNameListComm::At(std::uint32_t index) const {
  auto it = elems_.find(index);
  return it == elems_.end() ? nullptr : it->second;
}

int CNameListComm::SetNames(std::span<const char* const> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A null entry is stored as an empty name, so the indexes after it do not shift.
    if (!AddName(static_cast<std::uint32_t>(i), names[i] ? names[i] : "")) return -1;
  }
  return static_cast<int>(names.size());
}

bool CNameListComm::AddName(std::uint32_t index, const std::string& name) {
  CNameElem* e = NewElem();
  if (e == nullptr) return false;
  try {
    e->name = name;
    Put(index, e);
  } catch (const std::bad_alloc&) {
    // Put failed to allocate or the name could not be copied, so the list does not own the element
    // yet.
    delete e;
    return false;
  }
  return true;
}

const char* CNameListComm::GetName(std::uint32_t index) const {
  const CNameElem* e = At(index);
  return e ? e->name.c_str() : nullptr;
}

bool CNameListComm::Sort(int order) {
  const std::uint32_t n = GetCount();
  // A hole below the count refuses the sort before anything moves (a
  // lone element stored away from index 0 included).
  for (std::uint32_t i = 0; i < n; ++i)
    if (At(i) == nullptr) return false;
  // Gaps follow 1, 4, 13, 40. With 10 elements h climbs to 13, and the division below then runs
  // passes at 4 and 1 and stops at 0.
  std::uint32_t h = 1;
  while (n >= h) h = 3 * h + 1;
  while ((h /= 3) > 0) {
    for (std::uint32_t i = h; i < n; ++i) {
      CNameElem* key = At(i);
      if (key == nullptr) return false;
      // Signed and 64 bits wide, so that stepping back past index 0 goes negative and ends the
      // loop instead of wrapping.
      std::int64_t k = std::int64_t(i) - h;
      while (k >= 0) {
        CNameElem* e = At(std::uint32_t(k));
        if (e == nullptr) return false;
        const int c = CompareNames(e->name, key->name);
        if (order == 1 ? c <= 0 : c >= 0) break;
        // Assigned directly, not through Put, which would delete the element being overwritten
        // while key or a neighbouring slot still refers to it.
        elems_[std::uint32_t(k + h)] = e;
        k -= h;
      }
      elems_[std::uint32_t(k + h)] = key;
    }
  }
  return true;
}

void CNameListComm::DeleteAll() {
  // The count is the number of elements, not the highest index plus one: with elements at 0 and 5
  // it is 2, and the one at 5 is picked up by the second loop.
  const std::uint32_t n = GetCount();
  std::vector<CNameElem*> gone;
  for (std::uint32_t i = 0; i < n; ++i)
    if (CNameElem* e = At(i)) gone.push_back(e);
  // Elements outside 0 .. n - 1 (a list written with gaps) go too.
  for (auto& [index, e] : elems_)
    if (index >= n) gone.push_back(e);
  // The map is emptied before the deletes, so no index leads to an element being destroyed.
  elems_.clear();
  for (CNameElem* e : gone) delete e;
}

CNameListPlus::~CNameListPlus() { DeleteAll(); }
CNameElem* CNameListPlus::NewElem() { return new (std::nothrow) CNameElemPlus; }
CNameElemPlus* CNameListPlus::GetElem(std::uint32_t index) const { return static_cast<CNameElemPlus*>(At(index)); }
CNameElemPlus* CNameListPlus::FindByName(const std::string& name) const {
  for (std::uint32_t i = 0; i < GetCount(); ++i) {
    CNameElemPlus* e = GetElem(i);
    // The search gives up at the first gap, so a match stored after it is not found.
    if (e == nullptr) return nullptr;
    if (e->name == name) return e;
  }
  return nullptr;
}

CPropNameList::~CPropNameList() { DeleteAll(); }
CNameElem* CPropNameList::NewElem() { return new (std::nothrow) CPropNameElem; }
CPropNameElem* CPropNameList::GetElem(std::uint32_t index) const { return static_cast<CPropNameElem*>(At(index)); }

// Flags beyond the elements present are ignored, as SetFlags does nothing for a missing index.
void CPropNameList::SetFlagsAll(std::span<const std::uint32_t> flags) {
  for (std::size_t i = 0; i < flags.size(); ++i) SetFlags(static_cast<std::uint32_t>(i), flags[i]);
}
CPropNameElem* CPropNameList::SetFlags(std::uint32_t index, std::uint32_t flags) {
  CPropNameElem* e = GetElem(index);
  if (e) e->flags = flags;
  return e;
}
CPropNameElem* CPropNameList::SetLimit(std::uint32_t index, std::int32_t limit) {
  CPropNameElem* e = GetElem(index);
  if (e) e->limit = limit;
  return e;
}
std::uint32_t CPropNameList::GetKind(std::uint32_t index) const {
  const CPropNameElem* e = GetElem(index);
  return e ? e->GetKind() : 0;
}
// The attribute stays in its place in the word: flags 0x0102 give attribute 0x0100 and kind 0x02.
std::uint32_t CPropNameList::GetAttr(std::uint32_t index) const {
  const CPropNameElem* e = GetElem(index);
  return e ? e->GetAttr() : 0;
}
// A missing element gives 0, while an element whose limit was never set gives the default 256.
std::int32_t CPropNameList::GetLimit(std::uint32_t index) const {
  const CPropNameElem* e = GetElem(index);
  return e ? e->limit : 0;
}

}  // namespace tvbox
