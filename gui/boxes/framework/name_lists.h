// Name lists: small indexed lists of names that cross the box plug-in
// interface. A box's published-name list (CPropNameList of CPropNameElem)
// tells the console which names a line leaving the box can test, with a
// flag word (kind, value attribute: libs/common/evdef/box_properties.h) and a
// limit per name and, for a choice, the values offered; value lists are
// CNameListComm of CNameElem; the event-log box builds a three-level
// tree of CNameListPlus. The console uses the same classes.
//
// A list holds its elements at indexes 0 to n - 1 (n its count) and owns
// them. Names are CP932.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace tvbox {

class CNameElem {
 public:
  CNameElem() = default;
  CNameElem(const CNameElem&) = delete;
  CNameElem& operator=(const CNameElem&) = delete;
  virtual ~CNameElem() = default;
  std::string name;
};

class CNameListComm {
 public:
  CNameListComm() = default;
  CNameListComm(const CNameListComm&) = delete;
  CNameListComm& operator=(const CNameListComm&) = delete;
  virtual ~CNameListComm();

  // A new empty element of the list's element class (null without memory).
  virtual CNameElem* NewElem();
  // Elements 0 to count - 1 named in order; count, or -1 when an element
  // cannot be made (those stored before stay).
  virtual int SetNames(std::span<const char* const> names);
  // Stores a new element of that name at index (replacing one there).
  virtual bool AddName(std::uint32_t index, const std::string& name);
  // The name at index, or null.
  virtual const char* GetName(std::uint32_t index) const;
  // Shell sort by name in place: 1 ascending, any other order descending;
  // false, with nothing moved, when an index below the count has no
  // element.
  virtual bool Sort(int order);
  virtual void DeleteAll();

  std::uint32_t GetCount() const { return static_cast<std::uint32_t>(elems_.size()); }
  CNameElem* At(std::uint32_t index) const;

 protected:
  void Put(std::uint32_t index, CNameElem* e);

 private:
  std::map<std::uint32_t, CNameElem*> elems_;
};

class CNameElemPlus;

// A list of names each carrying a sub-list of its own.
class CNameListPlus : public CNameListComm {
 public:
  ~CNameListPlus() override;
  CNameElem* NewElem() override;
  CNameElemPlus* GetElem(std::uint32_t index) const;
  // The first element whose name equals name exactly (case included).
  CNameElemPlus* FindByName(const std::string& name) const;
};

class CNameElemPlus : public CNameElem {
 public:
  CNameListPlus sub;
};

class CPropNameElem : public CNameElem {
 public:
  std::uint32_t flags = 0;
  std::int32_t limit = 256;
  CNameListComm values;
  std::uint32_t GetKind() const { return flags & 0xFF; }
  std::uint32_t GetAttr() const { return flags & 0xFF00; }
};

class CPropNameList : public CNameListComm {
 public:
  ~CPropNameList() override;
  CNameElem* NewElem() override;
  // Element i gets flags[i].
  void SetFlagsAll(std::span<const std::uint32_t> flags);
  CPropNameElem* SetFlags(std::uint32_t index, std::uint32_t flags);
  CPropNameElem* SetLimit(std::uint32_t index, std::int32_t limit);
  CPropNameElem* GetElem(std::uint32_t index) const;
  std::uint32_t GetKind(std::uint32_t index) const;
  std::uint32_t GetAttr(std::uint32_t index) const;
  std::int32_t GetLimit(std::uint32_t index) const;
};

}  // namespace tvbox
