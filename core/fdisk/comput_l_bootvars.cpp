// The local computer's firmware boot entries of a partition: the entries
// whose load option points at the holder are read as records, and entries are
// made for records that none of them holds yet.
#include <algorithm>

#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/uefi_boot_provider.h"
#include "messages/core_fdisk.h"

namespace UefiBoot {
namespace {
Provider* g_provider = nullptr;
}  // namespace

void SetProvider(Provider* provider) { g_provider = provider; }
Provider* GetProvider() { return g_provider; }

}  // namespace UefiBoot

namespace {

using UefiBoot::BootEntry;
using UefiBoot::LoadOptions;

Common::Error BootVariablesError(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::FdiskBootVariablesError, Msg::FdiskBootVariablesError);
}

Common::Error BootVariablesError(const Common::ErrorLocation& where, const Common::Error& cause) {
  return BootVariablesError(where).AddError(cause);
}

// The provider when firmware boot variables can be read, else null.
UefiBoot::Provider* ReadableFirmware() {
  UefiBoot::Provider* provider = UefiBoot::GetProvider();
  return provider && provider->IsUefiBootAvailable() ? provider : nullptr;
}

// Gives the load option the holder's partition: its GUID on a GPT disk, the
// disk's signature on an MBR disk, then its number (entry index + 1), first
// sector and sector count. A missing load option is made first.
Common::Error GetHolderUefiLoadOptions(UefiBoot::Provider& provider, holder* h, std::shared_ptr<LoadOptions>& options) {
  if (!options) {
    Common::Error error = provider.CreateLoadOptions(options);
    if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  }
  stddisk* disk = h ? h->Disk() : nullptr;
  const std::uint32_t kind = disk ? disk->GetTableKind(kRecordCurrent) : kTableNone;
  Common::Error error;
  if (kind == kTableGpt) {
    const std::optional<GuidBytes> guid = h->GetPartitionGuid();
    if (!guid) return Common::Error(CORVANE_HERE, Msg::Id::FdiskObjectNotFound, Msg::FdiskObjectNotFound);
    error = options->SetPartitionGUID(*guid);
  } else if (kind == kTableMbr) {
    error = options->SetNtSignature(disk->GetNtSignature());
  } else {
    return BootVariablesError(CORVANE_HERE);
  }
  if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  for (Common::Error step : {options->SetPartitionNumber(h->EntryIndex() + 1), options->SetPartitionStart(h->FirstSector()),
                             options->SetPartitionSize(h->SectorCount())}) {
    if (step.HasError()) return BootVariablesError(CORVANE_HERE, step);
  }
  return {};
}

// The record of a boot entry: description, loader path and optional data.
// On failure the record is left as it was.
Common::Error ObtainBootEntryInformationByBootEntry(BootEntry& entry, BootEntryInformation& record) {
  std::shared_ptr<LoadOptions> options;
  Common::Error error = entry.GetLoadOptions(options);
  if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  BootEntryInformation read;
  error = options->GetDescription(read.description);
  if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  error = options->GetPath(read.loaderPath);
  if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  error = entry.SetLoadOptions(options);
  if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  error = entry.GetAdditionalInfo(read.optionalData);
  if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  record = std::move(read);
  return {};
}

// Puts the record's description, loader path and optional data into a new
// entry; a record without description or path is refused.
Common::Error FillEntryUsingBootEntryInformation(BootEntry& entry, const BootEntryInformation& record) {
  std::shared_ptr<LoadOptions> options;
  Common::Error error = entry.GetLoadOptions(options);
  if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  if (record.description.empty()) return BootVariablesError(CORVANE_HERE);
  error = options->SetDescription(record.description);
  if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  if (record.loaderPath.empty()) return BootVariablesError(CORVANE_HERE);
  error = options->SetPath(record.loaderPath);
  if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  if (!record.optionalData.empty()) {
    error = entry.SetAdditionalInfo(record.optionalData);
    if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  }
  return {};
}

// Appends the records of the entries that point at the holder, in the
// firmware's order; records read before a failure stay.
Common::Error ReadHolderRecords(UefiBoot::Provider& provider, holder* h, std::vector<BootEntryInformation>& records) {
  std::shared_ptr<LoadOptions> templateOptions;
  Common::Error error = GetHolderUefiLoadOptions(provider, h, templateOptions);
  if (error.HasError()) return error;
  std::vector<std::shared_ptr<BootEntry>> found;
  error = provider.FindBootEntriesByLoadOptionsTemplate(templateOptions, found);
  if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  for (const auto& entry : found) {
    BootEntryInformation record;
    error = ObtainBootEntryInformationByBootEntry(*entry, record);
    if (error.HasError()) return error;
    records.push_back(std::move(record));
  }
  return {};
}

}  // namespace

Common::Error local_computer::GetUefiBootVariables(holder* h, std::vector<BootEntryInformation>& entries) {
  UefiBoot::Provider* provider = ReadableFirmware();
  if (!provider) {
    entries.clear();
    return {};
  }
  return ReadHolderRecords(*provider, h, entries);
}

Common::Error local_computer::SetUefiBootVariables(holder* h, const std::vector<BootEntryInformation>& entries) {
  UefiBoot::Provider* provider = ReadableFirmware();
  if (!provider) return {};

  // The records that an entry pointing at the holder already holds are
  // crossed off, one record per entry.
  std::vector<BootEntryInformation> present;
  Common::Error error = ReadHolderRecords(*provider, h, present);
  if (error.HasError()) return error;
  std::vector<BootEntryInformation> missing = entries;
  for (const BootEntryInformation& record : present) {
    auto same = std::find(missing.begin(), missing.end(), record);
    if (same != missing.end()) missing.erase(same);
  }

  // A record that cannot become an entry refuses the whole list before any
  // entry is written, so that a bad list changes nothing.
  for (const BootEntryInformation& record : missing)
    if (record.description.empty() || record.loaderPath.empty()) return BootVariablesError(CORVANE_HERE);

  std::shared_ptr<UefiBoot::BootEntriesEnumerator> enumerator;
  error = provider->CreateBootEntriesEnumerator(enumerator);
  if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  // Entries committed before a failure stay.
  for (const BootEntryInformation& record : missing) {
    std::shared_ptr<BootEntry> entry;
    error = enumerator->CreateNew(entry);
    if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
    // The new entry points at the holder: its partition node comes first,
    // in front of the file path that the record gives.
    std::shared_ptr<LoadOptions> options;
    error = entry->GetLoadOptions(options);
    if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
    error = GetHolderUefiLoadOptions(*provider, h, options);
    if (error.HasError()) return error;
    error = FillEntryUsingBootEntryInformation(*entry, record);
    if (error.HasError()) return error;
    error = entry->Commit();
    if (error.HasError()) return BootVariablesError(CORVANE_HERE, error);
  }
  return {};
}
