/*
 * Holds the top-level entries of one configuration and leaves lookup to shared functions and
 * writing to the dialect factory. Insert stores a copy made by DoClone, not the caller's object,
 * and that copy carries the factory set at that moment, so SetType has to run before the first
 * insertion.
 */
#include "core/grub_parser/config_impl.h"

#include "core/grub_parser/entry_impl.h"
#include "core/grub_parser/factory.h"
#include "messages/core_grub_parser.h"

namespace Grub {

Common::Error ConfigImpl::Erase(EntryIterator position) {
  entries_.erase(position);
  return {};
}

Common::Error ConfigImpl::Insert(EntryIterator position, const std::shared_ptr<StringEntry>& entry) {
  std::shared_ptr<StringEntry> copy;
  if (Common::Error e = DoClone(entry, factory_, copy); e.HasError()) return e;
  entries_.insert(position, std::move(copy));
  return {};
}

Common::Error ConfigImpl::AddEntry(const std::shared_ptr<StringEntry>& entry) { return Insert(entries_.end(), entry); }

Common::Error ConfigImpl::GetCommandByName(const std::string& name, EntryIterator& position) {
  return Grub::GetCommandByName(entries_, name, position);
}

Common::Error ConfigImpl::GetCommandByType(CommandType type, EntryIterator& position) {
  return GetCommandByTypeWithFallback(entries_, type, position);
}

int ConfigImpl::GetType() { return factory_ ? factory_->GetType() : kNoDialect; }

Common::Error ConfigImpl::SetType(int dialect) {
  std::shared_ptr<CommonFactory> factory;
  // The new factory goes into a local first, so a dialect that cannot be created leaves the old
  // one in place. Entries already held keep the factory they were inserted with.
  if (Common::Error e = CommonFactory::CreateFactory(dialect, factory); e.HasError()) return e;
  factory_ = std::move(factory);
  return {};
}

Common::Error ConfigImpl::ToString(std::string& text) {
  if (!factory_) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNoFactory);
  text.clear();
  return factory_->ConfigToString(entries_.begin(), entries_.end(), text);
}

void ConfigImpl::DetectLineEnding(LineReader& reader) {
  if (factory_) factory_->DetectLineEnding(reader);
}

}  // namespace Grub
