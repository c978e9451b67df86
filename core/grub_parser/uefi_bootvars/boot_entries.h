// Firmware boot entries (Boot#### variables holding one EFI load option and
// its optional data), the BootOrder and BootCurrent variables, the list of
// boot entries the system reports, and whether the computer boots with
// UEFI variables at all. Entries read their variable only when first asked
// and write it only on Commit or Delete.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/grub_parser/uefi_bootvars/load_options.h"
#include "core/grub_parser/uefi_bootvars/variable.h"

namespace Uefi {

class BootEntry;
using BootEntryList = std::list<std::shared_ptr<BootEntry>>;

class BootEntry {
 public:
  virtual ~BootEntry() = default;
  // Gives `target` a copy of this entry's load option and optional data
  // (0x12F000F when either entry cannot be read; a target without a
  // variable is fine). Number and name stay the target's.
  virtual Common::Error CloneData(const std::shared_ptr<BootEntry>& target) = 0;
  // The optional data; 0x12F0008 for an entry without a variable.
  virtual Common::Error GetAdditionalInfo(std::vector<std::uint8_t>& out) = 0;
  virtual Common::Error SetAdditionalInfo(const std::vector<std::uint8_t>& info) = 0;
  // The entry's own load option (changes through it change the entry); a
  // new default one for an entry without a variable.
  virtual Common::Error GetLoadOptions(std::shared_ptr<LoadOptions>& out) = 0;
  // The entry's load option becomes a copy of `options`.
  virtual Common::Error SetLoadOptions(const std::shared_ptr<LoadOptions>& options) = 0;
  // Deletes the entry's variable.
  virtual Common::Error Delete() = 0;
  // Checks the load option and writes the variable (created under the
  // upper-case name, attributes 7, when it does not exist).
  virtual Common::Error Commit() = 0;
  // Appends the text of what the firmware holds for this number.
  virtual Common::Error ToString(std::u16string& out) = 0;
  virtual std::uint16_t GetNumber() const = 0;
  // The whole variable value as the firmware holds it.
  virtual Common::Error GetRawData(std::vector<std::uint8_t>& out) = 0;
  // False only when the variable was not found.
  virtual bool Exists() = 0;
  // The entries of this number whose variable name differs from this one's
  // only in the case of its letters and that exist (the lower-case spelling
  // of an entry found under the upper-case one).
  virtual Common::Error GetCaseVariants(BootEntryList& out) = 0;
};

class BootEntryImpl final : public BootEntry {
 public:
  // `nameText` is what follows "Boot" in the variable name; empty: the
  // number as four upper-case hexadecimal digits. Nothing is read here.
  BootEntryImpl(std::uint32_t number, std::u16string nameText);

  Common::Error CloneData(const std::shared_ptr<BootEntry>& target) override;
  Common::Error GetAdditionalInfo(std::vector<std::uint8_t>& out) override;
  Common::Error SetAdditionalInfo(const std::vector<std::uint8_t>& info) override;
  Common::Error GetLoadOptions(std::shared_ptr<LoadOptions>& out) override;
  Common::Error SetLoadOptions(const std::shared_ptr<LoadOptions>& options) override;
  Common::Error Delete() override;
  Common::Error Commit() override;
  Common::Error ToString(std::u16string& out) override;
  std::uint16_t GetNumber() const override { return static_cast<std::uint16_t>(number_); }
  Common::Error GetRawData(std::vector<std::uint8_t>& out) override;
  bool Exists() override;
  Common::Error GetCaseVariants(BootEntryList& out) override;

  // Reads and parses the variable unless that was done, or the entry was
  // given a load option, before.
  Common::Error Obtain();
  // Obtain, with "not found" taken as success (an entry not written yet).
  Common::Error ObtainAcceptingNotFound();
  // The record Commit would write: the serialised load option and the
  // optional data.
  void SerializeRecord(std::vector<std::uint8_t>& out);
  // "Boot" and the name text.
  std::u16string VariableName() const;

 private:
  // Reads the variable under the entry's name and, when not found, under
  // its lower-case spelling; keeps the spelling that worked.
  Common::Error ReadWithNameSearch();

  std::shared_ptr<LoadOptionsImpl> loadOptions_ = std::make_shared<LoadOptionsImpl>();
  std::shared_ptr<Variable> variable_;
  std::vector<std::uint8_t> additionalInfo_;
  std::uint32_t number_;
  std::u16string nameText_;
  // The load option was parsed from the variable or given by the caller.
  bool loaded_ = false;
};

// A new entry with that number; always succeeds.
Common::Error CreateBootEntry(std::uint32_t number, std::shared_ptr<BootEntry>& entry);

class BootOrder {
 public:
  using Position = BootEntryList::iterator;
  virtual ~BootOrder() = default;
  // Appends "(", each number in decimal followed by a blank, ")".
  virtual Common::Error ToString(std::u16string& out) = 0;
  // A new entry with the smallest number BootOrder does not name (not
  // added to the list); 0x12F0010 when BootOrder cannot be read or names
  // every number.
  virtual Common::Error CreateNew(std::shared_ptr<BootEntry>& entry) = 0;
  virtual Position Begin() = 0;
  virtual Position End() = 0;
  // Drops every element with the entry's number and saves BootOrder. A
  // BootOrder that exists but could not be read is left alone (its error is
  // returned); a missing one counts as empty.
  virtual Common::Error Remove(const std::shared_ptr<BootEntry>& entry) = 0;
  // Unlinks the element without saving.
  virtual Common::Error Erase(Position position) = 0;
  // Puts the entry in front of the position, drops the other elements with
  // its number, saves BootOrder (as Remove, never over one it could not
  // read) and then re-commits the boot entries.
  virtual Common::Error Insert(Position position, const std::shared_ptr<BootEntry>& entry) = 0;
};

class BootOrderImpl final : public BootOrder {
 public:
  Common::Error ToString(std::u16string& out) override;
  Common::Error CreateNew(std::shared_ptr<BootEntry>& entry) override;
  Position Begin() override { return entries_.begin(); }
  Position End() override { return entries_.end(); }
  Common::Error Remove(const std::shared_ptr<BootEntry>& entry) override;
  Common::Error Erase(Position position) override;
  Common::Error Insert(Position position, const std::shared_ptr<BootEntry>& entry) override;

  // Reads the variable into the list, once per object; a later call
  // answers what the first one found.
  Common::Error Load();

 private:
  // Load before a change is saved: a missing BootOrder counts as empty, any
  // other failure stops the change.
  Common::Error WritableLoad();
  Common::Error Save();

  std::shared_ptr<Variable> variable_;
  Common::Error loadError_;
  BootEntryList entries_;
};

class BootCurrent {
 public:
  virtual ~BootCurrent() = default;
  // A new entry for the number BootCurrent holds (0x12F0004 for a value
  // shorter than one number).
  virtual Common::Error Read(std::shared_ptr<BootEntry>& entry) = 0;
};

class BootCurrentImpl final : public BootCurrent {
 public:
  Common::Error Read(std::shared_ptr<BootEntry>& entry) override;

 private:
  std::shared_ptr<Variable> variable_;
};

class BootEntriesEnumerator {
 public:
  using Position = BootEntryList::iterator;
  // Enumerates again, then a new entry with the smallest number no listed
  // entry has (not added to the list); 0x12F0010 when the enumeration fails
  // or every number is taken.
  virtual Common::Error CreateNew(std::shared_ptr<BootEntry>& entry) = 0;
  virtual ~BootEntriesEnumerator() = default;
  // Enumerates again and appends the numbers as BootOrder's text does.
  virtual Common::Error ToString(std::u16string& out) = 0;
  virtual Position Begin() = 0;
  virtual Position End() = 0;
};

class BootEntriesEnumeratorImpl : public BootEntriesEnumerator {
 public:
  Common::Error CreateNew(std::shared_ptr<BootEntry>& entry) override;
  Common::Error ToString(std::u16string& out) override;
  Position Begin() override { return entries_.begin(); }
  Position End() override { return entries_.end(); }
  // Fills the list with the entries the system reports (emptied first).
  virtual Common::Error Enumerate() = 0;

 protected:
  BootEntryList entries_;
};

// The list of NtEnumerateBootEntries.
class BootEntriesEnumeratorWindows final : public BootEntriesEnumeratorImpl {
 public:
  Common::Error Enumerate() override;
};

// Each sets its out pointer, also when the read or enumeration fails.
Common::Error CreateBootOrder(std::shared_ptr<BootOrder>& order);
Common::Error CreateBootCurrent(std::shared_ptr<BootCurrent>& current);
Common::Error CreateBootEntriesEnumerator(std::shared_ptr<BootEntriesEnumerator>& enumerator);

// True when BootOrder exists and can be read.
bool IsUefiBootAvailable();
// 0 without UEFI boot variables, 2 when they can be read and the process
// runs under WOW64, 1 otherwise.
std::uint32_t GetUefiBootType();

// Writes again, BootOrder's entries first and in its order, every boot
// entry whose record as the program would write it equals the firmware's
// value; entries the program would change (bytes it does not keep, other
// vendors' records, entries that fail their check) are left alone.
Common::Error RecommitBootEntries();

}  // namespace Uefi
